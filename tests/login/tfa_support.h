// Helpers of the second-factor tests: the fake HTTPS services (started by
// the tests themselves), a curses screen on a pty inside the test process,
// and codes from oathtool.
#pragma once

#include "common/privilege.h"
#include "rig.h"

#include <gtest/gtest.h>

#include <curses.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tfa {

inline std::string source_file(const std::string &name)
{
    return std::string(KRSH_SOURCE_DIR) + "/tests/login/" + name;
}

// A python3 service of tests/login, run until the object goes.
class fake_service {
public:
    fake_service(const std::string &script, const std::vector<std::string> &args)
    {
        ready_ = dir_.file("ready");
        log_ = dir_.file("requests.log");
        std::vector<std::string> argv = {"python3", source_file(script), "--log", log_, "--ready", ready_};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string err = dir_.file("stderr");
        pid_ = fork();
        if (pid_ == 0) {
            // gone with the test, even when the test dies
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            std::vector<char *> cargv;
            for (auto &a : argv)
                cargv.push_back(a.data());
            cargv.push_back(nullptr);
            execvp("python3", cargv.data());
            _exit(127);
        }
        // A bound on a service that never comes up, not a speed requirement.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            std::string p = rig::read_all(ready_);
            if (!p.empty()) {
                port_ = std::atoi(p.c_str());
                return;
            }
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << script << " did not start: " << rig::read_all(err);
    }
    ~fake_service()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    fake_service(const fake_service &) = delete;
    fake_service &operator=(const fake_service &) = delete;

    int port() const { return port_; }
    bool ok() const { return port_ > 0; }
    // One JSON line per request received.
    std::vector<std::string> requests() const
    {
        std::vector<std::string> lines;
        std::string all = rig::read_all(log_);
        size_t pos = 0;
        while (pos < all.size()) {
            size_t nl = all.find('\n', pos);
            if (nl == std::string::npos)
                nl = all.size();
            if (nl > pos)
                lines.push_back(all.substr(pos, nl - pos));
            pos = nl + 1;
        }
        return lines;
    }

private:
    rig::temp_dir dir_;
    std::string ready_, log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// The fixed port of the test build's YubiKey URL is one per machine: the
// tests that use it take this lock for as long as their service runs.
class port_lock : public rig::file_lock {
public:
    explicit port_lock(int port) : rig::file_lock("/tmp/krsh-test-port-" + std::to_string(port) + ".lock", 0666) {}
};

// Whether something other than our own services listens on the port.
inline bool port_free(int port)
{
    return rig::run("python3 -c 'import socket,sys; s=socket.socket(); "
                    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind((\"127.0.0.1\"," +
                    std::to_string(port) + "))' 2>/dev/null") == 0;
}

// The code oathtool gives for a base32 secret at a time.
inline std::string oath_code(const std::string &secret, time_t at)
{
    std::string out;
    rig::run("oathtool --totp -b -N @" + std::to_string(static_cast<long long>(at)) + " " + rig::shell_quote(secret),
             &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// A curses screen of this process: its output goes to a pseudo-terminal
// whose master side the test reads, its keys come from a pipe that the
// test writes (and closes for the end of the input).
class pty_screen {
public:
    pty_screen()
    {
        int keys[2];
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0 || pipe(keys) != 0) {
            ADD_FAILURE() << "openpty/pipe failed";
            return;
        }
        keys_ = keys[1];
        in_ = fdopen(keys[0], "r");
        out_ = fdopen(dup(slave_), "w");
        screen_ = newterm("xterm", out_, in_);
        if (!screen_) {
            ADD_FAILURE() << "newterm failed";
            return;
        }
        previous_ = set_term(screen_);
        cbreak();
        noecho();
        reader_ = std::thread([this] { drain(); });
    }
    ~pty_screen()
    {
        if (screen_) {
            endwin();
            set_term(previous_);
            delscreen(screen_);
        }
        stop_ = true;
        if (reader_.joinable())
            reader_.join();
        hang_up();
        if (in_)
            fclose(in_);
        if (out_)
            fclose(out_);
        if (slave_ >= 0)
            close(slave_);
        if (master_ >= 0)
            close(master_);
    }
    pty_screen(const pty_screen &) = delete;
    pty_screen &operator=(const pty_screen &) = delete;

    void type(const std::string &keys) const
    {
        ssize_t n = write(keys_, keys.data(), keys.size());
        (void)n;
    }
    // The input ends: the screen's reads see end of file.
    void hang_up()
    {
        if (keys_ >= 0)
            close(keys_);
        keys_ = -1;
    }
    std::string output() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }
    // Polls until the output holds `text`; the limit bounds a hang only.
    bool wait_for(const std::string &text, int limit_seconds = 30) const
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (output().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    void drain()
    {
        char buf[4096];
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0)
                break;
            std::lock_guard<std::mutex> lock(mutex_);
            output_.append(buf, static_cast<size_t>(n));
        }
    }

    int master_ = -1, slave_ = -1, keys_ = -1;
    FILE *in_ = nullptr, *out_ = nullptr;
    SCREEN *screen_ = nullptr, *previous_ = nullptr;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string output_;
};

// The effective group of every thread of this process, as a sorted list of
// distinct numbers ("0", "0 54321").
inline std::string effective_groups_of_threads()
{
    std::vector<long> groups;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::string status = rig::read_all(std::string("/proc/self/task/") + e->d_name + "/status");
            size_t at = status.find("\nGid:");
            long real = -1, effective = -1;
            if (at != std::string::npos && sscanf(status.c_str() + at, "\nGid: %ld %ld", &real, &effective) == 2)
                groups.push_back(effective);
        }
        closedir(d);
    }
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    std::string out;
    for (long g : groups)
        out += (out.empty() ? "" : " ") + std::to_string(g);
    return out;
}

struct held_request {
    int result = -1000;
    std::string groups;  // "" : the service never got the request
};

// Runs `request` in a child that holds its groups as the setgid shell does
// after start-up (real group 0 in effect, the installation's group 54321
// saved), and looks at the effective group of each of its threads while
// `service`, which answers late, holds the request. A thread born with the
// installation's group, or a request made with it, shows as 54321.
inline held_request groups_while_held(const fake_service &service, const std::function<int()> &request)
{
    rig::temp_dir dir;
    std::string out = dir.file("out");
    size_t before = service.requests().size();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (setresgid(0, 54321, 54321) != 0 || !settle_user_group())
            _exit(2);
        std::atomic<bool> done{false};
        std::string groups;
        std::thread watcher([&] {
            while (!done.load()) {
                if (service.requests().size() > before) {
                    groups = effective_groups_of_threads();
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        int result = request();
        done = true;
        watcher.join();
        FILE *f = fopen(out.c_str(), "w");
        if (!f)
            _exit(3);
        fprintf(f, "%d\n%s", result, groups.c_str());
        fclose(f);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    held_request held;
    std::string text = rig::read_all(out);
    size_t nl = text.find('\n');
    if (nl != std::string::npos) {
        held.result = std::atoi(text.c_str());
        held.groups = text.substr(nl + 1);
    }
    return held;
}

}  // namespace tfa
