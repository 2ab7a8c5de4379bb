/*
 * Keeps the login's idle and remote seconds as running totals and writes each new total to the
 * login's activity row; key_time is left at the moment the latest key or remote session ended.
 */
#include "session/activity_time.h"

#include "common/clock.h"
#include "config/secrets.h"
#include "db/activity.h"
#include "db/preferences.h"
#include "db/settings.h"
#include "db/user.h"
#include "login/login_state.h"
#include "session/dispatcher.h"

time_t key_time = 0;
time_t session_start = 0;
int idle_seconds = 0;
int remote_seconds = 0;

void account_idle_time()
{
    key_time = clock_now();
    // Only a wait longer than the threshold counts, and then whole: prompt_time 100 and a key at
    // 120 add 20, while a wait of exactly 15 adds nothing.
    if (key_time - prompt_time > idle_threshold_seconds) {
        idle_seconds += static_cast<int>(key_time - prompt_time);
        update_gwactivity_idle_time(gwactivity_id, idle_seconds);
    }
    prompt_time = key_time;
    last_activity = key_time;
}

void account_remote_time()
{
    key_time = clock_now();
    remote_seconds += static_cast<int>(key_time - session_start);
    update_gwactivity_remote_time(gwactivity_id, remote_seconds);
}

int run_timed_session(const server_record &server)
{
    session_start = clock_now();
    int rc = open_server_session(terminal_type, gateway_login_name(), current_user, gwactivity_id, user_preferences,
                                 site_settings, server, nullptr, 'S', nullptr, "", log_key_material);
    account_remote_time();
    return rc;
}
