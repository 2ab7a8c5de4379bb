// The menu's road to the servers and its account checks: a whole login
// through the gateway's sshd to a target and back, a session that fails, a
// suspended account, and names from the database that must not reach the
// terminal as commands.
#include "menu_support.h"
#include "support/stall_proxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using menutest::menu_items;
using menutest::menu_login;
using menutest::screen_lines;

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class menu_sessions : public menu_login {
protected:
    void SetUp() override
    {
        menu_login::SetUp();
        add_group(1, "Web", "Web front ends");
        add_server(1, "web-1", 1, "`description`='First web'");
    }
};

TEST_F(menu_sessions, login_group_server_remote_command_and_back_to_the_exit_key)
{
    char host[256] = "";
    gethostname(host, sizeof host);
    auto s = start_ssh();
    to_servers(*s);
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for(rig::target("TARGET_USER_PROMPT"))) << s->capture();
    s->keys({"-l", "echo \"at-$(hostname)-$((6*7))\""});
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for("at-" + std::string(host) + "-42")) << s->capture();
    s->keys({"-l", "exit"});
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for("SERVERS [Web] (group) [Normal / ]")) << s->capture();
    EXPECT_EQ(menu_items(s->capture()).front().substr(0, 6), "*web-1");
    s->keys({"!"});
    EXPECT_EQ(s->wait_exit(), 0) << s->capture();

    EXPECT_EQ(g.value("SELECT CONCAT(user_id, '|', status, '|', idle_time) FROM kr_gwactivity_logs"),
              id() + "|SUCCESS: done|0");
    EXPECT_EQ(g.value("SELECT COUNT(*) FROM kr_gwactivity_logs WHERE remote_time >= 0"), "1");
    EXPECT_EQ(g.rows("SELECT CONCAT(user_id, '|', server_id, '|', type, '|', status) FROM kr_serveractivity_logs"),
              (std::vector<std::string>{id() + "|1|SHELL|SUCCESS: done"}));
    EXPECT_EQ(g.rows("SELECT CONCAT(type, '|', status) FROM kr_authlogs ORDER BY id"),
              (std::vector<std::string>{"login|incomplete", "login|success", "logout|success"}));
    // the host key was trusted on first use
    EXPECT_EQ(g.value("SELECT fingerprint FROM kr_servers WHERE id=1"), rig::target("TARGET_HOSTKEY_SHA1"));
    EXPECT_EQ(g.value("SELECT last_activity > 0 FROM kr_users WHERE id=" + id()), "1");
}

TEST_F(menu_sessions, a_failed_session_names_the_server_and_port_and_waits_for_a_key)
{
    std::string port;
    rig::run("python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); print(s.getsockname()[1])'",
             &port);
    port = port.substr(0, port.find('\n'));
    g.sql("UPDATE kr_servers SET ssh_port=" + port + " WHERE id=1");
    auto s = start_direct(100, 30, "C");
    to_servers(*s);
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for("Server: web-1, port: " + port)) << s->capture();
    ASSERT_TRUE(s->wait_for("Press any key to continue...")) << s->capture();
    s->keys({"x"});
    ASSERT_TRUE(menutest::wait_gone(*s, "Server: web-1")) << s->capture();
    ASSERT_TRUE(s->wait_for("SERVERS [Web] (group) [Normal / ]")) << s->capture();
    s->keys({"!"});
    EXPECT_EQ(s->wait_exit(), 0) << s->capture();
    EXPECT_EQ(g.value("SELECT status FROM kr_gwactivity_logs"), "SUCCESS: done");
}

