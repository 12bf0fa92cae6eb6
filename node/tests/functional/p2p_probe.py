"""Speaks the peer protocol to one node on 127.0.0.1, for the end-to-end tests.

    p = Probe(port)                       # connects, reads the node's Hello, echoes it back
    p.send(TIP, tip_body(0, genesis, [])) # any message by tag and body
    p.push_block(open("a1.blk", "rb").read())
    snap = p.request_mempool()            # (txs, pubs, privs) of the node's pool
    p.send_raw(b"\\x00\\x00\\x00\\x00")     # misbehaving: anything at all

Frames are a 4-byte little-endian body length and the body; the body is the message tag and
its fields (integers in the variable-length form: up to 250 one byte, else 251/252/253 and
2/4/8 bytes little-endian). Every wait is bounded.
"""
import os
import socket
import struct
import threading
import time

HELLO, TIP, GET_BLOCKS, BLOCK, PEERS, TX, PUB, PRIV, GET_MEMPOOL, SNAPSHOT, PING, PONG = range(12)
WAIT = 30


def varint(v):
    if v <= 250:
        return bytes([v])
    if v <= 0xFFFF:
        return b"\xfb" + struct.pack("<H", v)
    if v <= 0xFFFFFFFF:
        return b"\xfc" + struct.pack("<I", v)
    return b"\xfd" + struct.pack("<Q", v)


def byte_string(b):
    return varint(len(b)) + b


def byte_list(items):
    return varint(len(items)) + b"".join(byte_string(i) for i in items)


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def raw(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("unexpected end of frame body")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def varint(self):
        b = self.raw(1)[0]
        if b <= 250:
            return b
        width = {251: 2, 252: 4, 253: 8}.get(b)
        if width is None:
            raise ValueError("bad integer marker %d" % b)
        return int.from_bytes(self.raw(width), "little")

    def bytes(self):
        return self.raw(self.varint())

    def text(self):
        return self.bytes().decode("utf-8")

    def byte_list(self):
        return [self.bytes() for _ in range(self.varint())]

    def at_end(self):
        return self.pos == len(self.data)


def hello_body(version, network_id, genesis_hex, listen_addr, lock_id, deps_id):
    out = varint(version) + varint(network_id) + byte_string(genesis_hex.encode())
    out += b"\x00" if listen_addr is None else b"\x01" + byte_string(listen_addr.encode())
    return out + byte_string(lock_id.encode()) + byte_string(deps_id.encode())


def parse_hello(body):
    r = Reader(body)
    h = {"version": r.varint(), "network_id": r.varint(), "genesis_hex": r.text()}
    h["listen_addr"] = r.text() if r.raw(1)[0] == 1 else None
    h["lock_id"] = r.text()
    h["deps_id"] = r.text()
    return h


def tip_body(height, hash_bytes, locator):
    out = varint(height) + hash_bytes + varint(len(locator))
    return out + b"".join(varint(h) + x for h, x in locator)


def parse_tip(body):
    r = Reader(body)
    height = r.varint()
    hash_bytes = r.raw(32)
    locator = [(r.varint(), r.raw(32)) for _ in range(r.varint())]
    return height, hash_bytes, locator


def block_height(block_body):
    """Height field of a Block body (without its tag)."""
    r = Reader(block_body)
    r.varint()
    r.raw(128)
    r.varint()
    r.raw(32)
    r.varint()
    return r.varint()


def parse_snapshot(body):
    r = Reader(body)
    return r.byte_list(), r.byte_list(), r.byte_list()


def frame(tag, body=b""):
    payload = varint(tag) + body
    return struct.pack("<I", len(payload)) + payload


class FakePeer(threading.Thread):
    """A listener (on 127.0.0.1 unless `host` says otherwise) that a node dials: each
    accepted connection is handed to `serve(conn)`, on a thread of its own when `threaded`,
    else in turn. `stop` is set by close()."""

    def __init__(self, threaded=False, host="127.0.0.1", port=0):
        super().__init__(daemon=True)
        self.server = socket.create_server((host, port))
        self.server.settimeout(0.5)
        self.port = self.server.getsockname()[1]
        self.threaded = threaded
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            if self.threaded:
                threading.Thread(target=self.serve, args=(conn,), daemon=True).start()
            else:
                self.serve(conn)

    def serve(self, conn):
        conn.close()

    def close(self):
        self.stop.set()
        self.server.close()


class Probe:
    """One connection to a node; `handshake` echoes the node's own Hello back. `source`: the
    local IP to connect from (any 127.x address on loopback), for a sender of its own."""

    def __init__(self, port, handshake=True, timeout=WAIT, host="127.0.0.1", source=None):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection(
                    (host, port), timeout=5, source_address=(source, 0) if source else None)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        self.sock.settimeout(timeout)
        self.timeout = timeout
        self.buf = b""
        self.node_hello = None
        self.tips = []  # every Tip seen, in order
        if handshake:
            self.handshake()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, tag, body=b""):
        self.sock.sendall(frame(tag, body))

    def _fill(self, n, deadline):
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no frame from the node in time")
            self.sock.settimeout(left)
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise EOFError("the node closed the connection")
            self.buf += chunk

    def read_msg(self, timeout=None):
        """(tag, body) of the next frame."""
        deadline = time.monotonic() + (timeout or self.timeout)
        self._fill(4, deadline)
        n = struct.unpack("<I", self.buf[:4])[0]
        self._fill(4 + n, deadline)
        body, self.buf = self.buf[4:4 + n], self.buf[4 + n:]
        r = Reader(body)
        tag = r.varint()
        rest = body[r.pos:]
        if tag == TIP:
            self.tips.append(parse_tip(rest))
        return tag, rest

    def read_answering(self, timeout=None):
        """(tag, body) of the next frame; a Ping is answered with a Pong on the way."""
        tag, body = self.read_msg(timeout)
        if tag == PING:
            self.send(PONG)
        return tag, body

    def wait_msg(self, tag, timeout=None):
        """Body of the next message of that kind; others are skipped (Pings answered)."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            got, body = self.read_answering(max(0.01, deadline - time.monotonic()))
            if got == tag:
                return body

    def handshake(self):
        self.node_hello = parse_hello(self.wait_msg(HELLO))
        self.send_raw(self.hello_frame())

    def hello_frame(self):
        """The Hello frame this probe answers the node's Hello with (its own fields)."""
        h = self.node_hello
        return frame(HELLO, hello_body(h["version"], h["network_id"], h["genesis_hex"], None,
                                       h["lock_id"], h["deps_id"]))

    def push_block(self, block_body):
        self.send(BLOCK, block_body)

    def ping(self, timeout=None):
        """Round trip: the node has read everything sent before."""
        self.send(PING)
        self.wait_msg(PONG, timeout)

    def request_mempool(self, max_items=256, max_bytes=262144):
        self.send(GET_MEMPOOL, varint(max_items) + varint(max_bytes))
        return parse_snapshot(self.wait_msg(SNAPSHOT))

    def get_blocks(self, from_height, count, timeout=None):
        """Block bodies streamed after GetBlocks, until `count` have arrived."""
        self.send(GET_BLOCKS, varint(from_height))
        return [self.wait_msg(BLOCK, timeout) for _ in range(count)]


FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
FIXTURE_CHANNEL = "fixture"
FIXTURE_TEXT = "hello from the fixture chain"


def fixture_blocks(branch):
    """Block bodies of a fixture branch ("a": four blocks, "b": two), lowest first."""
    out = []
    h = 1
    while os.path.exists(os.path.join(FIXTURES, "%s%d.blk" % (branch, h))):
        with open(os.path.join(FIXTURES, "%s%d.blk" % (branch, h)), "rb") as f:
            out.append(f.read())
        h += 1
    assert out, "no fixture blocks for branch " + branch
    return out


def fixture_hashes():
    """{"a1": hex, ...} from hashes.txt."""
    with open(os.path.join(FIXTURES, "hashes.txt")) as f:
        return dict(line.split() for line in f if line.strip())


def hello_frame_of(port, source):
    """A Hello frame that the node on `port` takes (asked over a connection from `source`)."""
    p = Probe(port, source=source)
    try:
        return p.hello_frame()
    finally:
        p.close()


def push_blocks(port, blocks, host="127.0.0.1"):
    """Pushes the blocks in order over one handshaken connection; returns once the node has
    read them all (a Ping round trip)."""
    p = Probe(port, host=host)
    try:
        for b in blocks:
            p.push_block(b)
        p.ping()
    finally:
        p.close()


def pool_pubs_over(probe, max_items=256, max_bytes=262144):
    """The public messages in the node's pool, asked over an open session, which it then
    closes."""
    try:
        return probe.request_mempool(max_items, max_bytes)[1]
    finally:
        probe.close()


def pool_pubs(port, source=None, max_items=256, max_bytes=262144):
    """The public messages in the node's pool, asked over a session of its own from `source`."""
    return pool_pubs_over(Probe(port, source=source), max_items, max_bytes)


def answers_ping(port, ip, delay=0.0, timeout=5):
    """A peer from `ip` that connects, waits `delay` before its Hello, and pings: True when the
    node answers with a Pong within `timeout`."""
    try:
        p = Probe(port, source=ip, timeout=timeout, handshake=False)
    except OSError:
        return False
    try:
        time.sleep(delay)
        p.handshake()
        p.ping(timeout)
        return True
    except (OSError, EOFError, TimeoutError, ValueError):
        return False
    finally:
        p.close()
