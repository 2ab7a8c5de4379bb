// A cap on a process's memory, watched from outside while a test runs: a
// bound that does not hold makes the test fail instead of taking the
// machine.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>

namespace rig {

// While alive, reads the resident size of the process that `find` names
// (/proc/<pid>/status; find is asked again while it names none, or one
// that has ended) every few milliseconds, and kills the process (SIGKILL) once it holds more than
// `cap_bytes`. Start it after any fork of the test (it is a thread).
class memory_cap {
public:
    memory_cap(std::function<pid_t()> find, size_t cap_bytes);
    ~memory_cap();
    memory_cap(const memory_cap &) = delete;
    memory_cap &operator=(const memory_cap &) = delete;

    // The process passed the cap and was killed.
    bool exceeded() const { return exceeded_; }
    // The most it held (VmHWM) as last seen, in bytes.
    size_t peak() const { return peak_; }

private:
    void watch(std::function<pid_t()> find, size_t cap_bytes);

    std::atomic<bool> stop_{false};
    std::atomic<bool> exceeded_{false};
    std::atomic<size_t> peak_{0};
    std::thread thread_;
};

// A process's resident size (VmRSS) in bytes; 0 when it is gone.
size_t resident_bytes(pid_t pid);

// A running process of `uid` whose command name is `comm`, or 0.
pid_t process_of(uid_t uid, const char *comm);

}  // namespace rig
