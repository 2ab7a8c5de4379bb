// Loopback services of the tests' own: a listening socket, and an accept
// loop in a process of its own.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <functional>

namespace rig {

// A socket listening on a free port of `address` (127.0.0.1 unless told),
// its address in *addr; -1 when it cannot be set up. Connections to it
// complete (up to the backlog) and then hear nothing until accepted.
int loopback_listener(int backlog, sockaddr_in *addr, const char *address = "127.0.0.1");

// A loopback service whose accept loop runs in a process of its own: the
// tests fork children that run the shell's code, and a child forked while a
// thread of the service held a lock (the allocator's) would wait for it
// forever. The process ends with its owner, and with the test program
// should that die first. Throws when the service cannot be set up.
class service_process {
public:
    explicit service_process(const std::function<void(int listen_fd)> &accept_loop, const char *address = "127.0.0.1");
    ~service_process();
    service_process(const service_process &) = delete;
    service_process &operator=(const service_process &) = delete;

    int port() const { return port_; }

private:
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace rig
