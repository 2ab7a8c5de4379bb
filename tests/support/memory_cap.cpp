#include "memory_cap.h"

#include "rig.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace rig {

namespace {

// A "Name:   123 kB" line of /proc/<pid>/status, in bytes; 0 when missing.
size_t status_bytes(const std::string &status, const char *name)
{
    size_t at = status.find(std::string("\n") + name + ":");
    if (at == std::string::npos)
        return 0;
    unsigned long long kb = 0;
    if (sscanf(status.c_str() + at + strlen(name) + 2, " %llu", &kb) != 1)
        return 0;
    return static_cast<size_t>(kb) * 1024;
}

}  // namespace

size_t resident_bytes(pid_t pid)
{
    return status_bytes(read_all("/proc/" + std::to_string(pid) + "/status"), "VmRSS");
}

pid_t process_of(uid_t uid, const char *comm)
{
    // a process that has ended (a zombie) has no command line left
    for (const process_info &p : processes())
        if (p.uid == uid && p.comm == comm && !p.cmdline.empty())
            return p.pid;
    return 0;
}

memory_cap::memory_cap(std::function<pid_t()> find, size_t cap_bytes)
    : thread_([this, find = std::move(find), cap_bytes] { watch(find, cap_bytes); })
{
}

memory_cap::~memory_cap()
{
    stop_ = true;
    thread_.join();
}

void memory_cap::watch(std::function<pid_t()> find, size_t cap_bytes)
{
    pid_t pid = 0;
    while (!stop_) {
        if (pid == 0)
            pid = find();
        if (pid > 0) {
            const std::string status = read_all("/proc/" + std::to_string(pid) + "/status");
            if (status_bytes(status, "VmRSS") == 0)
                pid = 0;  // gone: the next one `find` names
            peak_ = std::max<size_t>(peak_, status_bytes(status, "VmHWM"));
            if (status_bytes(status, "VmRSS") > cap_bytes) {
                kill(pid, SIGKILL);
                exceeded_ = true;
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace rig
