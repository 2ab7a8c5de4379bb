// A cap on a process's memory, watched from outside while a test runs: a
// test that sends the shell a size of its choosing (a window, a line, a
// file in the home) must fail, not take the machine, when the shell does
// not bound it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace rig {

// A line of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when the
// process is gone.
long status_kb(pid_t pid, const char *field);
// A process's resident size (VmRSS) in bytes; 0 when it is gone.
size_t resident_bytes(pid_t pid);

// A running process of `uid` whose command name is `comm`, or 0.
pid_t process_of(uid_t uid, const char *comm);
// The process of `uid` that runs `program` (its executable), the newest
// when there are several; 0 when there is none.
pid_t find_program(uid_t uid, const std::string &program);
// Waits up to `limit_seconds` until no process of `uid` runs `program`
// (the last login's shell has ended): true when none is left.
bool program_gone(uid_t uid, const std::string &program, int limit_seconds = 30);

// While alive, reads every few milliseconds the resident size of the
// process that `find` names (asked again while it names none, or one that
// has ended), and kills it (SIGKILL) as soon as it holds more than
// `cap_bytes`. Start it after any fork of the test (it is a thread).
class memory_cap {
public:
    memory_cap(std::function<pid_t()> find, size_t cap_bytes);
    // The process of `uid` that runs `program`: one that runs already, or
    // the next to start.
    memory_cap(uid_t uid, const std::string &program, size_t cap_bytes);
    ~memory_cap();
    memory_cap(const memory_cap &) = delete;
    memory_cap &operator=(const memory_cap &) = delete;

    // The process passed the cap and was killed.
    bool exceeded() const { return exceeded_.load(); }
    // The process watched now; 0 while there is none.
    pid_t pid() const { return pid_.load(); }
    // Waits up to `limit_seconds` for a process to watch; its pid, or 0.
    pid_t wait_found(int limit_seconds = 60) const;
    // The most memory (VmHWM, kB) a watched process has held, as last seen.
    long peak_kb() const;

private:
    void watch(const std::function<pid_t()> &find, size_t cap_bytes);

    std::atomic<bool> stop_{false};
    std::atomic<bool> exceeded_{false};
    std::atomic<pid_t> pid_{0};
    std::atomic<long> peak_kb_{0};
    std::thread thread_;
};

}  // namespace rig
