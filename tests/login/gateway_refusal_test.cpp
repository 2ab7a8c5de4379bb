// Refused logins through the real gateway: every way a login can be turned
// away, each with its activity row, audit row, mail and message.
#include "gateway.h"
#include "rig.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

// Chooses how the test body starts the shell: ssh with a command, ssh forcing a terminal, ssh
// refusing one, the shell binary run directly with one argument, or the shell run as uid 54321
// from a scratch directory.
enum class how { ssh_command, ssh_tty, ssh_no_tty, run_option, no_passwd_entry };
// Chooses the mail the refusal must leave: none, a mail whose subject starts "Failed login - ", or
// one whose subject starts "Account suspended - ", as the test body builds the expected subject.
enum class mail { none, failed, suspension };

// One row of the refusal table; an empty status or reason means the matching table must stay
// empty, and mail::none means no mail may be sent at all.
struct refusal_case {
    const char *name;
    // Runs after the test body has set login_fail_notification to 1, so a case can turn
    // notifications off again; nullptr adds no user row for the account.
    std::function<void(rig::gateway &, const std::string &account)> setup;
    how way;
    std::string command;  // the -c command, or the option
    std::string status;   // "" : no activity row
    // True: the activity row's user_id must be the account's kr_users id; false: it must read 0.
    bool status_has_user_id;
    std::string reason;  // "" : no authlogs row
    std::string authlog_user;  // "name", "user" (name and id), "none"
    // False: the audit row's address columns must read "-" followed by the node; true: the client
    // column must start with the client address.
    bool addresses;
    mail mail_kind;
    std::string mail_reason;
    std::string message;  // what the user is shown
    // Address the ssh client binds to; empty means the checks expect the loopback default.
    std::string bind = "";
};

// Message that cases expect when the user is shown nothing specific about the refusal.
const std::string generic = "An error occurred. Please contact administrator.";

// ctime_r needs at least 26 bytes and writes text that ends in a newline, so the result keeps that
// newline, as login_ctime's result does.
std::string ctime_text(time_t t)
{
    char buf[64];
    ctime_r(&t, buf);
    return buf;
}

// The time of the login as the shell's own log line gives it.
std::string login_ctime(const std::string &log)
{
    std::string marker = " on ";
    // The session line is found first so " on " is only searched after it, never in earlier log
    // text.
    size_t at = log.find("New session started from ");
    if (at == std::string::npos)
        return "";
    size_t on = log.find(marker, at);
    size_t nl = log.find('\n', on);
    // Example: with " on " at 40 and the newline at 65, the substring starts at 44 and is 22 long,
    // covering 44 through 65, newline included, so it compares equal to ctime_text's form.
    return log.substr(on + marker.size(), nl - on - marker.size() + 1);
}

// Rebuilds the whole mail the stub records: header lines end in CRLF, body lines in LF, and a CRLF
// closes the reason; `when` carries its own newline, so an empty line sits before "Reason:".
std::string expected_mail(const std::string &to, const std::string &subject, const std::string &user, const std::string &from,
                          const std::string &when, const std::string &reason)
{
    return "TO: " + to + "\r\nSUBJECT: " + subject + "\r\n\r\nSystem: Korvessa Shell\nUser: " + user +
           "\nFrom: " + from + "\nAt: " + when + "\nReason: " + reason + "\r\n";
}

// Adds one active directory of rank 1 with encrypted connection fields and sets web_auth to ldap,
// so the login goes through the LDAP check.
void ldap_row(rig::gateway &g, const std::string &uris, const std::string &starttls, const std::string &binddn,
              const std::string &bindpass, const std::string &filter, const std::string &uidattr)
{
    // Empty values become SQL NULL rather than an encrypted empty text; the others are encrypted
    // with the gateway's key and quoted. uidattr, below, is stored as plain text.
    auto enc = [&](const std::string &v) { return v.empty() ? std::string("NULL") : "'" + g.encrypt(v) + "'"; };
    g.sql("INSERT INTO kr_ldap (name, timeout, starttls, uris, binddn, bindpass, basedn, filter, uidattr, active, "
          "`rank`) VALUES ('test', 5, '" + starttls + "', " + enc(uris) + ", " + enc(binddn) + ", " +
          enc(bindpass) + ", " + enc(rig::get("LDAP_BASE")) + ", " + enc(filter) + ", " +
          (uidattr.empty() ? std::string("NULL") : "'" + uidattr + "'") + ", 'Y', 1)");
    g.setting("web_auth", "ldap");
}

