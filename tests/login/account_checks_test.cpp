// The account checks against a private database: the allow-list, the
// suspension, the re-checks of a running login and the boundaries of the
// time tests.
#include "login/account_checks.h"

#include "login_fixture.h"

#include "config/kr_conf.h"
#include "db/preferences.h"

#include <string>

namespace {

using logintest::child_result;
using logintest::in_child;

class account_checks : public logintest::login_db {};

struct ip_case {
    const char *address;
    int expected;
};

TEST_F(account_checks, the_allow_list_matches_whole_addresses_only)
{
    current_user.id = add_user("alice");
    int other = add_user("bob");
    db.exec(db.p("INSERT INTO __PREFIX__user_ips (user_id, ip) VALUES (" + std::to_string(current_user.id) +
                 ", '10.0.0.5'), (" + std::to_string(current_user.id) + ", NULL), (" +
                 std::to_string(current_user.id) + ", 'fe80::1'), (" + std::to_string(other) + ", '10.0.0.9')"));
    const ip_case cases[] = {
        {"10.0.0.5", 0},  {"10.0.0.50", -1}, {"10.0.0.", -1}, {"fe80::1", 0},
        {"10.0.0.9", -1},  // another user's entry
        {"", -1},         {"NA", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(check_user_ip(c.address), c.expected) << c.address;
}

TEST_F(account_checks, loopback_passes_without_asking_the_database)
{
    child_result r = in_child([] {
        // a database that cannot be reached would end the process
        set_field(db_config.db_socket, "/nonexistent/sock");
        set_field(db_config.db_host, "localhost");
        printf("%d", check_user_ip("127.0.0.1"));
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0");
}

TEST_F(account_checks, a_suspension_is_stored_with_its_reason_as_given)
{
    current_user.id = add_user("alice");
    suspend_user(current_user, "Account's reason \\ with quotes");
    EXPECT_EQ(db.value(db.p("SELECT CONCAT(status, '|', suspend_reason) FROM __PREFIX__users WHERE id=" +
                            std::to_string(current_user.id))),
              "0|Account's reason \\ with quotes");
}

TEST_F(account_checks, the_status_recheck_ends_the_login_of_a_suspended_or_deleted_account)
{
    current_user.id = add_user("alice");
    EXPECT_EQ(in_child([] { check_account_status(current_user); }).status, 0);

    const char *changes[] = {"UPDATE __PREFIX__users SET status=0", "DELETE FROM __PREFIX__users"};
    for (const char *change : changes) {
        db.exec(db.p(change));
        child_result r = in_child([] { check_account_status(current_user); });
        EXPECT_EQ(r.status, 1) << change;
        EXPECT_NE(r.out.find("\r\nAccount suspended. Contact administrator. [E3]\r\n"), std::string::npos) << r.out;
        EXPECT_EQ(db.value(db.p("SELECT COUNT(*) FROM __PREFIX__authlogs")), "0");
    }
}

TEST_F(account_checks, the_expiry_recheck_suspends_and_ends_an_expired_login)
{
    current_user.id = add_user("alice");
    db.exec(db.p("INSERT INTO __PREFIX__gwactivity_logs (uid, status) VALUES (1, 'SUCCESS: login')"));
    gwactivity_id = 1;
    for (time_t expiry : {time_t(0), time(nullptr) + 3600}) {
        current_user.expire_ts = expiry;
        EXPECT_EQ(in_child([] { check_account_expiry(); }).status, 0) << expiry;
    }
    current_user.expire_ts = time(nullptr) - 1;
    child_result r = in_child([] { check_account_expiry(); });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\r\nAccount expired\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("User account alice (" + std::to_string(current_user.id) + ") expired.\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(db.value(db.p("SELECT CONCAT(user_id, '|', status) FROM __PREFIX__gwactivity_logs")),
              std::to_string(current_user.id) + "|EXPIRED");
    EXPECT_EQ(db.value(db.p("SELECT CONCAT(status, '|', suspend_reason) FROM __PREFIX__users")), "0|Account expired");
    EXPECT_EQ(db.value(db.p("SELECT COUNT(*) FROM __PREFIX__authlogs")), "0");
}

struct login_case {
    const char *name;
    std::string columns;      // of the users row; DAYS(n) = n days before the login
    int pwexp_days, nologin_days;
    const char *client;       // client address
    std::string status;       // "" : the checks pass
    const char *letters;      // search letters after passing
};

std::string days_before(long long login, int days)
{
    return std::to_string(login - static_cast<long long>(days) * 86400);
}

TEST_F(account_checks, time_limits_include_their_boundary_and_long_limits_do_not_wrap)
{
    // one login time for the whole table
    const long long t = time(nullptr);
    const login_case cases[] = {
        {"password exactly at its age", "`lpwc_ts`=" + days_before(t, 90), 90, 0, "127.0.0.1",
         "FAIL: Password expired", ""},
        {"password a second younger", "`lpwc_ts`=" + days_before(t, 90) + "+1", 90, 0, "127.0.0.1", "", "NSMD"},
        {"password age beyond 32 bits of seconds", "`lpwc_ts`=" + days_before(t, 1), 30000, 0, "127.0.0.1", "",
         "NSMD"},
        {"creation time stands in for the change", "`lpwc_ts`=NULL, `created`=FROM_UNIXTIME(" + days_before(t, 91) +
                                                       ")",
         90, 0, "127.0.0.1", "FAIL: Password expired", ""},
        {"must change, no age limit", "`change_pw`='1'", 0, 0, "127.0.0.1", "FAIL: Password expired", ""},
        {"expiry equal to the login time", "`expiry`=FROM_UNIXTIME(" + std::to_string(t) + ")", 0, 0, "127.0.0.1",
         "EXPIRED", ""},
        {"idle exactly the limit", "`last_activity`=" + days_before(t, 30), 0, 30, "127.0.0.1", "LOCKED", ""},
        {"idle limit beyond 32 bits of seconds", "`last_activity`=" + days_before(t, 1), 0, 30000, "127.0.0.1", "",
         "NSMD"},
        {"never active is never locked", "`last_activity`=0", 0, 1, "127.0.0.1", "", "NSMD"},
        {"suspended before the expiry test", "`status`=0, `expiry`=FROM_UNIXTIME(1)", 0, 0, "127.0.0.1", "SUSPENDED",
         ""},
        {"allow-list without SSH_CONNECTION", "`ip_enable`='Y'", 0, 0, "NA", "FAIL: disallowed IP - NA", ""},
        {"allow-list from loopback", "`ip_enable`='Y'", 0, 0, "127.0.0.1", "", "NSMD"},
        {"allow-list, empty", "`ip_enable`='Y'", 0, 0, "10.1.1.1", "FAIL: disallowed IP - 10.1.1.1", ""},
    };
    db.exec(db.p("INSERT INTO __PREFIX__acl_functions (id, module_id, name) VALUES (1, 1, 'krsh'), (2, 1, 'view_ip')"));
    db.exec(db.p("INSERT INTO __PREFIX__usergroup_func_acls (usergroup_id, func_id) VALUES (2, 1)"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        db.exec(db.p("DELETE FROM __PREFIX__users; DELETE FROM __PREFIX__gwactivity_logs;"
                     "INSERT INTO __PREFIX__gwactivity_logs (id, uid, status) VALUES (1, 1, 'FAILED')"));
        add_user("alice", c.columns);
        gwactivity_id = 1;
        prompt_time = t;
        site_settings.pwexp_days = c.pwexp_days;
        site_settings.nologin_days = c.nologin_days;
        child_result r = in_child([&] {
            parse_ssh_connection(std::string(c.client) == "NA" ? nullptr
                                                                : (std::string(c.client) + " 1 127.0.0.1 22").c_str());
            run_account_checks();
            printf("%s", search_mode_letters);
        });
        std::string status = db.value(db.p("SELECT status FROM __PREFIX__gwactivity_logs WHERE id=1"));
        if (c.status.empty()) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.out, c.letters);
            EXPECT_EQ(status, "FAILED");
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(status, c.status);
        }
    }
}

TEST_F(account_checks, user_1_has_every_right_whatever_the_tables_say)
{
    db.exec(db.p("INSERT INTO __PREFIX__users SET id=1, username='alice', usergroup_id=1"));
    db.exec(db.p("INSERT INTO __PREFIX__acl_functions (id, module_id, name) VALUES (1, 1, 'krsh')"));
    db.exec(db.p("INSERT INTO __PREFIX__user_func_acls (user_id, func_id, access) VALUES (1, 1, 'N')"));
    child_result r = in_child([] {
        run_account_checks();
        printf("%.12s|%s", reinterpret_cast<const char *>(&acl_flags), search_mode_letters);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "YYYYYYYYYYYY|NSIMD");
}

}  // namespace
