// Helpers of the connection, replication and settings tests: catching
// standard error, encrypting a stored secret, loopback sockets that refuse
// or never answer, and running SQL as root on the rig's servers.
#pragma once

#include "support/capture.h"
#include "rig.h"
#include "testdb.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>

namespace dbtest {

using rig::stderr_of;

using rig::encrypt_field;

// A loopback TCP socket: listening (and never accepting) or bound only,
// which leaves its port closed.
class loopback_port {
public:
    explicit loopback_port(bool listening)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
            (listening && listen(fd_, 16) != 0))
            ADD_FAILURE() << "cannot set up a loopback socket";
        port_ = ntohs(a.sin_port);
        // was_contacted() looks without waiting
        fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~loopback_port()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    loopback_port(const loopback_port &) = delete;
    loopback_port &operator=(const loopback_port &) = delete;
    int port() const { return port_; }
    // True when a client has connected (the connection is then taken
    // off the queue and closed).
    bool was_contacted()
    {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return false;
        close(c);
        return true;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// What a piece of code did in a child process given at most `limit_s`
// seconds: its exit status (-1 when it had to be killed), what it wrote to
// standard error, and how long it took. `watch`, when given, sees what the
// child has written to standard error so far, every 20 ms while it runs.
struct bounded_run {
    int status = -1;
    std::string err;
    double seconds = 0;
};

inline bounded_run run_bounded(const std::function<int()> &fn, int limit_s,
                               const std::function<void(const std::string &err)> &watch = {})
{
    rig::temp_dir dir;
    std::string path = dir.file("stderr");
    auto start = std::chrono::steady_clock::now();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(path.c_str(), "w", stderr))
            _exit(120);
        setvbuf(stderr, nullptr, _IONBF, 0);
        _exit(fn());
    }
    bounded_run r;
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(limit_s)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
        if (watch)
            watch(rig::read_all(path));
        usleep(20000);
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.err = rig::read_all(path);
    return r;
}

// A database on the second node with the same name and prefix as the
// local one, as a two-node installation has it.
class peer_database {
public:
    explicit peer_database(const rig::test_database &local) : name_(local.name()), prefix_(local.prefix())
    {
        run_sql("", "CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4");
        std::string schema = rig::read_all(std::string(KRSH_SOURCE_DIR) + "/sql/schema.sql");
        run_sql(name_, local.p(schema));
    }
    ~peer_database() { run_sql("", "DROP DATABASE IF EXISTS `" + name_ + "`"); }
    peer_database(const peer_database &) = delete;
    peer_database &operator=(const peer_database &) = delete;

    void exec(const std::string &sql) const { run_sql(name_, sql); }
    std::string value(const std::string &sql) const
    {
        std::string out = run_sql(name_, sql);
        auto nl = out.find('\n');
        return nl == std::string::npos ? out : out.substr(0, nl);
    }

private:
    std::string run_sql(const std::string &db, const std::string &sql) const
    {
        std::string out, error;
        EXPECT_TRUE(rig::sql_run({rig::get("MYSQL2_SOCK"), db}, sql, &out, &error))
            << "SQL on the second node failed: " << sql.substr(0, 200) << "\n" << error;
        return out;
    }

    std::string name_;
    std::string prefix_;
};

}  // namespace dbtest
