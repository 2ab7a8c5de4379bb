// A loopback TCP relay to a real service that a test can stall: while
// stalled it accepts connections and moves no byte in either direction,
// as a server that was stopped (SIGSTOP) would behave, without stopping
// the service that other tests beside use.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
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
    void stall(bool on) { stalled_ = on; }
    // connections accepted so far
    int accepted() const { return accepted_; }

private:
    void serve();

    int target_port_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stalled_{false};
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

}  // namespace rig
