// The one wait of the shell: until a descriptor is ready, the time-out has
// passed, a signal arrived, or the login is asked to stop.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>

// What a Ctrl-C does to a wait. `see` ends it and leaves the key for every
// other wait to see (one key stops every command of a parallel run);
// `take` ends it and takes the key, so that of two waits only one ends.
enum class ctrl_c { ignore, see, take };

// ready: a descriptor's revents are set. idle: the time-out passed or a
// signal arrived; the caller looks at its own flags and deadline. stopped:
// a hang-up or termination request, or a Ctrl-C as `interrupt` says.
// failed: poll failed (errno is kept).
enum class wait_result { ready, idle, stopped, failed };

// Waits on `fds` for up to `timeout_ms` (negative: no time-out). The wait
// is cut in slices of STOP_CHECK_MS, so that a request another thread
// received is seen within one. The flags are looked at before the first
// look at the descriptors.
wait_result wait_ready(pollfd *fds, size_t count, int timeout_ms, ctrl_c interrupt = ctrl_c::ignore);

// One descriptor, one kind of readiness.
wait_result wait_fd(int fd, short events, int timeout_ms, ctrl_c interrupt = ctrl_c::ignore);

// One read of `fd` once it has input or has ended; a signal resumes the
// wait. The read's result, or -1 when a hang-up came first or the wait
// failed.
ssize_t read_when_ready(int fd, void *buf, size_t size);

// Whether a Ctrl-C arrived since the last take; the key is taken with it.
bool take_interrupt();
