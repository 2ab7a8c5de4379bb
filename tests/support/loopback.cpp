#include "loopback.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace rig {

int loopback_listener(int backlog, sockaddr_in *addr, const char *address)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    *addr = {};
    addr->sin_family = AF_INET;
    socklen_t len = sizeof *addr;
    if (s < 0 || inet_pton(AF_INET, address, &addr->sin_addr) != 1 ||
        bind(s, reinterpret_cast<sockaddr *>(addr), sizeof *addr) != 0 || listen(s, backlog) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(addr), &len) != 0) {
        if (s >= 0)
            close(s);
        return -1;
    }
    return s;
}

service_process::service_process(const std::function<void(int listen_fd)> &accept_loop, const char *address)
{
    sockaddr_in a{};
    int fd = loopback_listener(64, &a, address);
    if (fd < 0)
        throw std::runtime_error(std::string("service_process: cannot listen on ") + address);
    port_ = ntohs(a.sin_port);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)  // the owner ended before the line above
            _exit(0);
        accept_loop(fd);
        _exit(0);
    }
    close(fd);
    if (pid_ < 0)
        throw std::runtime_error("service_process: fork failed");
}

service_process::~service_process()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

}  // namespace rig