// A gateway key that the shell cannot read (ssh-keygen leaves it root:root
// 0600) is no reason to refuse the login: it is named in krsh.log and not
// offered, and a server with a stored password is reached as before.
TEST_F(menu_sessions, an_unreadable_gateway_key_is_logged_and_stored_passwords_still_work)
{
    if (!rig::mount_namespaces())
        GTEST_SKIP() << "no mount namespaces here";
    g.sql("UPDATE kr_servers SET password='" + g.encrypt(rig::target("TARGET_USER_PW")) + "' WHERE id=1");
    rig::temp_dir tmp;
    const std::string key = rig::dir() + "/etc/id_key";
    rig::run("rm -f " + rig::shell_quote(g.home(account) + "/krsh.log"));
    // the key as ssh-keygen leaves it, in its place for this login alone
    const std::string copy = rig::shell_quote(tmp.file("k"));
    auto s = start_direct(100, 30, "C",
                          "cp " + rig::shell_quote(key) + " " + copy + " && chown root:root " + copy + " && chmod 600 " +
                              copy + " && mount --bind " + copy + " " + rig::shell_quote(key));
    to_servers(*s);
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for(rig::target("TARGET_USER_PROMPT"))) << s->capture() << g.log(account);
    s->keys({"-l", "exit"});
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for("SERVERS [Web] (group) [Normal / ]")) << s->capture();
    s->keys({"!"});
    EXPECT_EQ(s->wait_exit(), 0) << s->capture();
    EXPECT_EQ(g.rows("SELECT status FROM kr_serveractivity_logs"), (std::vector<std::string>{"SUCCESS: done"}));

    const std::string log = g.log(account);
    EXPECT_NE(log.find(key + ": Permission denied (it must be root:krsh, mode 0640): the gateway's key is not offered "
                             "to servers\n"),
              std::string::npos)
        << log;
    // krt_user takes the gateway's key: it was not offered
    EXPECT_NE(log.find("Authentication by SSH key file failed (web-1, " + rig::target("TARGET_USER") + ")"),
              std::string::npos)
        << log;
}

// A database that stalls for longer than a connect may take (stopped, or
// a black hole on the way) as a session ends, and again as the login
// ends, loses no row: each end tells the user that the gateway waits for
// its database and writes its rows once it answers. The stall is a relay
// in front of the rig's database that this login alone uses.
TEST_F(menu_sessions, a_database_stall_as_a_session_or_the_login_ends_loses_no_row)
{
    if (!rig::mount_namespaces())
        GTEST_SKIP() << "no mount namespaces here";
    g.setting("log_ssh", "2");
    g.setting("encrypt_logs", "0");
    rig::stall_proxy proxy(std::stoi(rig::get("MYSQL_PORT")));
    rig::temp_dir tmp;
    const std::string conf = rig::dir() + "/etc/kr.conf";
    const std::string copy = tmp.file("kr.conf");
    ASSERT_EQ(rig::run("sed -e 's/^db_host .*/db_host 127.0.0.1/' -e 's/^db_port .*/db_port " +
                       std::to_string(proxy.port()) + "/' " + rig::shell_quote(conf) + " >" + rig::shell_quote(copy) +
                       " && chown root:krsh " + rig::shell_quote(copy) + " && chmod 640 " + rig::shell_quote(copy)),
              0);
    rig::run("rm -f " + rig::shell_quote(g.home(account) + "/krsh.log"));
    auto s = start_direct(100, 30, "C", "mount --bind " + rig::shell_quote(copy) + " " + rig::shell_quote(conf));
    to_servers(*s);
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for(rig::target("TARGET_USER_PROMPT"))) << s->capture() << g.log(account);

    const std::string failed = "Failed to connect to database";
    struct end_case {
        const char *what;
        std::vector<std::vector<std::string>> keys;
    };
    const end_case ends[] = {
        {"the session", {{"-l", "exit"}, {"Enter"}}},
        {"the login", {{"!"}}},
    };
    for (const end_case &e : ends) {
        SCOPED_TRACE(e.what);
        if (e.keys.front().front() == "!") {
            ASSERT_TRUE(s->wait_for("SERVERS [Web] (group) [Normal / ]")) << s->capture() << g.log(account);
        }
        s->wipe();
        const size_t before = occurrences(g.log(account), failed);
        proxy.stall(true);
        for (const auto &k : e.keys)
            s->keys(k);
        ASSERT_TRUE(s->wait_for("The gateway is waiting for its database...")) << s->capture() << g.log(account);
        // longer than a connect may wait
        bool failed_once = false;
        for (int i = 0; i < 600 && !failed_once; ++i) {
            failed_once = occurrences(g.log(account), failed) > before;
            if (!failed_once)
                usleep(100000);
        }
        proxy.stall(false);
        ASSERT_TRUE(failed_once) << g.log(account);
    }
    EXPECT_EQ(s->wait_exit(), 0) << s->capture() << g.log(account);

    EXPECT_EQ(g.rows("SELECT status FROM kr_serveractivity_logs"), (std::vector<std::string>{"SUCCESS: done"}));
    EXPECT_EQ(g.rows("SELECT CONCAT(type, '|', status) FROM kr_sshlogs ORDER BY id"),
              (std::vector<std::string>{"input|end", "full|end"}));
    EXPECT_EQ(g.value("SELECT status FROM kr_gwactivity_logs"), "SUCCESS: done");
    EXPECT_EQ(g.rows("SELECT CONCAT(type, '|', status) FROM kr_authlogs ORDER BY id"),
              (std::vector<std::string>{"login|incomplete", "login|success", "logout|success"}));
}

