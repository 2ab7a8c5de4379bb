// The internal commands and the command guard inside a real interactive
// login: the gateway answers krinfo and krlist itself, and a refused line
// never runs on the server.
#include "session_support.h"

#include "db/preferences.h"

#include <sys/stat.h>

namespace {

std::string b64(const std::string &text)
{
    char out[256];
    size_t len = 0;
    base64_encode(reinterpret_cast<const unsigned char *>(text.data()), text.size(), out, sizeof out, &len);
    return std::string(out, len);
}

class InternalRelay : public st::engine_fixture {
protected:
    void SetUp() override
    {
        st::engine_fixture::SetUp();
        if (IsSkipped())
            return;
        server = st::make_server(81, "relay-box", rig::target_int("TARGET_PK_PORT"), rig::target("TARGET_USER"));
        add_server_row(*server);
        db->exec(db->p("INSERT INTO `__PREFIX__servergroups` (`id`, `name`) VALUES (1,'lab'),(9,'closed');"
                       "INSERT INTO `__PREFIX__usergroup_servergroup_acls` (`usergroup_id`,`servergroup_id`) "
                       "VALUES (2,1);"
                       "UPDATE `__PREFIX__servers` SET `servergroup_id`=1, `rackid`='rack-42';"
                       "INSERT INTO `__PREFIX__servers` (`id`, `name`, `servergroup_id`, `ssh_user`, `ssh_port`) "
                       "VALUES (82,'other-db',1,'dbadmin',2200),(83,'closed-db',9,'x',22);"
                       "INSERT INTO `__PREFIX__ips` (`server_id`, `ip`, `main`) VALUES (82,'10.2.0.82',1),"
                       "(83,'10.2.0.83',1);"
                       "INSERT INTO `__PREFIX__commands` (`id`, `name`, `regex`) VALUES (1,'no reboot','" +
                       b64("reboot") + "');"
                       "INSERT INTO `__PREFIX__commandgroup_commands` (`commandgroup_id`, `command_id`) "
                       "VALUES (3,1);"));
        settings.internal_cmds = 1;
        settings.cmd_guard = 1;
        settings.cmd_ctrl = 1;
        user.commandgroup_id = 3;
        user.command_guard_type = 'D';
    }

    int run_login(const std::function<void(st::pty_child &)> &script)
    {
        child = std::make_unique<st::pty_child>();
        child->start(
            [&] {
                // what the login has set up before the menu starts a session
                site_settings = settings;
                current_user = user;
                std::memset(&acl_flags, 'Y', sizeof acl_flags);
                preferences_defaults(user_preferences);
                return run_server_session("xterm", login.c_str(), user, 21, prefs, settings, *server, nullptr, 'S',
                                          nullptr, "", keys, 0);
            },
            tmp.file("krsh.log"));
        script(*child);
        return child->wait_exit(90);
    }

