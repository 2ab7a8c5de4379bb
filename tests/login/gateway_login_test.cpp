// Whole logins through the gateway: the informational options, an
// interactive login from the hand-off to the logout, the watchdog ending a
// login from outside, and a first login on the minimal site that an
// operator without the web panel loads (sql/minimal-site.sql).
#include "gateway.h"
#include "rig.h"
#include "targets.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

using rig::shell_quote;

struct option_case {
    const char *option;
    std::string starts_with;
};

TEST(gateway_options, informational_options_print_and_exit_0_without_rows)
{
    rig::gateway g;
    ASSERT_TRUE(g.ok());
    const std::string a = g.account(5);
    const std::string conf = rig::dir() + "/etc/kr.conf";
    const std::vector<option_case> cases = {
        {"-V", "Korvessa version 7.29.11\n(libssh2: 1.10"},
        {"-v", "Korvessa version 7.29.11\n(libssh2: 1.10"},
        {"--version", "Korvessa version 7.29.11\n(libssh2: 1.10"},
        {"-h", "Parameters:\n -V Show version information\n -i Show configuration\n -h Show this help\n\n"},
        {"-i", "Korvessa configuration: " + conf + "\t\t"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        rig::login_result r = g.run_as(a, {c.option}, g.home(a));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, c.starts_with.size()), c.starts_with) << r.out;
    }
    EXPECT_EQ(g.value("SELECT COUNT(*) FROM kr_gwactivity_logs"), "0");
    EXPECT_EQ(g.value("SELECT COUNT(*) FROM kr_authlogs"), "0");
}

TEST(gateway_options, configuration_is_shown_with_the_database_password_masked)
{
    rig::gateway g;
    ASSERT_TRUE(g.ok());
    const std::string a = g.account(5);
    rig::login_result r = g.run_as(a, {"-i"}, g.home(a));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("db_pass ********"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(rig::get("MYSQL_PASS")), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("db_user kr"), std::string::npos) << r.out;
    // The account itself cannot read the file: the shell reads it for it.
    std::string out;
    EXPECT_NE(rig::run("runuser -u " + a + " -- cat " + shell_quote(rig::dir() + "/etc/kr.conf"), &out, true), 0);
}

TEST(gateway_options, version_needs_the_database_and_ends_in_its_error_when_it_is_down)
{
    rig::gateway g;
    ASSERT_TRUE(g.ok());
    if (!rig::mount_namespaces())
        GTEST_SKIP() << "no mount namespaces here";
    const std::string a = g.account(5);
    rig::temp_dir tmp;
    // kr.conf as this process sees it: a database port where nothing listens.
    std::string closed_port = std::to_string(rig::unclaimed_port());
    std::string conf = tmp.write("kr.conf", "db_host 127.0.0.1\ndb_port " + closed_port +
                                                "\ndb_user kr\ndb_pass Kr-pass1\ndb_name krsh\ndb_prefix kr_\ncver 1\n");
    rig::run("chown root:krsh " + shell_quote(conf) + " && chmod 640 " + shell_quote(conf));
    rig::login_result r = g.run_as(a, {"-V"}, g.home(a),
                                   "mount --bind " + shell_quote(conf) + " " + shell_quote(rig::dir() + "/etc/kr.conf"));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("Korvessa version"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("An error occurred. Please contact administrator."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Failed to connect to database"), std::string::npos) << r.err;
}

TEST(gateway_options, dash_c_alone_is_an_interactive_login)
{
    rig::gateway g;
    ASSERT_TRUE(g.ok());
    const std::string a = g.account(5);
    g.add_user(a);
    g.grant({"krsh"});
    // No terminal under runuser: the interactive path refuses for want of one.
    rig::login_result r = g.run_as(a, {"-c"}, g.home(a));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("An interactive login needs a terminal."), std::string::npos) << r.out;
    EXPECT_EQ(g.value("SELECT status FROM kr_gwactivity_logs"), "FAIL: No terminal");
}

TEST(gateway_notice, the_access_notice_goes_out_before_the_user_is_checked)
{
    rig::gateway g;
    ASSERT_TRUE(g.ok());
    const std::string a = g.account(7);
    g.setting("shell_access_notify", "1");
    g.setting("login_fail_notification", "1");
    // no users row: the notice still goes out, then the refusal's mail
    rig::login_result r = g.ssh(a, "scp -t .");
    EXPECT_EQ(r.status, 1);
    std::string log = g.log(a);
    std::string on = log.substr(log.find(" on ") + 4);
    std::string when = on.substr(0, on.find('\n') + 1);
    auto mails = g.new_mails();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0], "TO: " + g.admin_address() + "\r\nSUBJECT: " + a + " accessed from 127.0.0.1\r\n\r\nTime: " + when +
                            "\nUser: " + a + "\nIP: 127.0.0.1\nN/A\r\n");
    EXPECT_EQ(mails[1].substr(0, mails[1].find("\r\n\r\n")),
              "TO: " + g.admin_address() + "\r\nSUBJECT: Failed login - " + a);
    // The mail program runs for krsh, not for the account: one that reads
    // per-user configuration (msmtp's ~/.msmtprc with a command to run)
    // finds none of the account's, neither through HOME nor in its working
    // directory, before the second factor (the notice) or on a refusal.
    for (const auto &c : g.new_mail_contexts())
        EXPECT_EQ(c, "cwd /\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\nHOME=/\n");
}

