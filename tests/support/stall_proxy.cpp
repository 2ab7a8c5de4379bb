#include "stall_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace rig {

namespace {

struct pair_fds {
    int client;
    int server;
    std::string to_server, to_client;
    // what the server sent, each piece with the time it may go on
    std::deque<std::pair<long long, std::string>> held;
};

long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int connect_target(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Adds what `from` has to `into`. false when it is gone.
bool take(int from, bool readable, std::string &into)
{
    if (!readable)
        return true;
    char buf[65536];
    ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0)
        return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
}

// Sends as much of `pending` as `to` takes.
void give(std::string &pending, int to)
{
    while (!pending.empty()) {
        ssize_t n = send(to, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0)
            break;
        pending.erase(0, static_cast<size_t>(n));
    }
}

}  // namespace

stall_proxy::stall_proxy(int target_port)
    : shared_(map_shared()), relay_([s = shared_, target_port](int fd) { serve(fd, target_port, *s); })
{
}

stall_proxy::~stall_proxy()
{
    // the relay process has a mapping of its own: it ends with relay_
    shared_->~shared_state();
    munmap(shared_, sizeof(shared_state));
}

stall_proxy::shared_state *stall_proxy::map_shared()
{
    void *page = mmap(nullptr, sizeof(shared_state), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        throw std::runtime_error("stall_proxy: mmap failed");
    return new (page) shared_state;
}

void stall_proxy::serve(int listen_fd, int target_port, shared_state &shared)
{
    std::vector<pair_fds> pairs;
    // ends when the test kills it
    for (;;) {
        std::vector<pollfd> fds = {{listen_fd, POLLIN, 0}};
        bool stalled = shared.stalled;
        for (const pair_fds &p : pairs) {
            // a stalled relay still accepts (the kernel's backlog would
            // anyway) but looks at no connection
            short ev = stalled ? 0 : POLLIN;
            fds.push_back({p.client, ev, 0});
            fds.push_back({p.server, ev, 0});
        }
        // the stall flag is looked at again every 50 ms; held bytes go on
        // at their time
        long long wait = 50;
        for (const pair_fds &p : pairs)
            if (!p.held.empty())
                wait = std::max(0LL, std::min(wait, p.held.front().first - now_ms()));
        if (poll(fds.data(), fds.size(), static_cast<int>(wait)) < 0)
            continue;
        if (fds[0].revents & POLLIN) {
            int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                ++shared.accepted;
                int s = connect_target(target_port);
                if (s < 0)
                    close(c);
                else
                    pairs.push_back({c, s, {}, {}, {}});
            }
        }
        // looked at again: a stall asked for while poll waited holds the
        // bytes that woke it
        if (shared.stalled)
            continue;
        for (size_t i = 0; i < pairs.size();) {
            pair_fds &p = pairs[i];
            // a pair accepted in this round has no poll slots yet
            if (2 + 2 * i >= fds.size())
                break;
            const pollfd &cf = fds[1 + 2 * i], &sf = fds[2 + 2 * i];
            bool ok = take(p.client, cf.revents & (POLLIN | POLLHUP | POLLERR), p.to_server);
            give(p.to_server, p.server);
            std::string got;
            ok = ok && take(p.server, sf.revents & (POLLIN | POLLHUP | POLLERR), got);
            const long long now = now_ms();
            if (!got.empty())
                p.held.emplace_back(now + shared.reply_delay_ms, std::move(got));
            while (!p.held.empty() && p.held.front().first <= now) {
                p.to_client += p.held.front().second;
                p.held.pop_front();
            }
            give(p.to_client, p.client);
            if (!ok) {
                close(p.client);
                close(p.server);
                pairs.erase(pairs.begin() + static_cast<long>(i));
                // the poll slots no longer line up with the pairs
                break;
            }
            ++i;
        }
    }
}

}  // namespace rig