    std::unique_ptr<server_record> server;
};

TEST_F(InternalRelay, GatewayAnswersAndGuardRefuses)
{
    const std::string prompt = rig::target("TARGET_USER_PROMPT");
    int rc = run_login([&](st::pty_child &p) {
        ASSERT_TRUE(p.wait_for(prompt)) << p.output();

        p.send("krlist db\r");
        ASSERT_TRUE(p.wait_for("\r\n other-db\r\n")) << p.output();
        ASSERT_TRUE(p.wait_for(prompt)) << p.output();

        p.send("krinfo other-db\r");
        ASSERT_TRUE(p.wait_for("Server details:-")) << p.output();
        ASSERT_TRUE(p.wait_for(" Name                     :\033[0m other-db\r\n")) << p.output();
        ASSERT_TRUE(p.wait_for(" SSH port                 :\033[0m 2200\r\n")) << p.output();
        ASSERT_TRUE(p.wait_for(prompt)) << p.output();

        p.send("krinfo\r");
        ASSERT_TRUE(p.wait_for(" Name                     :\033[0m relay-box\r\n")) << p.output();
        ASSERT_TRUE(p.wait_for(" Rack ID                  :\033[0m rack-42\r\n")) << p.output();
        ASSERT_TRUE(p.wait_for(prompt)) << p.output();

        p.send("krinfo closed-db\r");
        ASSERT_TRUE(p.wait_for("Could not locate server with name")) << p.output();
        ASSERT_TRUE(p.wait_for(prompt)) << p.output();

        p.send("echo will-reboot-$((40+2))\r");
        ASSERT_TRUE(p.wait_for("Sorry, this command is not allowed!")) << p.output();
        ASSERT_TRUE(p.wait_for(prompt)) << p.output();

        p.send("rm -rf /nonexistent-dir; echo removed-$((1+1))\r");
        ASSERT_TRUE(p.wait_for("Sorry, this command is dangerous!")) << p.output();
        ASSERT_TRUE(p.wait_for(prompt)) << p.output();

        // a pasted line and the start of the next in one piece: the rest is
        // still checked when its own Enter comes
        p.send("echo first-$((2+3))\recho will-rebo");
        ASSERT_TRUE(p.wait_for("first-5")) << p.output();
        p.send("ot-$((50+1))\r");
        ASSERT_TRUE(p.wait_for("not allowed!")) << p.output();
        ASSERT_TRUE(p.wait_for(prompt)) << p.output();

        // a line longer than the gateway follows is refused (the remote
        // line editor wraps the refusal typed into its line)
        p.send("echo long-" + std::string(16400, 'x') + "-$((2+2))\r");
        ASSERT_TRUE(p.wait_for("too long!", 60)) << p.output().substr(p.output().size() - 300);
        ASSERT_TRUE(p.wait_for(prompt)) << p.output();

        p.send("echo passed-$((6*7))\r");
        ASSERT_TRUE(p.wait_for("passed-42")) << p.output();
        p.send("exit\r");
    });
    EXPECT_EQ(rc, 0) << shown();
    EXPECT_EQ(shown().find("x-4\r\n"), std::string::npos);
    // the commands the gateway answered or refused never ran remotely
    EXPECT_EQ(shown().find("will-reboot-42"), std::string::npos) << shown();
    EXPECT_EQ(shown().find("will-reboot-51"), std::string::npos) << shown();
    EXPECT_EQ(shown().find("command not found"), std::string::npos) << shown();
    EXPECT_EQ(shown().find("removed-2"), std::string::npos) << shown();
    EXPECT_EQ(row_status(), "SUCCESS: done");
}

// The time the gateway spends on an internal command is not the server's
// silence: a copy whose destination asks a user name or a password that
// comes long after the time-out keeps the login, also when it copies
// nothing, so that no byte of the copy comes from the login's server.
TEST_F(InternalRelay, ALongInternalCommandIsNoSilence)
{
    struct late_case {
        const char *name;
        bool late_user;          // the user name, else the password, comes late
        const char *password;    // empty: the target's
        const char *shown;       // the command's last word on the terminal
        const char *row;         // the copy's scplogs status
        bool copied;
    };
    const late_case cases[] = {
        {"a user name answered late, then the copy", true, "", "Transferred: ", "Completed", true},
        {"a password answered late and refused", false, "Wrong-pw-7", "FAILED: Auth failed", "FAILED: Auth failed",
         false},
    };
    settings.timeout = 4;
    chmod(tmp.path().c_str(), 0755);
    const std::string dst = tmp.file("dst");
    mkdir(dst.c_str(), 0777);
    chmod(dst.c_str(), 0777);
    db->exec(db->p("INSERT INTO `__PREFIX__servers` (`id`, `name`, `servergroup_id`, `ssh_user`, `ssh_port`, "
                   "`enable_ssh`, `use_dns`) VALUES (84, 'copy-dst', 1, '', " +
                   std::to_string(rig::target_int("TARGET_PKPW_PORT")) +
                   ", 'Y', 'N');"
                   "INSERT INTO `__PREFIX__ips` (`server_id`, `ip`, `main`) VALUES (84, '127.0.0.1', 1)"));
    const std::string prompt = rig::target("TARGET_USER_PROMPT");
    for (const late_case &c : cases) {
        SCOPED_TRACE(c.name);
        db->exec(db->p("DELETE FROM `__PREFIX__serveractivity_logs`; DELETE FROM `__PREFIX__scplogs`"));
        const std::string target = dst + "/copied-" + std::to_string(&c - cases);
        const std::string password = *c.password ? c.password : rig::target("TARGET_USER_PW");
        int rc = run_login([&](st::pty_child &p) {
            ASSERT_TRUE(p.wait_for(prompt)) << p.output();
            p.send("krcp /etc/hostname copy-dst:" + target + "\r");
            ASSERT_TRUE(p.wait_for("Username: ")) << p.output();
            if (c.late_user)
                p.pump(7000);
            p.send(rig::target("TARGET_USER") + "\r");
            ASSERT_TRUE(p.wait_for("Password: ")) << p.output();
            if (!c.late_user)
                p.pump(7000);
            p.send(password + "\r");
            ASSERT_TRUE(p.wait_for(c.shown)) << p.output();
            ASSERT_TRUE(p.wait_for(prompt)) << p.output();
            p.send("echo alive-$((3*4))\r");
            EXPECT_TRUE(p.wait_for("alive-12")) << p.output();
            p.send("exit\r");
        });
        EXPECT_EQ(rc, 0) << shown();
        EXPECT_EQ(shown().find("Timeout waiting for server response."), std::string::npos) << shown();
        EXPECT_EQ(row_status(), "SUCCESS: done");
        EXPECT_EQ(db->value(db->p("SELECT `status` FROM `__PREFIX__scplogs`")), c.row);
        if (c.copied)
            EXPECT_EQ(rig::read_all(target), rig::read_all("/etc/hostname"));
        else
            EXPECT_NE(access(target.c_str(), F_OK), 0) << target;
    }
}

// Keys that end, clear or edit the remote line in other ways than Enter
// and typed text: the mirror follows the remote shell, so none of them lets
// a refused command through. `prelude` runs first and its prompt is waited
// for; each step is one read, and the next is sent once the shell has
// echoed `echo`.
TEST_F(InternalRelay, EditingKeysDoNotSlipPastTheGuard)
{
    struct read_step {
        std::string keys;
        std::string echo;
    };
    struct keys_case {
        const char *name;
        const char *prelude;
        std::vector<read_step> steps;
        const char *ran;  // what the command prints when it runs
    };
    const keys_case cases[] = {
        {"Ctrl-U before the line", "", {{"\x15" "echo will-reboot-$((60+1))\r", ""}}, "will-reboot-61"},
        {"Ctrl-J ends the line", "", {{"echo will-reboot-$((70+2))\n", ""}}, "will-reboot-72"},
        {"Alt key before typed text", "", {{"echo will-\x1b" "freboot-$((80+3))\r", ""}}, "will-reboot-83"},
        {"Ctrl-H erases like Backspace", "", {{"echo will-reboox\x08t-$((20+6))\r", ""}}, "will-reboot-26"},
        {"Backspace after Enter", "", {{"echo will-reboot-$((90+4))\r\x7f", ""}}, "will-reboot-94"},
        {"Ctrl-C after Enter", "", {{"echo will-reboot-$((10+5))\r\x03", ""}}, "will-reboot-15"},
        {"a backslash at the line end continues it", "",
         {{"echo will-re\\\r", "> "}, {"boot-$((30+7))\r", ""}}, "will-reboot-37"},
        {"a backslash continues it in one read", "", {{"echo will-re\\\rboot-$((30+8))\r", ""}}, "will-reboot-38"},
        {"Ctrl-O runs the line", "", {{"echo will-reboot-$((40+8))\x0f", ""}}, "will-reboot-48"},
        // emacs mode takes Alt-Enter as a switch to vi mode: the line goes on
        {"Alt-Enter keeps the line in emacs mode", "", {{"echo will-re\x1b\r", "will-re"}, {"boot-$((50+1))\r", ""}},
         "will-reboot-51"},
        {"Alt-Enter runs the line in vi mode", "set -o vi\r", {{"echo will-reboot-$((50+2))\x1b\r", ""}},
         "will-reboot-52"},
        {"ESC O Enter runs the line in vi mode", "set -o vi\r", {{"echo will-reboot-$((50+3))\x1bO\r", ""}},
         "will-reboot-53"},
    };
    const std::string prompt = rig::target("TARGET_USER_PROMPT");
    int rc = run_login([&](st::pty_child &p) {
        ASSERT_TRUE(p.wait_for(prompt)) << p.output();
        for (const keys_case &c : cases) {
            SCOPED_TRACE(c.name);
            if (*c.prelude) {
                p.send(c.prelude);
                ASSERT_TRUE(p.wait_for(prompt)) << p.output();
            }
            for (const read_step &step : c.steps) {
                p.send(step.keys);
                if (!step.echo.empty()) {
                    ASSERT_TRUE(p.wait_for(step.echo)) << p.output();
                }
            }
            ASSERT_TRUE(p.wait_for("Sorry, this command is not allowed!")) << p.output();
            ASSERT_TRUE(p.wait_for(prompt)) << p.output();
        }
        p.send("echo passed-$((6*7))\r");
        ASSERT_TRUE(p.wait_for("passed-42")) << p.output();
        p.send("exit\r");
    });
    EXPECT_EQ(rc, 0) << shown();
    for (const keys_case &c : cases)
        EXPECT_EQ(shown().find(c.ran), std::string::npos) << c.name << "\n" << shown();
}

// An allow-list judges completed lines only: the start of the next line in
// the same chunk, or an empty line after a command, refuses nothing.
TEST_F(InternalRelay, AllowListJudgesCompletedLines)
{
    db->exec(db->p("INSERT INTO `__PREFIX__commands` (`id`, `name`, `regex`) VALUES (2,'echo','" + b64("^echo ") +
                   "');INSERT INTO `__PREFIX__commandgroup_commands` (`commandgroup_id`, `command_id`) VALUES (4,2)"));
    user.commandgroup_id = 4;
    user.command_guard_type = 'A';
    const std::string prompt = rig::target("TARGET_USER_PROMPT");
    int rc = run_login([&](st::pty_child &p) {
        ASSERT_TRUE(p.wait_for(prompt)) << p.output();
        p.send("echo one-$((1+1))\rec");
        ASSERT_TRUE(p.wait_for("one-2")) << p.output();
        p.send("ho two-$((2+2))\r");
        ASSERT_TRUE(p.wait_for("two-4")) << p.output();
        ASSERT_TRUE(p.wait_for(prompt)) << p.output();
        p.send("echo three-$((1+2))\r\r");
        ASSERT_TRUE(p.wait_for("three-3")) << p.output();
        ASSERT_TRUE(p.wait_for(prompt)) << p.output();
        p.send("id -un\r");
        ASSERT_TRUE(p.wait_for("Sorry, this command is not allowed!")) << p.output();
        ASSERT_TRUE(p.wait_for(prompt)) << p.output();
        p.send("krexit\r");
    });
    EXPECT_EQ(rc, 0) << shown();
    EXPECT_EQ(shown().find("\r\n" + rig::target("TARGET_USER") + "\r\n"), std::string::npos) << shown();
}

}  // namespace