struct log_file_case {
    const char *name;
    std::string before;  // shell commands run as the account in its home
    std::string starts;  // what the log holds before this login's lines
};

// krsh.log tells when and from where the account logged in and what went
// wrong; homes are often readable by every account. The log is the
// account's alone, whether this login makes it or an earlier one (or the
// account) did. A link the account put in its place is the account's
// choice: the log goes where it points, with the account's own rights, and
// that file becomes the account's alone too.
TEST(gateway_error_log, the_log_is_readable_by_the_account_alone)
{
    rig::gateway g;
    ASSERT_TRUE(g.ok());
    const std::string a = g.account(7);
    g.add_user(a);
    g.grant({"krsh"});
    const std::string home = g.home(a);
    const log_file_case cases[] = {
        {"made by this login", "", ""},
        {"kept from before, readable by all", "printf 'earlier\\n' >krsh.log && chmod 644 krsh.log", "earlier\n"},
        {"writable by all", ": >krsh.log && chmod 666 krsh.log", ""},
        {"a link to another file of the account", "printf 'other\\n' >other && chmod 644 other && ln -s other krsh.log",
         "other\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rig::run("rm -f " + shell_quote(home + "/krsh.log") + " " + shell_quote(home + "/other"));
        if (!c.before.empty()) {
            ASSERT_EQ(rig::run("cd " + shell_quote(home) + " && runuser -u " + a + " -- sh -c " + shell_quote(c.before)),
                      0);
        }
        // refused after the log is open: the account has no scp right
        rig::login_result r = g.ssh(a, "scp -t .");
        EXPECT_EQ(r.status, 1);
        std::string status = g.value("SELECT status FROM kr_gwactivity_logs ORDER BY id DESC LIMIT 1");
        EXPECT_EQ(status, "FAIL: SCP disallowed");
        struct stat st {};
        ASSERT_EQ(stat((home + "/krsh.log").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, g.uid(a));
        std::string log = g.log(a);
        EXPECT_EQ(log.rfind(c.starts + "New session started from ", 0), 0u) << log;
    }
    // an account that keeps no log: the device stays as it is
    rig::run("rm -f " + shell_quote(home + "/krsh.log") + " " + shell_quote(home + "/other"));
    ASSERT_EQ(rig::run("cd " + shell_quote(home) + " && runuser -u " + a + " -- ln -s /dev/null krsh.log"), 0);
    EXPECT_EQ(g.ssh(a, "scp -t .").status, 1);
    EXPECT_EQ(g.value("SELECT status FROM kr_gwactivity_logs ORDER BY id DESC LIMIT 1"), "FAIL: SCP disallowed");
    struct stat null_st {};
    ASSERT_EQ(stat("/dev/null", &null_st), 0);
    EXPECT_EQ(null_st.st_mode & 07777, 0666u);
    rig::run("rm -f " + shell_quote(home + "/krsh.log"));

    // written before the login starts: a kr.conf that cannot be used
    if (!rig::mount_namespaces())
        return;
    rig::run("rm -f " + shell_quote(home + "/krsh.log"));
    rig::temp_dir tmp;
    std::string conf = tmp.write("kr.conf", "db_user kr\n");
    rig::run("chown root:krsh " + shell_quote(conf) + " && chmod 640 " + shell_quote(conf));
    rig::login_result r = g.run_as(a, {"-V"}, home,
                                   "mount --bind " + shell_quote(conf) + " " + shell_quote(rig::dir() + "/etc/kr.conf"));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    struct stat st {};
    ASSERT_EQ(stat((home + "/krsh.log").c_str(), &st), 0);
    EXPECT_NE(g.log(a).find("Error reading configuration."), std::string::npos) << g.log(a);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(gateway_error_log, a_log_link_into_the_installation_is_not_followed_with_its_group)
{
    rig::gateway g;
    ASSERT_TRUE(g.ok());
    const std::string a = g.account(7);
    g.add_user(a);
    g.grant({"krsh", "scp"});
    // A file that only the installation's group may write, and the user's
    // log pointing at it.
    rig::temp_dir tmp;
    std::string target = tmp.write("installation-file", "");
    rig::run("chown root:krsh " + shell_quote(target) + " && chmod 660 " + shell_quote(target));
    rig::run("ln -s " + shell_quote(target) + " " + shell_quote(g.home(a) + "/krsh.log"));

    rig::login_result r = g.ssh(a, "scp -t .");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(rig::read_all(target), "");
    EXPECT_EQ(g.value("SELECT status FROM kr_gwactivity_logs"), "FAIL: Error log");
}

// An interactive login that the web panel's terminal vouches for.
class interactive_login : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(g.ok());
        account = g.account(6);
        user_id = g.add_user(account, "`email`='six@example.test'");
        g.grant({"krsh"});
        std::string token = std::to_string(user_id) + "#" + std::to_string(time(nullptr));
        g.sql("UPDATE kr_users SET ews='" + g.encrypt(token) + "' WHERE id=" + std::to_string(user_id));
    }

    std::string ssh_command() const
    {
        return "ssh " + g.client_options() + " -tt -p " + std::to_string(g.port()) + " " + account + "@127.0.0.1";
    }

    std::vector<std::string> audit_rows() const
    {
        return g.rows("SELECT type, status, IFNULL(reason,'-'), mode, IF(expiry IS NULL,'-','expiry') FROM "
                      "kr_authlogs ORDER BY id");
    }

    // Waits (bounded) until no process of the account runs any more.
    bool account_logins_ended() const
    {
        uid_t uid = g.uid(account);
        for (int i = 0; i < 600; ++i) {
            bool running = false;
            for (const auto &p : rig::processes())
                running = running || p.uid == uid;
            if (!running)
                return true;
            poll(nullptr, 0, 50);
        }
        return false;
    }

    rig::gateway g;
    std::string account;
    int user_id = 0;
    // the menu is up
    const std::string menu_footer = "F4/!: Exit";
};

TEST_F(interactive_login, message_of_the_day_then_logout_leaves_the_login_and_logout_rows)
{
    g.setting("motd", "Welcome to the test gateway");
    rig::tmux_screen screen(ssh_command());
    ASSERT_TRUE(screen.wait_for("Welcome to the test gateway")) << screen.capture();
    ASSERT_TRUE(screen.wait_for("Press any key to continue...")) << screen.capture();
    // A key typed before the shell discards pending input is lost: press
    // again until it shows the effect.
    bool menu = false;
    for (int i = 0; i < 20 && !menu; ++i) {
        screen.keys({"Escape"});
        menu = screen.wait_for(menu_footer, 3);
    }
    ASSERT_TRUE(menu) << screen.capture();
    int status = -1;
    for (int i = 0; i < 20 && status == -1; ++i) {
        screen.keys({"!"});  // the exit key
        status = screen.wait_exit(3);
    }
    EXPECT_EQ(status, 0) << screen.capture();

    std::string id = std::to_string(user_id);
    EXPECT_EQ(g.value("SELECT CONCAT(user_id, '|', status) FROM kr_gwactivity_logs"), id + "|SUCCESS: done");
    EXPECT_EQ(audit_rows(), (std::vector<std::string>{"login\tincomplete\t-\tWEB\t-", "login\tsuccess\t-\tWEB\t-",
                                                      "logout\tsuccess\t-\tWEB\t-"}));
    EXPECT_EQ(g.value("SELECT CONCAT(last_login_from, '|', last_login_type, '|', last_activity > 0) FROM kr_users "
                      "WHERE id=" + id),
              "127.0.0.1|s|1");
}

// A message of the day is the web panel's text, never terminal control:
// its line breaks stay, escapes (clipboard write, title, clear screen) and
// other control characters show as '?', and UTF-8 letters stay readable.
TEST_F(interactive_login, message_of_the_day_is_shown_as_text)
{
    g.setting("default_lang", "C.UTF-8");
    g.sql("INSERT INTO kr_preferences (user_id, name, value) VALUES (" + std::to_string(user_id) + ", 'lang', 'C.UTF-8')");
    g.sql("REPLACE INTO kr_settings (name, value) VALUES ('motd', CONCAT('Line one', CHAR(13), CHAR(10), "
          "'Line two', CHAR(27), ']52;c;SGk=', CHAR(7), CHAR(27), '[2J', CHAR(10), "
          "'Line three ', CHAR(27), ']0;owned', CHAR(7), CHAR(13), 'Gr', "
          "CHAR(195, 188, 195, 159, 194, 155 USING utf8mb4), '2J'))");
    rig::tmux_screen screen(ssh_command());
    ASSERT_TRUE(screen.wait_for("Press any key to continue...")) << screen.capture();
    std::string shown = screen.capture();
    for (const char *row : {"\nLine one\n", "\nLine two?]52;c;SGk=??[2J\n", "\nLine three ?]0;owned?\n",
                            "\nGr\xc3\xbc\xc3\x9f?2J\n"})
        EXPECT_NE(shown.find(row), std::string::npos) << row << "\n--- screen:\n" << shown;
}

struct token_case {
    const char *name;
    long long age;  // seconds; negative: stamped in the future
    int id_offset;  // 0: the user's own id
};

TEST_F(interactive_login, a_token_that_is_old_from_the_future_or_another_users_leads_to_the_second_factor)
{
    g.sql("UPDATE kr_users SET esc=SHA1('unused') WHERE id=" + std::to_string(user_id));
    const token_case cases[] = {{"old", 40, 0}, {"from the future", -3600, 0}, {"another user's", 0, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g.sql("DELETE FROM kr_authlogs");
        std::string token = std::to_string(user_id + c.id_offset) + "#" + std::to_string(time(nullptr) - c.age);
        g.sql("UPDATE kr_users SET ews='" + g.encrypt(token) + "' WHERE id=" + std::to_string(user_id));
        {
            rig::tmux_screen screen(ssh_command());
            ASSERT_TRUE(screen.wait_for("Enter security code")) << screen.capture();
            EXPECT_EQ(audit_rows(), std::vector<std::string>{"login\tincomplete\t-\tSystem\t-"});
        }
        // The hang-up writes the abandoned login's row: the next case
        // starts once that login has ended.
        ASSERT_TRUE(account_logins_ended()) << "the login's shell is still running";
    }
}

TEST_F(interactive_login, the_watchdog_ends_an_idle_login_with_its_row)
{
    g.setting("shell_activity_timeout", "2");
    rig::tmux_screen screen(ssh_command());
    EXPECT_EQ(screen.wait_exit(), 0) << screen.capture();
    EXPECT_NE(screen.capture().find("Session timed out due to inactivity"), std::string::npos) << screen.capture();

    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1], "login\tsuccess\t-\tWEB\texpiry");
    EXPECT_EQ(rows[2], "logout\ttimeout\tSession timed out due to inactivity\tWEB\t-");
    EXPECT_NE(g.log(account).find("Session timed out due to inactivity: 2 seconds"), std::string::npos);
    // no logout of its own: the watchdog ended the process
    EXPECT_EQ(g.value("SELECT status FROM kr_gwactivity_logs"), "SUCCESS: login");
}

