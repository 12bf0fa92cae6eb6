/*
 * Starts a POSIX thread on a callable and joins it once. The callable crosses pthread_create as a
 * raw heap pointer that run_body takes over, and joinable_ tells which object still owes the join.
 * Pinning is separate: it acts on the calling thread, so the body does it itself.
 */
#include "miner/worker_thread.h"

#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "log/log.h"

namespace varnok {

namespace {

void* run_body(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
}

}  // namespace

WorkerThread::WorkerThread(std::function<void()> body) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) fatal("cannot start a mining thread: attributes");
    if (pthread_attr_setstacksize(&attr, WORKER_STACK_BYTES) != 0)
        fatal("cannot start a mining thread: stack size");
    auto* arg = new std::function<void()>(std::move(body));
    const int rc = pthread_create(&id_, &attr, run_body, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread ran, so run_body never took the callable over and it is still owned here.
        delete arg;
        fatal(std::string("cannot start a mining thread: ") + std::strerror(rc));
    }
    joinable_ = true;
}

WorkerThread::WorkerThread(WorkerThread&& other) noexcept
    : id_(other.id_), joinable_(other.joinable_) {
    // Only one object may join id_; with the flag cleared, the moved-from destructor does nothing.
    other.joinable_ = false;
}

WorkerThread::~WorkerThread() { join(); }

void WorkerThread::join() {
    if (!joinable_) return;
    pthread_join(id_, nullptr);
    joinable_ = false;
}

std::vector<int> process_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The main thread's mask stands for the process's.
    if (sched_getaffinity(getpid(), sizeof set, &set) != 0) return {};
    std::vector<int> cores;
    for (int i = 0; i < 64; ++i)
        if (CPU_ISSET(i, &set)) cores.push_back(i);
    return cores;
}

void pin_to_core(uint64_t index) {
    const std::vector<int> cores = process_cores();
    if (cores.empty()) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    // With cores 2, 3 and 6, index 4 gives 4 mod 3 = 1, which is core 3.
    CPU_SET(cores[index % cores.size()], &one);
    (void)pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

}  // namespace varnok
