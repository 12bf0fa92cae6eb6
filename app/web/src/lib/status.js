// Node status: the store's `node` members from a SyncStatus record, the readiness predicate
// and the values the status displays show.
//
//   statusFromRecord(record)    -> {height, networkHeight, blocksLeft, synced, statusReliable}
//   nodeReadyForActions(node)   running, reliable, synced and nothing left to download
//   statusDisplay(node)         -> {height, network, left, waiting, dot, caughtUp, progress,
//                                   progressText, syncWord}  (syncWord is an English key for t)

function num(value) {
    return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

function has(record, key) {
    return record[key] !== undefined && record[key] !== null;
}

export function statusFromRecord(record) {
    const r = record !== null && typeof record === 'object' ? record : {};
    const local = num(has(r, 'localHeight') ? r.localHeight : has(r, 'height') ? r.height : 0);
    const network = Math.max(num(has(r, 'networkHeight') ? r.networkHeight : local), local);
    const left = Math.max(0, has(r, 'blocksLeft') ? num(r.blocksLeft) : network - local);
    const statusReliable = num(has(r, 'peerTips') ? r.peerTips : 0) > 0;
    const synced = statusReliable && (has(r, 'synced') ? r.synced === true : left === 0);
    return { height: local, networkHeight: network, blocksLeft: left, synced, statusReliable };
}

export function nodeReadyForActions(node) {
    if (!node) return false;
    return node.running === true && node.statusReliable === true && node.synced === true &&
        num(node.blocksLeft) <= 0;
}

export function progressText(percent) {
    return percent >= 99.995 ? '100%' : percent.toFixed(1) + '%';
}

export function statusDisplay(node) {
    const n = node ?? {};
    const height = num(n.height);
    const network = Math.max(num(n.networkHeight), height);
    const left = Math.max(0, num(n.blocksLeft) !== 0 ? num(n.blocksLeft) : network - height);
    const reliable = n.statusReliable === true;
    const caughtUp = reliable && network > 0 && left === 0;
    const progress = network > 0 ? Math.min(100, Math.max(0, (height / network) * 100)) : 0;
    return {
        height,
        network,
        left,
        waiting: !reliable,
        dot: reliable ? 'ok' : 'waiting',
        caughtUp,
        progress,
        progressText: progressText(progress),
        syncWord: caughtUp ? 'Synced' : reliable ? 'Syncing' : 'Waiting for connection',
    };
}

// Numbers in the status displays use the system locale's digit grouping.
export function groupDigits(value) {
    return num(value).toLocaleString();
}