// The usual account for a refusal: a user with an e-mail and only the krsh right, so scp, sftp and
// mosh are refused for lack of their own right.
void plain_user(rig::gateway &g, const std::string &a)
{
    g.add_user(a, "`email`='user@example.test'");
    g.grant({"krsh"});
}

std::vector<refusal_case> cases()
{
    // Captured by value in the LDAP lambdas, which run after cases() has returned; a reference to
    // this local would dangle by then.
    const std::string uri = rig::get("LDAP_URI");
    return {
        {"unknown_option", nullptr, how::run_option, "-x", "", false, "Invalid SSH argument", "none", false,
         mail::failed, "Invalid SSH argument", "Invalid argument"},
        {"error_log_unusable",
         [](rig::gateway &g, const std::string &a) {
             plain_user(g, a);
             // A directory where the shell's error log file belongs makes opening that file fail.
             rig::run("mkdir " + rig::shell_quote(g.home(a) + "/krsh.log"));
         },
         how::ssh_command, "scp -t .", "FAIL: Error log", false, "System error: failed to open error log", "none",
         true, mail::failed, "Failed to open error log", generic},
        {"no_passwd_entry", nullptr, how::no_passwd_entry, "", "FAIL: System user not found", false,
         "System user not found", "none", true, mail::failed, "System user not found", generic},
        {"no_product_user", nullptr, how::ssh_command, "scp -t .", "FAIL: Korvessa user not found", false,
         "Korvessa user not found", "name", true, mail::failed, "Korvessa user not found",
         "User not found. Contact administrator."},
        {"password_must_change",
         [](rig::gateway &g, const std::string &a) {
             // A password flagged for change is refused with the same status, reason and message
             // as one past its age limit.
             g.add_user(a, "`change_pw`='1', `email`='user@example.test'");
             g.grant({"krsh"});
         },
         how::ssh_command, "scp -t .", "FAIL: Password expired", false, "Password expired", "user", true,
         mail::failed, "Password expired", "Password expired. Login to web panel to change password."},
        {"password_too_old",
         [](rig::gateway &g, const std::string &a) {
             // 91 days since the last password change against a limit of 90 puts the password one
             // day past expiry.
             g.add_user(a, "`lpwc_ts`=UNIX_TIMESTAMP() - 91*86400, `email`='user@example.test'");
             g.grant({"krsh"});
             g.setting("pwexp_days", "90");
         },
         how::ssh_command, "scp -t .", "FAIL: Password expired", false, "Password expired", "user", true,
         mail::failed, "Password expired", "Password expired. Login to web panel to change password."},
        {"suspended",
         [](rig::gateway &g, const std::string &a) {
             g.add_user(a, "`status`=0, `email`='user@example.test'");
             g.grant({"krsh"});
         },
         how::ssh_command, "scp -t .", "SUSPENDED", true, "User is suspended", "user", true, mail::failed,
         "User is suspended", "Account is suspended"},
        {"expired",
         [](rig::gateway &g, const std::string &a) {
             // An expiry one day back makes the login suspend the account, which the suspension
             // test below reads back from the database.
             g.add_user(a, "`expiry`=NOW() - INTERVAL 1 DAY, `email`='user@example.test'");
             g.grant({"krsh"});
             // Overrides the 1 set by the test body before setup, leaving the suspension mail as
             // the only one expected.
             g.setting("login_fail_notification", "0");
         },
         how::ssh_command, "scp -t .", "EXPIRED", true, "Account expired", "user", true, mail::suspension,
         "Account expired", "Account expired"},
        {"idle_too_long",
         [](rig::gateway &g, const std::string &a) {
             // Last activity 2 days back meets the 2-day inactivity limit, and any seconds spent
             // before the login only push it further past.
             g.add_user(a, "`last_activity`=UNIX_TIMESTAMP() - 2*86400, `email`='user@example.test'");
             g.grant({"krsh"});
             g.setting("nologin_days", "2");
             g.setting("login_fail_notification", "0");
         },
         how::ssh_command, "scp -t .", "LOCKED", true, "Account locked due to inactivity", "user", true,
         mail::suspension, "Account locked due to inactivity", "Account locked due to inactivity"},
        {"no_krsh_right",
         [](rig::gateway &g, const std::string &a) { g.add_user(a, "`email`='user@example.test'"); }, how::ssh_command,
         "scp -t .", "FAIL: Krsh shell disallowed", true, "Krsh shell disallowed", "user", true, mail::failed,
         "Krsh shell disallowed", "Krsh shell disallowed"},
        {"address_not_listed",
         [](rig::gateway &g, const std::string &a) {
             // ip_enable 'Y' turns on the per-user address list, read from kr_user_ips by this
             // user's id.
             int id = g.add_user(a, "`ip_enable`='Y', `email`='user@example.test'");
             // scp is granted so the login reaches the address check instead of failing on the SCP
             // right.
             g.grant({"krsh", "scp"});
             // a listed address that is only a prefix of the client's
             g.sql("INSERT INTO kr_user_ips (user_id, ip) VALUES (" + std::to_string(id) + ", '127.0.0.9')");
         },
         how::ssh_command, "scp -t .", "FAIL: disallowed IP - 127.0.0.91", true, "IP not allowed", "user", true,
         mail::failed, "IP not allowed", "IP not allowed", "127.0.0.91"},
        {"ldap_no_directory",
         [](rig::gateway &g, const std::string &a) {
             plain_user(g, a);
             // web_auth is ldap but no kr_ldap row exists, so there is no directory to try.
             g.setting("web_auth", "ldap");
         },
         how::ssh_command, "scp -t .", "FAIL: No active LDAP URIs", true, "No active LDAP URIs", "user", true,
         mail::failed, "No active LDAP URIs", "LDAP failed. No active LDAP URIs."},
        {"ldap_bad_uri",
         [](rig::gateway &g, const std::string &a) {
             plain_user(g, a);
             // An unknown scheme fails when the LDAP handle is set up, before any connection.
             ldap_row(g, "nope://127.0.0.1", "N", "", "", "", "uid");
         },
         how::ssh_command, "scp -t .", "FAIL: LDAP init", true, "LDAP failed", "user", true, mail::failed,
         "LDAP failed", "LDAP failed"},
        {"ldap_starttls_refused",
         [](rig::gateway &g, const std::string &a) {
             plain_user(g, a);
             // StartTLS on the port that expects TLS from the first byte
             ldap_row(g, "ldap://127.0.0.1:" + rig::get("LDAPS_PORT"), "Y", "", "", "", "uid");
         },
         how::ssh_command, "scp -t .", "FAIL: LDAP TLS", true, "LDAP failed", "user", true, mail::failed,
         "LDAP failed", "LDAP failed"},
        {"ldap_wrong_bind",
         [uri](rig::gateway &g, const std::string &a) {
             plain_user(g, a);
             // The admin DN with a wrong password makes the bind step fail.
             ldap_row(g, uri, "N", rig::get("LDAP_ADMIN_DN"), "wrong-password", "", "uid");
         },
         how::ssh_command, "scp -t .", "FAIL: LDAP bind", true, "LDAP failed", "user", true, mail::failed,
         "LDAP failed", "LDAP failed"},
        {"ldap_bad_filter",
         [uri](rig::gateway &g, const std::string &a) {
             plain_user(g, a);
             // An empty uidattr is stored as NULL, so the search has no attribute to match and
             // fails as a search error.
             ldap_row(g, uri, "N", "", "", "", "");
         },
         how::ssh_command, "scp -t .", "FAIL: LDAP search", true, "LDAP failed", "user", true, mail::failed,
         "LDAP failed", "LDAP failed"},
        {"ldap_user_missing",
         [uri](rig::gateway &g, const std::string &a) {
             plain_user(g, a);
             // The extra filter is ANDed with the uid filter, so no entry matches both; the audit
             // reason names the missing user while the user only sees "LDAP failed".
             ldap_row(g, uri, "N", "", "", "(cn=nobody)", "uid");
         },
         how::ssh_command, "scp -t .", "FAIL: User not in LDAP", true, "User not in LDAP", "user", true,
         mail::failed, "User not in LDAP", "LDAP failed"},
        {"sftp_without_right", plain_user, how::ssh_command, "/usr/lib/openssh/sftp-server", "FAIL: SFTP disallowed",
         true, "SFTP disallowed", "user", true, mail::failed, "SFTP disallowed", "SFTP disallowed"},
        {"scp_without_right", plain_user, how::ssh_command, "scp -t .", "FAIL: SCP disallowed", true, "", "", true,
         mail::none, "", "SCP disallowed."},
        {"mosh_without_right", plain_user, how::ssh_command, "mosh-server new -s", "FAIL: Mosh disallowed", true,
         "Mosh disallowed", "user", true, mail::failed, "Mosh disallowed", "Mosh disallowed"},
        {"other_program", plain_user, how::ssh_command, "rsync --server -e.Lsfx . .",
         "FAIL: Invalid subsystem request: rsync --server -e.Lsfx . .", true, "Invalid subsystem request", "user",
         true, mail::failed, "Invalid subsystem request", "Invalid subsystem request"},
        {"no_terminal", plain_user, how::ssh_no_tty, "", "FAIL: No terminal", true, "No terminal", "user", true,
         mail::failed, "No terminal", "An interactive login needs a terminal."},
        {"web_session_over",
         [](rig::gateway &g, const std::string &a) {
             plain_user(g, a);
             g.setting("web_logout_shell", "Y");
         },
         how::ssh_tty, "", "FAIL: No active web session. Login to web panel.", true,
         "Web logout shell enabled, no active web session", "user", true, mail::failed,
         "Web logout shell enabled, no active web session", "No active web session!"},
    };
}

