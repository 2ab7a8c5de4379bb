// The menu's activity accounting, with the menu's clock set by the test:
// idle gaps of more than 15 seconds and the time spent on a server go to
// the login's activity row. The menu runs in a child process on a tmux
// screen, against a private database and the target daemons.
#include "menu_support.h"
#include "testdb.h"

#include "common/clock.h"
#include "common/term.h"
#include "common/text.h"
#include "config/kr_conf.h"
#include "config/secrets.h"
#include "db/activity.h"
#include "db/preferences.h"
#include "db/settings.h"
#include "db/user.h"
#include "login/login_state.h"
#include "login/post_login.h"
#include "login/startup.h"
#include "menu/key_loop.h"
#include "menu/menu_state.h"
#include "session/session.h"

#include <gtest/gtest.h>

#include <curses.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

// The child's clock: the number in a file that the test writes.
std::string clock_file;

time_t file_clock()
{
    std::ifstream in(clock_file);
    long long t = 0;
    in >> t;
    return static_cast<time_t>(t);
}

// What main does around the menu, for a user of the private database.
int run_menu_login(const std::string &username)
{
    setenv("TERM", "xterm", 1);
    set_test_clock(&file_clock);
    init_crypto();
    init_ssh_library();
    if (load_key_material() != 0 || load_gateway_key() != 0)
        return 90;
    load_settings(site_settings);
    load_user(username.c_str());
    load_preferences(user_preferences, current_user.id);
    memset(&acl_flags, 'N', sizeof acl_flags);
    load_acl_functions(acl_flags);
    set_field(search_mode_letters, "NSMD");
    gateway_account = getpwuid(getuid());
    system_uid = getuid();
    parse_ssh_connection("127.0.0.1 40022 127.0.0.1 22");
    gwactivity_id = insert_gwactivity(static_cast<unsigned>(system_uid), client_ip, client_port, server_ip, server_port);
    prepare_menu_state();
    if (start_curses() != terminal_start::started)
        return 91;
    keypad(stdscr, TRUE);
    prompt_time = clock_now();
    last_activity = prompt_time;
    do {
        choose_search_mode();
        run_main_menu();
    } while (exit_requested != 'Y');
    endwin();
    return 0;
}

// The child: this test program started again on a tmux screen, where it
// runs the menu login that the environment names instead of its tests
// (the program runs none then; it has no test of its own for the child).
class menu_clock_child : public ::testing::EmptyTestEventListener {
    void OnTestProgramStart(const ::testing::UnitTest &) override
    {
        const char *db = getenv("KRSH_MENU_CLOCK_DB");
        const char *prefix = getenv("KRSH_MENU_CLOCK_PREFIX");
        const char *file = getenv("KRSH_MENU_CLOCK_FILE");
        if (!db || !prefix || !file)
            return;
        memset(&db_config, 0, sizeof db_config);
        set_field(db_config.db_user, rig::get("MYSQL_USER"));
        set_field(db_config.db_pass, rig::get("MYSQL_PASS"));
        set_field(db_config.db_name, db);
        set_field(db_config.db_prefix, prefix);
        set_field(db_config.db_host, "localhost");
        set_field(db_config.db_socket, rig::get("MYSQL_SOCK"));
        db_config.db_port = 3306;
        db_config.mysql_encrypt = 'n';
        db_config.mysql_ssl_verify = 'n';
        db_config.cver = 1;
        clock_file = file;
        set_main_thread();
        fflush(nullptr);
        _exit(run_menu_login("clockuser"));
    }
};

// Registered before main runs the tests; the listeners own it.
[[maybe_unused]] const bool child_registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new menu_clock_child);
    return true;
}();

