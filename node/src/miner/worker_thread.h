// Threads for hashing work: started with a 2 MiB stack, pinned to one core of the process's
// affinity mask, joined explicitly.
//
//   WorkerThread t([&] { pin_to_core(index); work(); });
//   t.join();
//
// A thread that cannot be started ends the process.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace varnok {

inline constexpr size_t WORKER_STACK_BYTES = 2097152;

class WorkerThread {
public:
    explicit WorkerThread(std::function<void()> body);
    ~WorkerThread();  // joins when still joinable
    WorkerThread(WorkerThread&& other) noexcept;
    WorkerThread& operator=(WorkerThread&&) = delete;
    WorkerThread(const WorkerThread&) = delete;
    void join();

private:
    pthread_t id_{};
    bool joinable_ = false;
};

// Cores 0..63 set in the process's affinity mask, ascending; empty when it cannot be read.
std::vector<int> process_cores();
// Pins the calling thread to process_cores()[index mod count]; unpinned when the list is
// empty. The outcome of the pinning itself is not checked.
void pin_to_core(uint64_t index);

}  // namespace varnok