TEST_F(interactive_login, the_watchdog_ends_the_login_when_the_web_session_ends)
{
    g.setting("web_logout_shell", "Y");
    g.sql("UPDATE kr_users SET wse=UNIX_TIMESTAMP() + 3600 WHERE id=" + std::to_string(user_id));
    rig::tmux_screen screen(ssh_command());
    ASSERT_TRUE(screen.wait_for(menu_footer)) << screen.capture();
    g.sql("UPDATE kr_users SET wse=NULL WHERE id=" + std::to_string(user_id));
    EXPECT_EQ(screen.wait_exit(), 0) << screen.capture();
    EXPECT_NE(screen.capture().find("Web logout shell"), std::string::npos) << screen.capture();
    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2], "logout\tweb_logout\tWeb logout shell\tWEB\t-");
}

// The minimal site as the operator loads it, with its SET lines edited and
// the security code set the way its comment tells: the login asks the
// code, reaches the menu, and the server opens by its address row.
TEST(minimal_site, loads_and_a_first_login_reaches_the_server_by_its_address)
{
    rig::gateway g;
    ASSERT_TRUE(g.ok());
    ASSERT_TRUE(rig::targets_available()) << "scripts/rig/targets start first";
    const std::string account = g.account(7);
    const std::string file = std::string(KRSH_SOURCE_DIR) + "/sql/minimal-site.sql";
    std::string site = rig::read_all(file);
    ASSERT_FALSE(site.empty()) << file;
    site = rig::replace_all(site, "__PREFIX__", "kr_");
    const std::pair<std::string, std::string> edits[] = {
        {"SET @user = 'alice';", "SET @user = '" + account + "';"},
        {"SET @address = '192.0.2.10';", "SET @address = '127.0.0.1';"},
        {"SET @ssh_port = 22;", "SET @ssh_port = " + rig::target("TARGET_ALL_PORT") + ";"},
        {"SET @ssh_user = 'root';", "SET @ssh_user = '" + rig::target("TARGET_USER") + "';"},
    };
    for (const auto &[from, to] : edits) {
        ASSERT_NE(site.find(from), std::string::npos) << from;
        site = rig::replace_all(site, from, to);
    }
    // a database with no site yet
    g.sql("DELETE FROM kr_users; DELETE FROM kr_usergroups; DELETE FROM kr_acl_functions;");
    g.sql(site);

    // the security code, with the commands of the file's comment
    std::string recipe;
    size_t at = site.find("--   keys=");
    ASSERT_NE(at, std::string::npos);
    for (size_t end; (end = site.find('\n', at)) != std::string::npos && site.compare(at, 5, "--   ") == 0;
         at = end + 1)
        recipe += site.substr(at + 5, end - at - 5) + "\n";
    recipe = rig::replace_all(recipe, "/usr/local/etc/korvessa/kr.keys", rig::dir() + "/etc/kr.keys");
    recipe = rig::replace_all(recipe, "THE-CODE", "4711");
    recipe = rig::replace_all(recipe, "'alice'", "'" + account + "'");
    recipe = rig::replace_all(recipe, "mariadb krsh",
                              "mariadb --no-defaults -uroot -S " + shell_quote(rig::get("MYSQL_SOCK")) + " " +
                                  shell_quote(g.db_name()));
    std::string out;
    ASSERT_EQ(rig::run("bash -euo pipefail -c " + shell_quote(recipe), &out, true), 0) << recipe << out;
    ASSERT_EQ(g.value("SELECT LEFT(esc, 3) FROM kr_users WHERE username='" + account + "'"), "$6$");

    rig::tmux_screen screen("ssh " + g.client_options() + " -tt -p " + std::to_string(g.port()) + " " + account +
                            "@127.0.0.1");
    ASSERT_TRUE(screen.wait_for("Enter security code")) << screen.capture();
    screen.keys({"-l", "4711"});
    screen.keys({"Enter"});
    ASSERT_TRUE(screen.wait_for("GROUPS [Normal / ]")) << screen.capture();
    screen.keys({"Enter"});
    ASSERT_TRUE(screen.wait_for("SERVERS [Servers] (group)")) << screen.capture();
    screen.keys({"Enter"});
    ASSERT_TRUE(screen.wait_for(rig::target("TARGET_USER_PROMPT"))) << screen.capture();
    screen.keys({"-l", "exit"});
    screen.keys({"Enter"});
    ASSERT_TRUE(screen.wait_for("SERVERS [Servers] (group)")) << screen.capture();
    screen.keys({"!"});
    EXPECT_EQ(screen.wait_exit(), 0) << screen.capture();
    EXPECT_EQ(g.value("SELECT COUNT(*) FROM kr_serveractivity_logs WHERE server_id=1"), "1");
}

}  // namespace
