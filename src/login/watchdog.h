// The watchdog thread of an interactive login: ends the login when the
// user's web-panel session has ended (when the site ties the two together)
// or when the user has been idle longer than the site allows.
#pragma once

#include "db/settings.h"

#include <ctime>

struct timer_thread_args {
    const char *login_mode;
    const char *client_addr;
    const char *server_addr;
};

// Whether the settings ask for a watchdog at all.
bool watchdog_wanted(const settings_record &settings);

// Thread entry; never returns (its only ways out end the process with 0).
void *timer_thread(void *args);

// Starts the thread (never joined). 0, or the error number.
int start_watchdog(timer_thread_args *args);

// One pass at `now`: ends the process when the login is over, otherwise
// returns the seconds to sleep before the next pass (`interval` when
// nothing sets a new one).
unsigned watchdog_pass(const timer_thread_args &args, time_t now, unsigned interval);
