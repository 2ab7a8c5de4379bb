#include "memory_cap.h"

#include "rig.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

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

memory_cap::memory_cap(uid_t uid, const std::string &program, long cap_kb)
    : uid_(uid), program_(program), cap_kb_(cap_kb), thread_([this] { watch(); })
{
}

memory_cap::~memory_cap()
{
    stop_ = true;
    thread_.join();
}

void memory_cap::watch()
{
    // Polled often: a shell that allocates without a bound grows by
    // hundreds of megabytes a second.
    constexpr auto pause = std::chrono::milliseconds(5);
    while (!stop_ && pid_ == 0) {
        pid_ = find_program(uid_, program_);
        if (pid_ == 0)
            std::this_thread::sleep_for(pause);
    }
    while (!stop_) {
        const long rss = status_kb(pid_, "VmRSS");
        if (rss < 0)
            return;
        last_peak_kb_ = std::max(last_peak_kb_.load(), status_kb(pid_, "VmHWM"));
        if (rss > cap_kb_) {
            kill(pid_, SIGKILL);
            killed_ = true;
            return;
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
    return std::max(now, last_peak_kb_.load());
}

}  // namespace rig