// Names the case in test listings.
void PrintTo(const refusal_case &c, std::ostream *os)
{
    *os << c.name;
}

class refusal_table : public ::testing::TestWithParam<refusal_case> {};

TEST_P(refusal_table, leaves_its_rows_mail_and_message)
{
    const refusal_case &c = GetParam();
    // Each run gets its own gateway rig; ok() false stops the run before any setup.
    rig::gateway g;
    ASSERT_TRUE(g.ok());
    const std::string account = g.account(1);
    // Set before setup so a case's setup can turn notifications back off.
    g.setting("login_fail_notification", "1");
    if (c.setup)
        c.setup(g, account);

    // With `ended` below, bounds the seconds in which the mail's time can fall, for runs where the
    // log gives no time.
    time_t started = time(nullptr);
    rig::login_result r;
    // Read before the switch, which replaces it with 54321 for the no-passwd way.
    std::string uid = std::to_string(g.uid(account));
    std::string name = account;
    // Made for every case, but only the no-passwd way uses it, as that run's working directory and
    // output file.
    rig::temp_dir nobody_home;
    switch (c.way) {
    case how::ssh_command: {
        rig::ssh_options o;
        o.bind = c.bind;
        r = g.ssh(account, c.command, o);
        break;
    }
    case how::ssh_tty: {
        rig::ssh_options o;
        o.tty = true;
        r = g.ssh(account, "", o);
        break;
    }
    case how::ssh_no_tty: {
        rig::ssh_options o;
        o.no_tty = true;
        r = g.ssh(account, "", o);
        break;
    }
    // Runs the shell directly with the option as its only argument, from the account's home and
    // without ssh, so no connection exists and the audit row expects NA for both addresses.
    case how::run_option:
        r = g.run_as(account, {c.command}, g.home(account));
        break;
    case how::no_passwd_entry: {
        uid = "54321";
        // The scratch directory is handed to uid and gid 54321 so the shell, run as that id with
        // no groups, can work and write there.
        rig::run("chown 54321:54321 " + rig::shell_quote(nobody_home.path()));
        std::string out_file = nobody_home.file("out");
        // stderr is folded into the same file as stdout, so for this way r.err stays empty and all
        // output is in r.out.
        r.status = rig::run("cd " + rig::shell_quote(nobody_home.path()) +
                            " && setpriv --reuid=54321 --regid=54321 --clear-groups " + rig::shell_quote(g.shell()) +
                            " </dev/null >" + rig::shell_quote(out_file) + " 2>&1");
        r.out = rig::read_all(out_file);
        break;
    }
    }
    time_t ended = time(nullptr);

    // Every refusal exits with status 1; output is shown if not.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // (on a terminal the line ends are turned into CR CR LF)
    EXPECT_NE(r.out.find("\n" + c.message + "\r"), std::string::npos) << "output: " << r.out << r.err;

    std::string user_id = g.value("SELECT id FROM kr_users WHERE username='" + account + "'");
    // Rows come back as tab-joined column text; the uid filter keeps other uids' rows out.
    auto activity = g.rows("SELECT user_id, status FROM kr_gwactivity_logs WHERE uid=" + uid);
    if (c.status.empty()) {
        EXPECT_TRUE(activity.empty());
    } else {
        ASSERT_EQ(activity.size(), 1u);
        // When the case expects no user id, the column must read 0, not the kr_users id.
        EXPECT_EQ(activity[0], (c.status_has_user_id ? user_id : "0") + "\t" + c.status);
    }

    // IFNULL turns NULL columns into "-", so a missing name, id, mail or address shows as a dash
    // in the tab-joined row.
    auto audit = g.rows("SELECT uid, IFNULL(username,'-'), IFNULL(user_id,'-'), IFNULL(email,'-'), type, status, "
                        "reason, mode, IFNULL(client_addr,'-'), IFNULL(server_addr,'-'), node FROM kr_authlogs");
    if (c.reason.empty()) {
        EXPECT_TRUE(audit.empty());
    } else {
        ASSERT_EQ(audit.size(), 1u);
        // "none" gives three dashes, "name" the login name and two dashes, anything else the name,
        // the kr_users id and the mail address set by setup.
        std::string who = c.authlog_user == "none"   ? "-\t-\t-"
                          : c.authlog_user == "name" ? name + "\t-\t-"
                                                     : name + "\t" + user_id + "\tuser@example.test";
        // the LDAP check names the login mode before it can fail
        std::string mode = std::string(c.name).rfind("ldap_", 0) == 0 ? "LDAP" : "System";
        // The prefix covers uid through mode; the address and node columns after it are checked
        // next.
        std::string prefix = uid + "\t" + who + "\tlogin\tfail\t" + c.reason + "\t" + mode + "\t";
        EXPECT_EQ(audit[0].substr(0, prefix.size()), prefix) << audit[0];
        if (c.addresses) {
            bool via_ssh = c.way == how::ssh_command || c.way == how::ssh_tty || c.way == how::ssh_no_tty;
            // Over ssh the client column starts with the client address and a colon before its
            // port; the other ways have no connection, so both address columns read NA.
            std::string from = via_ssh ? (c.bind.empty() ? "127.0.0.1" : c.bind) + ":" : "NA\tNA\t";
            // find(...) == 0 means the row starts with the prefix followed directly by the address
            // part.
            EXPECT_EQ(audit[0].find(prefix + from), 0u) << audit[0];
        } else {
            // Rows without addresses carry two dashed address columns and then the node name.
            EXPECT_NE(audit[0].find("\t-\t-\tnode1"), std::string::npos) << audit[0];
        }
    }

    auto mails = g.new_mails();
    if (c.mail_kind == mail::none) {
        // Prints the first unexpected mail, if any, on failure.
        EXPECT_TRUE(mails.empty()) << (mails.empty() ? "" : mails[0]);
        return;
    }
    ASSERT_EQ(mails.size(), 1u);
    // When the audit row names no user, the subject and the User line carry the numeric uid
    // instead of the login name.
    bool uid_forms = c.authlog_user == "none";
    std::string user_text = uid_forms ? uid : name;
    std::string subject = (c.mail_kind == mail::suspension ? "Account suspended - " : "Failed login - ") + user_text;
    std::string from = c.way == how::ssh_command || c.way == how::ssh_tty || c.way == how::ssh_no_tty
                           ? (c.bind.empty() ? "127.0.0.1" : c.bind)
                           : "NA";
    // The shell's own log line gives the exact ctime text it put in the mail.
    std::string when = login_ctime(g.log(account));
    bool matched = false;
    // The no-passwd way, and any run whose log has no session line, is matched against the time
    // window instead.
    if (!when.empty() && c.way != how::no_passwd_entry) {
        matched = mails[0] == expected_mail(g.admin_address(), subject, user_text, from, when, c.mail_reason);
    } else {
        // Tries each second of the run: started 100 and ended 102 compares against the ctime of
        // 100, 101 and 102, stopping at the first match.
        for (time_t t = started; t <= ended && !matched; ++t)
            matched = mails[0] == expected_mail(g.admin_address(), subject, user_text, from, ctime_text(t), c.mail_reason);
    }
    EXPECT_TRUE(matched) << mails[0];
    // The mail went to the stub mailer with -t (recipients taken from the headers) and -i (a lone
    // dot does not end the message).
    EXPECT_EQ(g.new_mail_args()[0], "X-Stub-Args: -t -i");
}

