/*
 * Decides whether the gateway user named by this login may go on: it reads the user's row into
 * current_user, then refuses the login at the first check that fails. run_account_checks runs the
 * checks in a fixed order and sets acl_flags and search_mode_letters for the rest of the session.
 * The other functions are single checks that later steps of a login can repeat. Refusals go
 * through refuse_login or fatal_exit, and the login goes no further after either one.
 */
#include "login/account_checks.h"

#include "common/i18n.h"
#include "common/term.h"
#include "common/text.h"
#include "db/activity.h"
#include "db/db.h"
#include "db/preferences.h"
#include "db/settings.h"
#include "login/login_state.h"
#include "login/refusal.h"
#include "login/startup.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// The length of one day in seconds. It is a long long so that days_passed multiplies in 64 bits.
constexpr long long seconds_per_day = 86400;

// The day settings are counted in 64 bits: a large setting must mean a long
// time, not wrap around to a date in the past and lock everyone out.
bool days_passed(time_t since, int days, time_t now)
{
    return static_cast<long long>(since) + static_cast<long long>(days) * seconds_per_day <= static_cast<long long>(now);
}

// Never null, so it can be passed to %s and load_user as it is. When the gateway has no name, the
// empty text stands in.
const char *login_name()
{
    const char *name = gateway_login_name();
    return name ? name : "";
}

}  // namespace

void suspend_user(const user_record &user, const char *reason)
{
    user_write("UPDATE `%Pusers` SET `status`='0', `suspend_reason`='%s' WHERE `id`='%d'", {reason, user.id});
}

void check_account_status(const user_record &user)
{
    // The status is read from the database again instead of from current_user, so a suspension
    // made after the login started is still seen.
    if (load_user_status(user.id) != 1) {
        std::string message = format_text(1024, "%s [E3]", _("Account suspended. Contact administrator."));
        fatal_exit(1, message.c_str());
    }
}

void refuse_suspended_account()
{
    fprintf(stderr, "User %s is suspended.\n", login_name());
    refuse_login({_("SUSPENDED"), current_user.id, _("User is suspended"), mail_kind::failed_login,
                  _("User is suspended"), _("Account is suspended")});
}

void check_account_expiry()
{
    time_t now = time(nullptr);
    // An expire_ts of 0 or below means the account never expires. The clock is read now rather
    // than using prompt_time, so a re-check made later in the session sees expiry that began after
    // the prompt.
    if (current_user.expire_ts <= 0 || current_user.expire_ts > now)
        return;
    // The row is suspended and the activity row is marked before the process ends, so the expiry
    // is recorded even though nothing after fatal_exit runs.
    suspend_user(current_user, _("Account expired"));
    update_gwactivity_status(gwactivity_id, current_user.id, _("EXPIRED"));
    fprintf(stderr, _("User account %s (%d) expired.\n"), login_name(), current_user.id);
    fatal_exit(1, _("Account expired"));
}

int check_user_ip(const char *address)
{
    // The local address passes without a database lookup.
    if (strcmp(address, "127.0.0.1") == 0)
        return 0;
    db_conn conn;
    db_connect(conn, false);
    std::string stmt = db_stmt(conn, "SELECT `ip` FROM `%Puser_ips` WHERE user_id='%d'", {current_user.id});
    if (db_query(conn, stmt) != 0)
        return -1;
    db_result res = db_use_result(conn, stmt);
    if (!res)
        return -1;
    int result = -1;
    // Once a row has matched, result stays 0. The remaining rows are still fetched and skipped,
    // and NULL addresses never match.
    while (db_row row = res.fetch()) {
        if (result == 0 || row.is_null(0))
            continue;  // the rest of a streamed result must still be read
        // The comparison is bounded to 46 bytes, the same width as last_login_from.
        if (strncmp(row.str(0), address, 46) == 0)
            result = 0;
    }
    return result;
}