TEST_F(menu_sessions, a_suspended_account_is_refused_mid_menu)
{
    struct suspend_case {
        const char *what;
        std::vector<std::string> keys;
    };
    const std::vector<suspend_case> cases = {
        // Enter reads the account's status again
        {"enter", {"Enter"}},
        // and so does the start of every visit
        {"next visit", {"*"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        user_columns("`status`=1");
        hand_over();
        auto s = start_direct(100, 30, "C");
        ASSERT_TRUE(s->wait_for("GROUPS [Normal / ]")) << s->capture();
        user_columns("`status`=0");
        s->keys(c.keys);
        EXPECT_TRUE(s->wait_for("Account suspended. Contact administrator. [E3]")) << s->capture();
        EXPECT_NE(s->wait_exit(), -1) << s->capture();
        // no logout: the login row keeps its status
        EXPECT_EQ(g.value("SELECT status FROM kr_gwactivity_logs ORDER BY id DESC LIMIT 1"), "SUCCESS: login");
    }
}

TEST_F(menu_sessions, stored_names_are_drawn_without_their_control_characters_and_cut_to_the_screen)
{
    g.grant({"view"});
    // an escape that would clear the screen, and a label far wider than it
    g.sql("UPDATE kr_servergroups SET name=CONCAT('We', CHAR(27), '[2J', CHAR(7)) WHERE id=1");
    add_server(2, "d\xc3\xa9lta-\xc3\xbc", 1, "`description`='" + std::string(200, 'D') + "'");
    add_server(3, "zeta", 1, "`description`=CONCAT('tab', CHAR(9), 'and', CHAR(10), 'line')");
    auto s = start_direct(80, 24, "C.UTF-8");
    ASSERT_TRUE(s->wait_for("GROUPS [Normal / ]")) << s->capture();
    EXPECT_EQ(menu_items(s->capture()).front(), "*We?[2J?     Web front ends");
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for("SERVERS [We?[2J?] (group) [Normal / ]")) << s->capture();
    auto items = menu_items(s->capture());
    ASSERT_EQ(items.size(), 3u) << s->capture();
    EXPECT_EQ(items[0].substr(0, 10), "*d\xc3\xa9lta-\xc3\xbc");
    EXPECT_NE(items[0].find("DDDD"), std::string::npos);
    for (const auto &l : screen_lines(s->capture()))
        EXPECT_LE(l.size(), 80u + 4) << l;  // two characters above take two bytes each
    EXPECT_NE(items[2].find("tab and?line"), std::string::npos) << s->capture();

    // the details of such a server are drawn the same way
    s->keys({"Up", "Tab"});
    ASSERT_TRUE(s->wait_for("Press any key to continue...")) << s->capture();
    EXPECT_NE(s->capture().find(" Group                    : We?[2J?"), std::string::npos) << s->capture();
    s->keys({"x"});
    ASSERT_TRUE(menutest::wait_gone(*s, "Server details")) << s->capture();
    s->keys({"!"});
    EXPECT_EQ(s->wait_exit(), 0) << s->capture();
}

}  // namespace