// Names instances after their cases, so each name must be unique and made only of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(gateway, refusal_table, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<refusal_case> &i) { return std::string(i.param.name); });

// A suspension done at login is stored, and the next login is refused
// before the suspension could happen again.
TEST(gateway_suspension, expiry_suspends_in_the_database_and_the_next_login_is_refused_as_suspended)
{
    rig::gateway g;
    ASSERT_TRUE(g.ok());
    const std::string a = g.account(2);
    // An expiry one hour back with scp granted, so the expiry check is what refuses the first
    // login.
    g.add_user(a, "`expiry`=NOW() - INTERVAL 1 HOUR");
    g.grant({"krsh", "scp"});

    // The first refusal writes status 0 and the suspend reason into the user row.
    EXPECT_EQ(g.ssh(a, "scp -t .").status, 1);
    EXPECT_EQ(g.value("SELECT CONCAT(status, '|', suspend_reason) FROM kr_users WHERE username='" + a + "'"),
              "0|Account expired");
    std::string log = g.log(a);
    // the log line follows the audit row, which follows the suspension
    EXPECT_NE(log.find("User account " + a + " expired.\n"), std::string::npos) << log;

    // The second login is turned away as suspended, not expired again.
    rig::login_result again = g.ssh(a, "scp -t .");
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.out.find("Account is suspended"), std::string::npos);
    // The highest id is the second login's row; SUSPENDED there, not EXPIRED, shows the suspended
    // check came first.
    EXPECT_EQ(g.value("SELECT status FROM kr_gwactivity_logs ORDER BY id DESC LIMIT 1"), "SUSPENDED");
    // one suspension mail only (notifications are off)
    EXPECT_EQ(g.new_mails().size(), 1u);
}

}  // namespace
