/*
 * Runs a detached thread that wakes repeatedly, takes a copy of the site settings and ends the
 * process with a logout row when the web-panel session has ended or the idle limit has passed.
 * Each pass returns how long to sleep: one second while web logout is tied to the shell,
 * otherwise, with an idle limit, the time left until it.
 */
#include "login/watchdog.h"

#include "common/i18n.h"
#include "common/clock.h"
#include "common/term.h"
#include "config/secrets.h"
#include "db/activity.h"
#include "db/db.h"
#include "db/user.h"
#include "login/login_state.h"

#include <mysql.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>

namespace {

[[noreturn]] void end_login(const timer_thread_args &args, const settings_record &settings, const char *status,
                            const char *reason)
{
    closing_writes closing;
    insert_authlog(static_cast<unsigned>(system_uid), gateway_login_name(), current_user.id,
                   current_user.usergroup_id, current_user.email, "logout", status, reason, args.login_mode,
                   args.client_addr, args.server_addr, log_key_material.node_name, settings.nodestate, 1);
    fatal_exit(0, reason);
}

}  // namespace

bool watchdog_wanted(const settings_record &settings)
{
    return settings.shell_activity_timeout > 0 || settings.web_logout_shell == 'Y';
}

unsigned watchdog_pass(const timer_thread_args &args, time_t now, unsigned interval)
{
    // The menu may reload the settings meanwhile: read a consistent copy.
    settings_record settings = settings_copy();

    if (settings.web_logout_shell == 'Y') {
        interval = 1;
        if (load_web_session_end() < now) {
            fputs("Web logout shell\n", stderr);
            end_login(args, settings, "web_logout", _("Web logout shell"));
        }
    }

    if (settings.shell_activity_timeout > 0) {
        // Timeout 600, last activity 1000 and now 1450 leave 150 seconds, which becomes the next
        // sleep. A gap of more than a day sleeps 86400, and the next pass recomputes it.
        long long remaining = static_cast<long long>(settings.shell_activity_timeout) + last_activity.load() - now;
        if (remaining <= 0) {
            fprintf(stderr, "Session timed out due to inactivity: %d seconds", settings.shell_activity_timeout);
            end_login(args, settings, "timeout", _("Session timed out due to inactivity"));
        }
        if (settings.web_logout_shell != 'Y')
            interval = remaining > 86400 ? 86400u : static_cast<unsigned>(remaining);
    }
    return interval;
}

void *timer_thread(void *arg)
{
    const timer_thread_args &args = *static_cast<const timer_thread_args *>(arg);
    // Registers this thread with the MySQL client library before end_login writes to the database
    // from it.
    mysql_thread_init();
    unsigned interval = 0;
    for (;;) {
        interval = watchdog_pass(args, clock_now(), interval);
        sleep(interval);
    }
}

int start_watchdog(timer_thread_args *args)
{
    pthread_t thread;
    // The thread keeps the args pointer for the life of the process, so *args must never be freed.
    int rc = pthread_create(&thread, nullptr, timer_thread, args);
    if (rc == 0)
        pthread_detach(thread);
    return rc;
}
