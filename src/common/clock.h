// The clock of idle times, time-outs and deadlines, with the one seam by
// which tests move time. Timestamps written to rows and shown to users
// keep reading the wall clock where they are made.
#pragma once

#include <ctime>

// Seconds on the wall clock's scale: idle times and time-outs are
// differences of these, and the values meet stored times (days since the
// last login) and the watchdog's check of `last_activity`.
time_t clock_now();

// Milliseconds on a monotonic scale, for deadlines inside a wait and
// stall limits: a step of the wall clock, or of the test seam, neither
// stretches nor cuts them.
long long clock_ms();

#ifdef KRSH_TEST_BUILD
// Makes `source` the wall-clock reading of clock_now (nullptr: the real
// clock again). Any thread may call it; the source must be callable from
// any thread. Tests set any time with it, backwards too, so it never
// reaches clock_ms.
void set_test_clock(time_t (*source)());
#endif
