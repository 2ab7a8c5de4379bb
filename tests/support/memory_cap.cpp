#include "memory_cap.h"

#include "rig.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

namespace rig {

long status_kb(pid_t pid, const char *field)
{
    const std::string status = read_all("/proc/" + std::to_string(pid) + "/status");
    const std::string key = std::string("\n") + field + ":";
    const size_t at = status.find(key);
    if (at == std::string::npos)
        return -1;
    return std::strtol(status.c_str() + at + key.size(), nullptr, 10);
}

size_t resident_bytes(pid_t pid)
{
    const long kb = status_kb(pid, "VmRSS");
    return kb > 0 ? static_cast<size_t>(kb) * 1024 : 0;
}

pid_t process_of(uid_t uid, const char *comm)
{
    // a process that has ended (a zombie) has no command line left
    for (const process_info &p : processes())
        if (p.uid == uid && p.comm == comm && !p.cmdline.empty())
            return p.pid;
    return 0;
}

pid_t find_program(uid_t uid, const std::string &program)
{
    pid_t found = 0;
    for (const process_info &p : processes()) {
        if (p.uid != uid || p.pid <= found)
            continue;
        char exe[PATH_MAX];
        ssize_t n = readlink(("/proc/" + std::to_string(p.pid) + "/exe").c_str(), exe, sizeof exe - 1);
        if (n > 0 && std::string(exe, static_cast<size_t>(n)) == program)
            found = p.pid;
    }
    return found;
}

bool program_gone(uid_t uid, const std::string &program, int limit_seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    while (find_program(uid, program) != 0) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

memory_cap::memory_cap(std::function<pid_t()> find, size_t cap_bytes)
    : thread_([this, find = std::move(find), cap_bytes] { watch(find, cap_bytes); })
{
}

memory_cap::memory_cap(uid_t uid, const std::string &program, size_t cap_bytes)
    : memory_cap([uid, program] { return find_program(uid, program); }, cap_bytes)
{
}

memory_cap::~memory_cap()
{
    stop_ = true;
    thread_.join();
}

void memory_cap::watch(const std::function<pid_t()> &find, size_t cap_bytes)
{
    // Polled often: a shell that allocates without a bound grows by
    // hundreds of megabytes a second.
    constexpr auto pause = std::chrono::milliseconds(5);
    while (!stop_) {
        pid_t pid = pid_;
        if (pid == 0)
            pid_ = pid = find();
        if (pid > 0) {
            const long rss = status_kb(pid, "VmRSS");
            if (rss < 0) {
                pid_ = 0;  // gone: the next one `find` names
            } else {
                peak_kb_ = std::max(peak_kb_.load(), status_kb(pid, "VmHWM"));
                if (static_cast<size_t>(rss) * 1024 > cap_bytes) {
                    kill(pid, SIGKILL);
                    exceeded_ = true;
                    return;
                }
            }
        }
        std::this_thread::sleep_for(pause);
    }
}

pid_t memory_cap::wait_found(int limit_seconds) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    while (pid_ == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return pid_;
}

long memory_cap::peak_kb() const
{
    const pid_t pid = pid_;
    const long now = pid > 0 ? status_kb(pid, "VmHWM") : -1;
    return std::max(now, peak_kb_.load());
}

}  // namespace rig
