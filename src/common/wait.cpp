/*
 * Waits on descriptors in short poll slices and checks the hang-up and Ctrl-C flags between
 * slices; wait_fd and read_when_ready wrap wait_ready for one descriptor. Ctrl-C is shared through
 * the atomic `interrupted` key, which take_interrupt resets.
 */
#include "common/wait.h"

#include "common/clock.h"
#include "common/term.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

bool stop_seen(ctrl_c interrupt)
{
    // A hang-up stops every wait, whatever the Ctrl-C mode.
    if (hangup_pending())
        return true;
    switch (interrupt) {
    case ctrl_c::ignore:
        return false;
    case ctrl_c::see:
        return interrupted.load() == 'Y';
    case ctrl_c::take:
        return take_interrupt();
    }
    return false;
}

}  // namespace

bool take_interrupt()
{
    // Reading and resetting in one exchange lets only one of two racing takers see 'Y'.
    return interrupted.exchange('N') == 'Y';
}

wait_result wait_ready(pollfd *fds, size_t count, int timeout_ms, ctrl_c interrupt)
{
    const long long deadline = timeout_ms < 0 ? -1 : clock_ms() + timeout_ms;
    for (;;) {
        if (stop_seen(interrupt))
            return wait_result::stopped;
        long long slice = STOP_CHECK_MS;
        if (deadline >= 0)
            slice = std::clamp<long long>(deadline - clock_ms(), 0, STOP_CHECK_MS);
        int r = poll(fds, count, static_cast<int>(slice));
        if (r > 0)
            return wait_result::ready;
        if (r < 0 && errno != EINTR)
            return wait_result::failed;
        // a signal: the caller's own flags (a window resize) may have changed
        if (r < 0)
            return stop_seen(interrupt) ? wait_result::stopped : wait_result::idle;
        if (deadline >= 0 && clock_ms() >= deadline)
            return wait_result::idle;
    }
}

ssize_t read_when_ready(int fd, void *buf, size_t size)
{
    for (;;) {
        wait_result w = wait_fd(fd, POLLIN, -1);
        if (w == wait_result::idle)
            continue;
        if (w != wait_result::ready)
            return -1;
        ssize_t n = read(fd, buf, size);
        // A signal or a spurious wakeup resumes the wait; 0 at end of input is returned like any
        // read result.
        if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return n;
    }
}

wait_result wait_fd(int fd, short events, int timeout_ms, ctrl_c interrupt)
{
    pollfd p = {fd, events, 0};
    return wait_ready(&p, 1, timeout_ms, interrupt);
}
