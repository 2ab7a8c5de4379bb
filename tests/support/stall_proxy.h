// A loopback TCP relay to a real service that a test can stall: while
// stalled it accepts connections and moves no byte in either direction,
// as a server that was stopped (SIGSTOP) would behave, without stopping
// the service that other tests beside use. The relay runs in a process of
// its own: a test that forks the shell meanwhile never forks while a relay
// thread holds a lock of the allocator.
#pragma once

#include <atomic>
#include <mutex>
#include <sys/types.h>
#include <vector>

namespace rig {

class stall_proxy {
public:
    // relays to 127.0.0.1:target_port
    explicit stall_proxy(int target_port);
    ~stall_proxy();
    stall_proxy(const stall_proxy &) = delete;
    stall_proxy &operator=(const stall_proxy &) = delete;

    int port() const { return port_; }
    void stall(bool on) { shared_->stalled = on; }
    // connections accepted so far
    int accepted() const { return shared_->accepted; }

private:
    // What the test and the relay process both see (a shared page).
    struct shared_state {
        std::atomic<bool> stalled{false};
        std::atomic<int> accepted{0};
    };

    void serve();

    int target_port_;
    int listen_fd_ = -1;
    int port_ = 0;
    shared_state *shared_ = nullptr;
    pid_t pid_ = -1;
};

}  // namespace rig