void run_account_checks()
{
    const char *name = login_name();

    load_user(name);
    if (current_user.id == 0) {
        fputs("User not found.\n", stderr);
        refuse_login({_("FAIL: Korvessa user not found"), 0, _("Korvessa user not found"), mail_kind::failed_login,
                      _("Korvessa user not found"), _("User not found. Contact administrator.")});
    }

    // change_pw 1 forces a refusal. A pwexp_days of 0 turns ageing off. With pwexp_days 90, the
    // password counts as expired once prompt_time reaches lpwc_ts + 7,776,000.
    if (current_user.change_pw == 1 ||
        (site_settings.pwexp_days > 0 && days_passed(current_user.lpwc_ts, site_settings.pwexp_days, prompt_time))) {
        fprintf(stderr, "Password expired for user: %s\n", name);
        refuse_login({_("FAIL: Password expired"), 0, _("Password expired"), mail_kind::failed_login,
                      _("Password expired"), _("Password expired. Login to web panel to change password.")});
    }

    // The refusals below build their texts with _() after the locale is set here. The two refusals
    // above run before this call.
    load_preferences(user_preferences, current_user.id);
    // The locale is switched only when the first 11 bytes of the preferred language differ from
    // the site default.
    if (strncmp(user_preferences.lang, site_settings.default_lang, 11) != 0)
        init_locale(user_preferences.lang);

    if (current_user.status != 1)
        refuse_suspended_account();

    // This check uses prompt_time, the same moment as the password and inactivity checks.
    if (current_user.expire_ts > 0 && current_user.expire_ts <= prompt_time) {
        suspend_user(current_user, _("Account expired"));
        std::string line = format_text(1024, "User account %s expired.\n", name);
        refusal r{_("EXPIRED"), current_user.id, _("Account expired"), mail_kind::suspension, _("Account expired"),
                  _("Account expired")};
        // line must outlive the refusal, and it does because refuse_login is called inside the
        // same block.
        r.log_after_row = line.c_str();
        refuse_login(r);
    }

    // A last_activity of 0 never locks the account, so a user with no recorded activity is not
    // treated as inactive.
    if (site_settings.nologin_days > 0 && current_user.last_activity > 0 &&
        days_passed(current_user.last_activity, site_settings.nologin_days, prompt_time)) {
        suspend_user(current_user, _("Account locked due to inactivity"));
        std::string line = format_text(1024, "User account %s locked due to inactivity.\n", name);
        refusal r{_("LOCKED"), current_user.id, _("Account locked due to inactivity"), mail_kind::suspension,
                  _("Account locked due to inactivity"), _("Account locked due to inactivity")};
        r.log_after_row = line.c_str();
        refuse_login(r);
    }

    // The activity row is marked "FAILED" only after every refusal above has passed.
    update_gwactivity_status(gwactivity_id, current_user.id, _("FAILED"));

    if (current_user.id == 1) {
        // User id 1 gets every flag as 'Y'. All other users start at 'N', so any flag that
        // load_acl_functions does not set stays denied.
        memset(&acl_flags, 'Y', sizeof acl_flags);
    } else {
        memset(&acl_flags, 'N', sizeof acl_flags);
        load_acl_functions(acl_flags);
    }
    // With the view_ip right the mode letters include 'I'. Without it they do not.
    set_field(search_mode_letters, acl_flags.view_ip == 'Y' ? "NSIMD" : "NSMD");

    if (acl_flags.krsh != 'Y') {
        refuse_login({_("FAIL: Krsh shell disallowed"), current_user.id, _("Krsh shell disallowed"),
                      mail_kind::failed_login, _("Krsh shell disallowed"), _("Krsh shell disallowed")});
    }

    // This check applies only when the user's ip_enable is 'Y'. A client_ip that starts with 'N'
    // is refused without a lookup, and so is any address that check_user_ip does not find.
    if (current_user.ip_enable == 'Y' && (client_ip[0] == 'N' || check_user_ip(client_ip) == -1)) {
        char status[100];
        snprintf(status, sizeof status, _("FAIL: disallowed IP - %s"), client_ip);
        refuse_login({status, current_user.id, _("IP not allowed"), mail_kind::failed_login, _("IP not allowed"),
                      _("IP not allowed")});
    }
}
