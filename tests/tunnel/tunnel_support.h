// What the tunnel tests share: a small echo service on 127.0.0.1 as the
// forwarded port, and peers that connect to the gateway's tunnel port.
#pragma once

#include "support/loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tt {

inline sockaddr_in loopback(int port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

using rig::service_process;

// Echoes every connection's bytes back; a connection that sends "BYE" is
// closed by the service instead.
class echo_service {
public:
    echo_service()
        : connections_(shared_counter()), process_([c = connections_](int fd) { accept_loop(fd, *c); })
    {
    }
    ~echo_service() { munmap(connections_, sizeof *connections_); }
    echo_service(const echo_service &) = delete;
    echo_service &operator=(const echo_service &) = delete;

    int port() const { return process_.port(); }
    int connections() const { return *connections_; }

private:
    static std::atomic<int> *shared_counter()
    {
        void *shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED)
            throw std::runtime_error("echo_service: mmap failed");
        return new (shared) std::atomic<int>(0);
    }
    // The service process: a thread per connection, until it is killed.
    [[noreturn]] static void accept_loop(int fd, std::atomic<int> &connections)
    {
        for (;;) {
            int c = accept(fd, nullptr, nullptr);
            if (c < 0)
                continue;
            ++connections;
            std::thread([c] { serve(c); }).detach();
        }
    }
    static void serve(int c)
    {
        char buf[65536];
        for (;;) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0 || std::string(buf, static_cast<size_t>(n)).find("BYE") != std::string::npos)
                break;
            for (ssize_t done = 0; done < n;) {
                ssize_t w = send(c, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                if (w <= 0)
                    break;
                done += w;
            }
        }
        close(c);
    }

    std::atomic<int> *connections_ = nullptr;
    service_process process_;
};

// A connection to the tunnel's port on 127.0.0.1.
class peer {
public:
    // Connects, retrying while the tunnel is not listening yet (a bound on
    // a hang, not a speed requirement).
    explicit peer(int port, int limit_seconds = 30)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
        for (;;) {
            fd_ = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = loopback(port);
            if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
                break;
            close(fd_);
            fd_ = -1;
            if (std::chrono::steady_clock::now() > until)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        timeval tv = {30, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~peer() { end(); }
    peer(const peer &) = delete;
    peer &operator=(const peer &) = delete;

    bool connected() const { return fd_ >= 0; }
    void end()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

    bool send_text(const std::string &data)
    {
        for (size_t done = 0; done < data.size();) {
            ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Exactly n bytes, or fewer when the connection ends or stays silent.
    std::string receive(size_t n)
    {
        std::string got;
        char buf[65536];
        while (got.size() < n) {
            ssize_t r = recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
            if (r <= 0)
                break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }
    // What the other side sends before it closes: "" when it closes at once.
    std::string until_closed()
    {
        std::string got;
        char buf[4096];
        for (;;) {
            ssize_t r = recv(fd_, buf, sizeof buf, 0);
            if (r <= 0)
                return r == 0 ? got : got + "<no close>";
            got.append(buf, static_cast<size_t>(r));
        }
    }
    // Sends while receiving, so that a large payload cannot fill both
    // directions' buffers; returns what came back.
    std::string round_trip(const std::string &data)
    {
        std::thread sender([&] { send_text(data); });
        std::string back = receive(data.size());
        sender.join();
        return back;
    }

private:
    int fd_ = -1;
};

// True when nothing listens on the port of the address any more.
inline bool port_refused(int port, const char *address = "127.0.0.1")
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    bool refused = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
    close(s);
    return refused;
}

// One IPv4 TCP socket of this machine as /proc/net/tcp lists it.
struct tcp_socket {
    std::string address;  // local address, "a.b.c.d"
    int port = 0;         // local port
    bool listening = false;
    uid_t uid = 0;  // whose process made it
    std::string inode;
};

inline std::vector<tcp_socket> tcp_sockets()
{
    std::vector<tcp_socket> all;
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // header
    while (std::getline(tcp, line)) {
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        std::istringstream f(line);
        std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
        f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        auto colon = local.find(':');
        if (colon == std::string::npos || uid.empty())
            continue;
        in_addr a;
        a.s_addr = static_cast<in_addr_t>(std::stoul(local.substr(0, colon), nullptr, 16));
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a, text, sizeof text);
        all.push_back({text, std::stoi(local.substr(colon + 1), nullptr, 16), state == "0A",
                       static_cast<uid_t>(std::stoul(uid)), inode});
    }
    return all;
}

// The IPv4 addresses on which process pid listens on port, read from
// /proc: unlike a connection attempt, it cannot mistake another test's
// listener on the same port of another address for the process's.
inline std::set<std::string> listening_addresses(pid_t pid, int port)
{
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<std::string> addresses;
    for (const auto &s : tcp_sockets())
        if (s.listening && s.port == port && inodes.count(s.inode))
            addresses.insert(s.address);
    return addresses;
}

// Answers every connection with the name of the account whose process
// made the connecting socket, then closes it: behind a forwarded port,
// the account the SSH server logged in. Listens on a loopback address.
class whoami_service {
public:
    explicit whoami_service(const std::string &address) : process_(accept_loop, address.c_str()) {}

    int port() const { return process_.port(); }

private:
    [[noreturn]] static void accept_loop(int fd)
    {
        for (;;) {
            sockaddr_in from = {};
            socklen_t len = sizeof from;
            int c = accept(fd, reinterpret_cast<sockaddr *>(&from), &len);
            if (c < 0)
                continue;
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            std::string answer = "?";
            for (const auto &s : tcp_sockets())
                if (s.address == text && s.port == ntohs(from.sin_port))
                    if (passwd *pw = getpwuid(s.uid))
                        answer = pw->pw_name;
            answer += "\n";
            send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(c);
        }
    }

    service_process process_;
};

inline std::string payload(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return s;
}

}  // namespace tt
