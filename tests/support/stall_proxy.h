// A loopback TCP relay to a real service that a test can stall: while
// stalled it accepts connections and moves no byte in either direction,
// as a server that was stopped (SIGSTOP) would behave, without stopping
// the service that other tests beside use. It can also hold what the
// service sends for a while before passing it on, as a loaded server or a
// link with a full queue would. The relay runs in a process of its own
// (service_process); its flags live in a shared page, so the test and the
// children it forks may set them.
#pragma once

#include "loopback.h"

#include <atomic>

namespace rig {

class stall_proxy {
public:
    // relays to 127.0.0.1:target_port
    explicit stall_proxy(int target_port);
    ~stall_proxy();
    stall_proxy(const stall_proxy &) = delete;
    stall_proxy &operator=(const stall_proxy &) = delete;

    int port() const { return relay_.port(); }
    void stall(bool on) { shared_->stalled = on; }
    // What the service sends from now on reaches the client `ms` later
    // (0: at once, after what is still held).
    void delay_replies(int ms) { shared_->reply_delay_ms = ms; }
    // connections accepted so far
    int accepted() const { return shared_->accepted; }

private:
    // What the test and the relay process both see (a shared page).
    struct shared_state {
        std::atomic<bool> stalled{false};
        std::atomic<int> accepted{0};
        std::atomic<int> reply_delay_ms{0};
    };

    static shared_state *map_shared();
    [[noreturn]] static void serve(int listen_fd, int target_port, shared_state &shared);

    shared_state *shared_;
    service_process relay_;
};

}  // namespace rig