class menu_clock : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig::available()) << "no rig at " << rig::dir();
        ASSERT_TRUE(menutest::ensure_targets());
        db.use_socket();
        clock_file = tmp.file("clock");
        db.exec(db.p("INSERT INTO __PREFIX__usergroups (id, name) VALUES (2, 'users');"
                     "INSERT INTO __PREFIX__users SET id=5, username='clockuser', usergroup_id=2, status=1;"
                     "INSERT INTO __PREFIX__servergroups (id, name) VALUES (1, 'Web');"
                     "INSERT INTO __PREFIX__usergroup_servergroup_acls (usergroup_id, servergroup_id) VALUES (2, 1);"
                     "INSERT INTO __PREFIX__servers SET id=1, name='web-1', servergroup_id=1, use_dns='N', ssh_port=" +
                     std::to_string(rig::target_int("TARGET_ALL_PORT")) + ", ssh_user='" +
                     rig::target("TARGET_USER") + "';"
                     "INSERT INTO __PREFIX__ips (server_id, ip, main) VALUES (1, '127.0.0.1', 1);"));
    }

    void set_clock(long long t)
    {
        std::string next = clock_file + ".new";
        std::ofstream(next) << t << "\n";
        rename(next.c_str(), clock_file.c_str());
    }

    // A column of the login's activity row, polled until it has the value.
    bool row_becomes(const std::string &column, const std::string &value)
    {
        for (int i = 0; i < 600; ++i) {
            if (db.value(db.p("SELECT " + column + " FROM __PREFIX__gwactivity_logs")) == value)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The command that runs the menu login in this program's child test.
    std::string child_command()
    {
        char self[4096] = "";
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            return "false";
        self[n] = '\0';
        return "env TERM=xterm KRSH_MENU_CLOCK_DB=" + db.name() + " KRSH_MENU_CLOCK_PREFIX=" + db.prefix() +
               " KRSH_MENU_CLOCK_FILE=" + rig::shell_quote(clock_file) + " " + rig::shell_quote(self) +
               " --gtest_filter=-* 2>>" +
               rig::shell_quote(tmp.file("krsh.log"));
    }

    rig::test_database db;
    rig::temp_dir tmp;
};

TEST_F(menu_clock, idle_gaps_over_15_seconds_and_time_on_servers_reach_the_login_row)
{
    const long long t0 = 1700000000;
    set_clock(t0);
    rig::tmux_screen m(child_command());
    ASSERT_TRUE(m.wait_for("GROUPS [Normal / ]")) << m.capture();

    // 15 seconds after the login: not idle time
    set_clock(t0 + 15);
    m.keys({"W"});
    ASSERT_TRUE(m.wait_for("GROUPS [Normal / W]")) << m.capture();
    // 40 more seconds: all 40 are idle
    set_clock(t0 + 55);
    m.keys({"BSpace"});
    ASSERT_TRUE(menutest::wait_gone(m, "GROUPS [Normal / W]")) << m.capture();
    EXPECT_TRUE(row_becomes("idle_time", "40"));

    // 100 seconds on the server are remote time, not idle time
    m.keys({"Enter"});
    ASSERT_TRUE(m.wait_for("SERVERS [Web]")) << m.capture();
    m.keys({"Enter"});
    ASSERT_TRUE(m.wait_for(rig::target("TARGET_USER_PROMPT"))) << m.capture();
    set_clock(t0 + 155);
    m.keys({"-l", "exit"});
    m.keys({"Enter"});
    ASSERT_TRUE(m.wait_for("SERVERS [Web]")) << m.capture();
    EXPECT_TRUE(row_becomes("remote_time", "100"));

    // the next key, 10 seconds later, starts no idle gap of its own
    set_clock(t0 + 165);
    m.keys({"!"});
    EXPECT_EQ(m.wait_exit(), 0) << m.capture();
    EXPECT_EQ(db.value(db.p("SELECT CONCAT(idle_time, '|', remote_time) FROM __PREFIX__gwactivity_logs")), "40|100");
}

TEST_F(menu_clock, the_walk_over_a_groups_servers_counts_its_waits_as_idle_and_its_sessions_as_remote)
{
    const long long t0 = 1700000000;
    set_clock(t0);
    rig::tmux_screen m(child_command());
    ASSERT_TRUE(m.wait_for("GROUPS [Normal / ]")) << m.capture();
    const std::string question = "Login to server (web-1)? [y/s/x]:";

    // 20 seconds over the question before leaving with 'x' are idle time
    set_clock(t0 + 5);
    m.keys({"F8"});
    ASSERT_TRUE(m.wait_for(question)) << m.capture();
    set_clock(t0 + 25);
    m.keys({"x"});
    ASSERT_TRUE(menutest::wait_gone(m, question)) << m.capture();
    ASSERT_TRUE(m.wait_for("GROUPS [Normal / ]")) << m.capture();
    EXPECT_TRUE(row_becomes("idle_time", "20"));

    // so the next menu key, 10 seconds later, adds nothing
    set_clock(t0 + 35);
    m.keys({"F8"});
    ASSERT_TRUE(m.wait_for(question)) << m.capture();
    set_clock(t0 + 40);
    m.keys({"y"});
    ASSERT_TRUE(m.wait_for(rig::target("TARGET_USER_PROMPT"))) << m.capture();
    // 100 seconds on the last server of the walk are remote time only
    set_clock(t0 + 140);
    m.keys({"-l", "exit"});
    m.keys({"Enter"});
    EXPECT_TRUE(row_becomes("remote_time", "100"));
    ASSERT_TRUE(menutest::wait_gone(m, question)) << m.capture();
    ASSERT_TRUE(m.wait_for("GROUPS [Normal / ]")) << m.capture();

    set_clock(t0 + 150);
    m.keys({"!"});
    EXPECT_EQ(m.wait_exit(), 0) << m.capture();
    EXPECT_EQ(db.value(db.p("SELECT CONCAT(idle_time, '|', remote_time) FROM __PREFIX__gwactivity_logs")), "20|100");
}

}  // namespace
