// The watchdog: how long it sleeps, and how it ends a login that is over.
#include "login/watchdog.h"

#include "login_fixture.h"

#include <unistd.h>

#include <string>

namespace {

using logintest::child_result;
using logintest::in_child;

// A login database with one user and its settings. The parsed SSH connection gives the client and
// server addresses seen in the logout rows, and system_uid 4242 appears as their uid.
class watchdog : public logintest::login_db {
protected:
    void SetUp() override
    {
        login_db::SetUp();
        current_user.id = add_user("alice", "`email`='alice@example.test'");
        current_user.usergroup_id = 2;
        set_field(current_user.email, "alice@example.test");
        set_field(site_settings.nodestate, "active");
        parse_ssh_connection("10.0.0.7 40000 10.0.0.1 22");
        set_field(login_mode, "System + Security Code");
        system_uid = 4242;
    }

    timer_thread_args args{login_mode, client_addr, server_addr};
};

struct pass_case {
    const char *name;
    char web_logout_shell;
    int timeout;
    long long idle;   // seconds since the last activity
    std::string wse;  // SQL value of the web session's end
    // The interval passed into the pass, and the interval it is expected to return.
    unsigned interval_before, interval_after;
};

TEST_F(watchdog, a_pass_that_ends_nothing_sets_the_next_sleep)
{
    const time_t now = time(nullptr);
    // With a 300-second timeout and 100 seconds idle, the pass sleeps the 200 seconds left. Any
    // watched web session brings the interval down to one second. With neither feature on, the
    // interval given (7) comes back unchanged.
    const pass_case cases[] = {
        {"inactivity only: sleep until the deadline", 'N', 300, 100, "NULL", 0, 200},
        {"both: poll every second", 'Y', 300, 100, "UNIX_TIMESTAMP() + 3600", 0, 1},
        {"web logout only", 'Y', 0, 100000, "UNIX_TIMESTAMP() + 3600", 0, 1},
        {"web session ends this very second", 'Y', 0, 0, std::to_string(now), 7, 1},
        {"both features switched off keeps the interval", 'N', 0, 100000, "NULL", 7, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        site_settings.web_logout_shell = c.web_logout_shell;
        site_settings.shell_activity_timeout = c.timeout;
        last_activity = now - c.idle;
        db.exec(db.p("UPDATE __PREFIX__users SET wse=" + c.wse));
        // The pass runs in a child so that a pass that ends the login cannot end the test process;
        // the child prints the interval it returns.
        child_result r = in_child([&] { printf("%u", watchdog_pass(args, now, c.interval_before)); });
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, std::to_string(c.interval_after));
    }
    // A pass that ends nothing must not write a logout row.
    EXPECT_EQ(db.value(db.p("SELECT COUNT(*) FROM __PREFIX__authlogs")), "0");
}

struct end_case {
    const char *name;
    char web_logout_shell;
    int timeout;
    long long idle;
    const char *wse;
    std::string message, status, reason, log;
};

// The thread itself ends the process, whatever the main thread is doing.
TEST_F(watchdog, the_thread_ends_the_process_with_0_and_a_logout_row)
{
    // Timeout 2 with 2 seconds idle is already at the deadline, and the log line names the
    // timeout. A NULL or past web session end counts as a web logout.
    const end_case cases[] = {
        {"idle too long", 'N', 2, 2, "NULL", "Session timed out due to inactivity", "timeout",
         "Session timed out due to inactivity", "Session timed out due to inactivity: 2 seconds"},
        {"idle too long while polling the web session", 'Y', 2, 5, "UNIX_TIMESTAMP() + 3600",
         "Session timed out due to inactivity", "timeout", "Session timed out due to inactivity",
         "Session timed out due to inactivity: 2 seconds"},
        {"web session gone", 'Y', 0, 0, "NULL", "Web logout shell", "web_logout", "Web logout shell",
         "Web logout shell\n"},
        {"web session ended", 'Y', 300, 0, "UNIX_TIMESTAMP() - 1", "Web logout shell", "web_logout",
         "Web logout shell", "Web logout shell\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        db.exec(db.p("DELETE FROM __PREFIX__authlogs"));
        db.exec(db.p(std::string("UPDATE __PREFIX__users SET wse=") + c.wse));
        site_settings.web_logout_shell = c.web_logout_shell;
        site_settings.shell_activity_timeout = c.timeout;
        last_activity = time(nullptr) - c.idle;
        // The child only starts the watchdog and then waits forever, so an exit status of 0 can
        // only come from the watchdog thread ending the process.
        child_result r = in_child([&] {
            if (start_watchdog(&args) != 0)
                _exit(3);
            for (;;)
                pause();
        });
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The message between CRLFs, followed by the xterm escape that sets an empty window title.
        EXPECT_EQ(r.out, "\r\n" + c.message + "\r\n\033]0;\007");
        EXPECT_EQ(r.err, c.log);
        // Exactly one logout row per case; a NULL expiry is shown as '-'.
        EXPECT_EQ(db.rows(db.p("SELECT uid, username, user_id, usergroup_id, email, type, status, reason, mode, "
                               "client_addr, server_addr, node, nodestate, IFNULL(expiry, '-') FROM "
                               "__PREFIX__authlogs")),
                  std::vector<std::string>{"4242\talice\t" + std::to_string(current_user.id) +
                                           "\t2\talice@example.test\tlogout\t" + c.status + "\t" + c.reason +
                                           "\tSystem + Security Code\t10.0.0.7:40000\t10.0.0.1:22\t" +
                                           log_key_material.node_name + "\tactive\t-"});
    }
}

TEST(watchdog_settings, runs_only_when_a_feature_asks_for_it)
{
    // Zero-initialised, so there is no timeout and web_logout_shell is not 'Y'.
    settings_record s{};
    EXPECT_FALSE(watchdog_wanted(s));
    s.shell_activity_timeout = 1;
    EXPECT_TRUE(watchdog_wanted(s));
    // A negative timeout counts as switched off.
    s.shell_activity_timeout = -5;
    EXPECT_FALSE(watchdog_wanted(s));
    s.web_logout_shell = 'Y';
    EXPECT_TRUE(watchdog_wanted(s));
}

}  // namespace
