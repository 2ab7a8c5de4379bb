// The memory of an account's shell, seen from outside (/proc/<pid>/status)
// and capped: a test that sends the shell a size of its choosing (a window,
// a line) must not take the machine when the shell fails to bound it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>

namespace rig {

// A line of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when the
// process is gone.
long status_kb(pid_t pid, const char *field);

// The process of `uid` that runs `program` (its executable), the newest
// when there are several; 0 when there is none.
pid_t find_program(uid_t uid, const std::string &program);
// Waits up to `limit_seconds` until no process of `uid` runs `program`
// (the last login's shell has ended): true when none is left.
bool program_gone(uid_t uid, const std::string &program, int limit_seconds = 30);

// Watches the first process of `uid` that runs `program` (one that runs
// already, or the next to start) from a thread of its own, and kills it
// (SIGKILL) as soon as its resident memory passes `cap_kb`.
class memory_cap {
public:
    memory_cap(uid_t uid, const std::string &program, long cap_kb);
    ~memory_cap();
    memory_cap(const memory_cap &) = delete;
    memory_cap &operator=(const memory_cap &) = delete;

    // The watched process; 0 until it has been found.
    pid_t pid() const { return pid_.load(); }
    // Waits up to `limit_seconds` for the process; its pid, or 0.
    pid_t wait_found(int limit_seconds = 60) const;
    bool killed() const { return killed_.load(); }
    // The highest resident memory (kB) the process has had: its VmHWM,
    // or the last one read once it is gone.
    long peak_kb() const;

private:
    void watch();

    uid_t uid_;
    std::string program_;
    long cap_kb_;
    std::atomic<pid_t> pid_{0};
    std::atomic<long> last_peak_kb_{0};
    std::atomic<bool> killed_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace rig
