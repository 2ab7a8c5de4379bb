// A login through the gateway's sshd that does not end by the exit key
// still ends on record: the keys that a terminal turns into signals never
// end the shell, a dropped connection or a termination request closes the
// session, its recording and the login's rows before the process goes, and
// a wait for a server that never answers can always be left with Ctrl-C.
#include "menu_support.h"
#include "session/session_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using menutest::menu_login;

const std::string server_menu = "SERVERS [Web] (group) [Normal / ]";

// Polls until `done` holds; a bound on a hang, not a speed requirement.
bool eventually(const std::function<bool()> &done, int limit_seconds = 60)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    do {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

class login_end : public menu_login {
protected:
    void SetUp() override
    {
        menu_login::SetUp();
        add_group(1, "Web", "Web front ends");
        add_server(1, "web-1", 1);
    }

    // The account's shells that are still running.
    std::vector<pid_t> shells() const
    {
        std::vector<pid_t> found;
        uid_t uid = g.uid(account);
        for (const auto &p : rig::processes())
            if (p.uid == uid && p.comm == "krsh")
                found.push_back(p.pid);
        return found;
    }

    // The ssh client of this test's login.
    pid_t client() const
    {
        for (const auto &p : rig::processes())
            if (p.comm == "ssh" && p.cmdline.find(" " + account + "@127.0.0.1") != std::string::npos)
                return p.pid;
        return -1;
    }

    std::string login_status() const
    {
        return g.value("SELECT status FROM kr_gwactivity_logs ORDER BY id DESC LIMIT 1");
    }
    std::vector<std::string> auth_rows() const
    {
        return g.rows("SELECT CONCAT(type, '|', status) FROM kr_authlogs ORDER BY id");
    }
};

// The highest numbered "krline-N" on the screen, "" when there is none.
std::string last_line_shown(const std::string &screen)
{
    std::regex line("krline-(\\d+)");
    long best = -1;
    for (auto it = std::sregex_iterator(screen.begin(), screen.end(), line); it != std::sregex_iterator(); ++it)
        best = std::max(best, std::stol((*it)[1]));
    return best < 0 ? "" : "krline-" + std::to_string(best);
}

TEST_F(login_end, signal_keys_never_end_the_shell)
{
    g.grant({"allow_mexec"});
    add_list(1, "Mlist", "One web", {1});
    struct key_case {
        const char *what;
        std::vector<std::string> path;  // from the group menu
        std::string waiting;            // what shows that the key is read there
        std::string key;
        std::vector<std::vector<std::string>> leave;  // back to the menu
        std::string menu_line;
    };
    const std::vector<key_case> cases = {
        {"Ctrl-\\ in the menu", {}, "GROUPS [Normal / ]", "C-\\", {}, "GROUPS [Normal / ]"},
        {"Ctrl-Z in the menu", {}, "GROUPS [Normal / ]", "C-z", {}, "GROUPS [Normal / ]"},
        {"Ctrl-\\ at the parallel prompt", {"F7", "Enter"}, "[list:Mlist]#", "C-\\", {{"-l", "exit"}, {"Enter"}},
         "MEXEC [Normal / ]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        hand_over();
        auto s = start_ssh();
        ASSERT_TRUE(s->wait_for("GROUPS [Normal / ]")) << s->capture();
        for (const auto &k : c.path)
            s->keys({k});
        ASSERT_TRUE(s->wait_for(c.waiting)) << s->capture();
        s->keys({c.key});
        for (const auto &k : c.leave)
            s->keys(k);
        ASSERT_TRUE(s->wait_for(c.menu_line)) << s->capture();
        s->keys({"!"});
        EXPECT_EQ(s->wait_exit(), 0) << s->capture();
        EXPECT_EQ(login_status(), "SUCCESS: done");
        EXPECT_EQ(auth_rows().back(), "logout|success");
    }
}

// Where the login is when it ends, and how: the ssh client killed (sshd
// hangs up the terminal) or a termination request sent to the shell.
TEST_F(login_end, a_dropped_connection_or_a_termination_request_ends_on_record)
{
    g.setting("log_ssh", "2");
    g.setting("encrypt_logs", "0");
    g.setting("timeout", "0");
    // a switch whose prompt never comes: the dialogue waits without end
    add_server(2, "web-switch", 1, "`switch_sudo`='Y', `prompt1`='never-shown-prompt'");
    g.grant({"allow_mexec"});
    add_list(1, "Mlist", "One web", {1});
    enum class place { second_factor, menu, message_box, session, switch_wait, half_typed_line };
    struct end_case {
        const char *what;
        place where;
        bool drop_client;
        // else sent to the shell: by root, or by the account as sshd does
        // for the client's "signal" request
        int sig = SIGTERM;
        bool by_account = false;
    };
    const end_case cases[] = {
        // a login not completed yet ends as when its input ends
        {"client dropped at the second factor", place::second_factor, true},
        {"terminated at the second factor", place::second_factor, false},
        {"client dropped in the menu", place::menu, true},
        {"terminated in the menu", place::menu, false},
        // a window over the menu that waits for any key
        {"client dropped in a message box", place::message_box, true},
        {"terminated in a message box", place::message_box, false},
        {"client dropped mid-session", place::session, true},
        {"terminated mid-session", place::session, false},
        {"client dropped while the switch waits", place::switch_wait, true},
        {"terminated while the switch waits", place::switch_wait, false},
        // what was typed without Enter at the parallel prompt never runs
        {"client dropped at the parallel prompt", place::half_typed_line, true},
        {"terminated at the parallel prompt", place::half_typed_line, false},
        // every signal an SSH client can have sshd send that a process can
        // catch; those that are also faults only when sent from outside
        {"USR1 from the account mid-session", place::session, false, SIGUSR1, true},
        {"USR2 from the account in the menu", place::menu, false, SIGUSR2, true},
        {"ALRM from the account in a message box", place::message_box, false, SIGALRM, true},
        {"HUP from the account while the switch waits", place::switch_wait, false, SIGHUP, true},
        {"TERM from the account at the parallel prompt", place::half_typed_line, false, SIGTERM, true},
        {"SEGV from the account mid-session", place::session, false, SIGSEGV, true},
        {"ABRT from the account in the menu", place::menu, false, SIGABRT, true},
        {"FPE from the account in the menu", place::menu, false, SIGFPE, true},
        {"ILL from the account at the parallel prompt", place::half_typed_line, false, SIGILL, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g.sql("DELETE FROM kr_gwactivity_logs; DELETE FROM kr_authlogs; DELETE FROM kr_serveractivity_logs; "
              "DELETE FROM kr_sshlogs");
        if (c.where == place::second_factor)
            user_columns("`ews`=NULL, `esc`='" + rig::sha1_hex(rig::get("LOG_PASSPHRASE") + "Gw-code9") + "'");
        else
            hand_over();
        auto s = start_ssh();
        if (c.where == place::second_factor) {
            ASSERT_TRUE(s->wait_for("Enter security code:")) << s->capture();
        } else {
            to_servers(*s);
        }
        std::string last_line;
        if (c.where == place::session) {
            s->keys({"-l", "web-1"});
            s->keys({"Enter"});
            ASSERT_TRUE(s->wait_for(rig::target("TARGET_USER_PROMPT"))) << s->capture();
            s->keys({"-l", "i=0; while :; do i=$((i+1)); echo krline-$i; sleep 0.02; done"});
            s->keys({"Enter"});
            ASSERT_TRUE(s->wait_for("krline-40")) << s->capture();
            last_line = last_line_shown(s->capture());
        } else if (c.where == place::message_box) {
            s->keys({"["});
            ASSERT_TRUE(s->wait_for("ACL Prevents user from creating SSH Tunnel")) << s->capture();
        } else if (c.where == place::switch_wait) {
            s->keys({"-l", "web-s"});
            s->keys({"Enter"});
            ASSERT_TRUE(s->wait_for(rig::target("TARGET_USER_PROMPT"))) << s->capture();
        } else if (c.where == place::half_typed_line) {
            s->keys({"F7"});
            s->keys({"Enter"});
            ASSERT_TRUE(s->wait_for("[list:Mlist]#")) << s->capture();
            s->keys({"-l", "echo half-$((2+2))"});
            ASSERT_TRUE(s->wait_for("echo half-$((2+2))")) << s->capture();
        }
        std::vector<pid_t> shell = shells();
        ASSERT_EQ(shell.size(), 1u);
        if (c.drop_client) {
            pid_t ssh = client();
            ASSERT_GT(ssh, 0);
            kill(ssh, SIGKILL);
        } else if (c.by_account) {
            std::string out;
            ASSERT_EQ(rig::run("runuser -u " + account + " -- kill -s " + sigabbrev_np(c.sig) + " " +
                                   std::to_string(shell[0]),
                               &out, true),
                      0)
                << out;
        } else {
            kill(shell[0], c.sig);
        }

        if (c.where == place::second_factor) {
            const std::string refused = "FAIL: Two factor authentication not provided";
            EXPECT_TRUE(eventually([&] { return login_status() == refused; })) << login_status();
            EXPECT_TRUE(eventually([&] { return shells().empty(); }));
            EXPECT_EQ(auth_rows(), (std::vector<std::string>{"login|incomplete", "login|fail"}));
            continue;
        }
        EXPECT_TRUE(eventually([&] { return login_status() == "Disconnected"; })) << login_status();
        EXPECT_TRUE(eventually([&] { return shells().empty(); }));
        EXPECT_EQ(auth_rows(), (std::vector<std::string>{"login|incomplete", "login|success", "logout|disconnected"}));
        if (c.where == place::menu || c.where == place::message_box || c.where == place::half_typed_line) {
            EXPECT_EQ(g.value("SELECT COUNT(*) FROM kr_serveractivity_logs"), "0");
            continue;
        }
        EXPECT_EQ(g.rows("SELECT status FROM kr_serveractivity_logs"), (std::vector<std::string>{"SUCCESS: done"}));
        auto recordings = g.rows("SELECT CONCAT(type, '|', status, '|', file) FROM kr_sshlogs ORDER BY id");
        ASSERT_EQ(recordings.size(), 2u);
        for (const auto &r : recordings)
            EXPECT_NE(r.find("|end|"), std::string::npos) << r;
        if (c.where == place::session) {
            std::string full = recordings[1].substr(recordings[1].rfind('|') + 1);
            EXPECT_EQ(recordings[1].rfind("full|", 0), 0u) << recordings[1];
            EXPECT_NE(rig::read_all(full).find(last_line), std::string::npos) << last_line;
        }
    }
}

// With no time-out a server that never shows the awaited prompt, or a host
// node that never says anything, holds the session until the user presses
// Ctrl-C.
TEST_F(login_end, ctrl_c_leaves_a_wait_that_has_no_time_out)
{
    g.setting("timeout", "0");
    rig::temp_dir tmp;
    st::private_sshd silent({"ForceCommand=exec sleep 600"}, tmp.file("sshd.log"));
    add_server(2, "web-switch", 1, "`switch_sudo`='Y', `prompt1`='never-shown-prompt'");
    // a container on a host node whose shell never writes a byte; the
    // user must be allowed the node too
    add_group(2, "Nodes", "Host nodes");
    add_server(3, "silent-node", 2);
    g.sql("UPDATE kr_servers SET ssh_port=" + std::to_string(silent.port()) + " WHERE id=3");
    add_server(4, "web-ct", 1, "`enable_ssh`='H', `host_id`=3, `machineid`='101'");
    struct wait_case {
        const char *what;
        const char *typed;        // picks the server in the menu
        std::string shown_first;  // the session is waiting once this shows
        const char *connected;    // the server the session is recorded under
    };
    const wait_case cases[] = {
        {"switch prompt", "web-s", rig::target("TARGET_USER_PROMPT"), "2"},
        {"container entry", "web-c", "", "3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g.sql("DELETE FROM kr_serveractivity_logs");
        hand_over();
        auto s = start_ssh();
        to_servers(*s);
        s->keys({"-l", c.typed});
        s->keys({"Enter"});
        if (!c.shown_first.empty()) {
            ASSERT_TRUE(s->wait_for(c.shown_first)) << s->capture();
        }
        ASSERT_TRUE(eventually([&] { return g.value("SELECT status FROM kr_serveractivity_logs") == "SUCCESS"; }));
        s->keys({"C-c"});
        ASSERT_TRUE(s->wait_for(server_menu)) << s->capture();
        EXPECT_EQ(g.value("SELECT CONCAT(server_id, '|', status) FROM kr_serveractivity_logs"),
                  std::string(c.connected) + "|SUCCESS: done");
        s->keys({"!"});
        EXPECT_EQ(s->wait_exit(), 0) << s->capture();
        EXPECT_EQ(login_status(), "SUCCESS: done");
    }
}

}  // namespace
