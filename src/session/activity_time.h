// The activity accounting of a login: idle time between keys and remote
// time on servers, written to the login's activity row. The menu, the
// multi-server runs and the tunnels all account through it, beside the
// login's own clock (login/login_state.h: prompt_time, last_activity).
#pragma once

#include "db/servers.h"

#include <ctime>

// Main thread only: workers of a parallel run never account, the main
// thread does it before they start and after it has joined them.
extern time_t key_time;
extern time_t session_start;
extern int idle_seconds;
extern int remote_seconds;

constexpr int idle_threshold_seconds = 15;

// A key or line read now: key_time is set, a wait at the prompt longer
// than idle_threshold_seconds goes into idle_seconds and the login's
// activity row, and prompt_time and last_activity become key_time.
void account_idle_time();

// Remote work that began at session_start ends now: key_time is set and
// the time since session_start goes into remote_seconds and the login's
// activity row.
void account_remote_time();

// A server session as the menu starts it: the time until it returns is
// added to the login's remote time (key_time is then its end). The
// session's result, 0 after a normal end.
int run_timed_session(const server_record &server);
