// Switching to a privileged user after login (su, sudo, a device's enable)
// and entering a container through its host node, interactively and for a
// command; the switch password never lands in a recording or a history.
#include "session_support.h"

#include <cstdlib>

namespace {

using escalation = st::engine_fixture;

struct switch_case {
    const char *name;
    const char *account;   // targets.env key of the login account
    const char *login_pw;  // targets.env key of its password
    char switch_sudo;
    const char *switch_user;
    const char *switch_pw;  // targets.env key, "" none
    const char *prompt1;
    const char *prompt2;
    const char *prompt3;
    const char *typed;     // typed once the relay runs
    const char *expected;  // what that shows
    const char *secret;    // targets.env key of the password that must stay hidden
};

const switch_case switches[] = {
    {"su", "TARGET_USER", "TARGET_USER_PW", 'N', "krt_su", "TARGET_SU_PW", "krt_user$", "Password", "krt_su%",
     "id -un\r", "\rkrt_su\r\n", "TARGET_SU_PW"},
    {"sudo", "TARGET_SUDO_USER", "TARGET_SUDO_PW", 'Y', "", "", "krt_sudo$", "password for", "root@",
     "unset HISTFILE; id -un\r", "\rroot\r\n", "TARGET_SUDO_PW"},
    {"enable", "TARGET_ENABLE_USER", "TARGET_ENABLE_PW", 'E', "", "TARGET_ENABLE_SECRET", "Router>", "Password:",
     "Router#", "show privilege\r", "level is 15", "TARGET_ENABLE_SECRET"},
};

std::unique_ptr<server_record> switching_server(const switch_case &c, int id)
{
    auto s = st::make_server(id, std::string("esc-") + c.name, rig::target_int("TARGET_ALL_PORT"),
                             rig::target(c.account), rig::target(c.login_pw));
    s->switch_sudo = c.switch_sudo;
    set_field(s->switch_user, c.switch_user);
    if (c.switch_pw[0])
        set_field(s->switch_password, rig::target(c.switch_pw));
    set_field(s->prompt1, c.prompt1);
    set_field(s->prompt2, c.prompt2);
    set_field(s->prompt3, c.prompt3);
    return s;
}

std::string history_of(const std::string &account)
{
    return rig::read_all("/home/" + account + "/.bash_history");
}

// Interactive logins reach the privileged prompt; the password is in no
// recording and no shell history.
TEST_F(escalation, interactive_switch_reaches_the_privileged_user)
{
    settings.log_ssh = 2;
    for (const switch_case &c : switches) {
        SCOPED_TRACE(c.name);
        db->exec(db->p("DELETE FROM `__PREFIX__sshlogs`"));
        auto s = switching_server(c, 61);
        login = std::string("gw_esc_") + c.name;
        std::string secret = rig::target(c.secret);
        int rc = run(*s, nullptr, "", 0, [&](st::pty_child &p) {
            ASSERT_TRUE(p.wait_for(c.prompt3, 40)) << p.output();
            p.send(c.typed);
            EXPECT_TRUE(p.wait_for(c.expected, 20)) << p.output();
            p.send("exit\r");
        });
        EXPECT_EQ(rc, 0) << shown();
        EXPECT_EQ(shown().find(secret), std::string::npos) << "echoed";

        auto files = db->rows(db->p("SELECT `file` FROM `__PREFIX__sshlogs` ORDER BY `id`"));
        ASSERT_EQ(files.size(), 2u);
        for (const auto &f : files) {
            std::string text = rig::read_all(f);
            EXPECT_FALSE(text.empty()) << f;
            EXPECT_EQ(text.find(secret), std::string::npos) << "password in " << f;
        }
        EXPECT_NE(rig::read_all(files[1]).find(c.expected), std::string::npos) << "full recording";
        for (const char *account : {"krt_user", "krt_su", "krt_sudo"})
            EXPECT_EQ(history_of(account).find(secret), std::string::npos) << account;
        EXPECT_EQ(rig::read_all("/root/.bash_history").find(secret), std::string::npos);
    }
}

// What the user types while the switch is still under way is kept and
// reaches the privileged shell once the session is the user's (a device
// that keeps typed-ahead input; su and sudo discard it themselves).
TEST_F(escalation, keys_typed_during_the_switch_reach_the_privileged_shell)
{
    const switch_case &c = switches[2];
    auto s = switching_server(c, 65);
    int rc = run(*s, nullptr, "", 0, [&](st::pty_child &p) {
        ASSERT_TRUE(p.wait_for(c.prompt1, 40)) << p.output();
        p.send(c.typed);
        EXPECT_TRUE(p.wait_for(c.expected, 40)) << p.output();
        p.send("exit\r");
    });
    EXPECT_EQ(rc, 0) << shown();
}

// Same sessions with a login message that shows the password prompt's text
// before the first prompt: it must not make the gateway type a password.
TEST_F(escalation, a_login_message_with_the_password_prompt_gets_no_password)
{
    setenv("KRT_BANNER", "Password: Please mind the password for the switch", 1);
    set_field(settings.env_vars, "KRT_BANNER");
    for (const switch_case &c : {switches[0], switches[1]}) {
        SCOPED_TRACE(c.name);
        auto s = switching_server(c, 62);
        std::string secret = rig::target(c.secret);
        std::string login_history_before = history_of(rig::target(c.account));
        int rc = run(*s, nullptr, "", 0, [&](st::pty_child &p) {
            ASSERT_TRUE(p.wait_for("Please mind", 30)) << p.output();
            ASSERT_TRUE(p.wait_for(c.prompt3, 40)) << p.output();
            p.send(c.typed);
            EXPECT_TRUE(p.wait_for(c.expected, 20)) << p.output();
            p.send("exit\r");
        });
        EXPECT_EQ(rc, 0) << shown();
        EXPECT_EQ(history_of(rig::target(c.account)).find(secret), std::string::npos);
    }
    unsetenv("KRT_BANNER");
}

// A command that needs escalation is typed into the pty after the switch,
// then the exit; its output is replayed like any parallel command's.
TEST_F(escalation, command_typed_after_the_switch)
{
    struct command_case {
        const switch_case *sw;
        const char *prompt3;  // overrides: "" types the exit at once
        const char *command;
        const char *expected;
    };
    const command_case table[] = {
        {&switches[0], "krt_su%", "id -un", "krt_su"},
        {&switches[1], "", "unset HISTFILE; id -un", "root"},
        {&switches[2], "Router#", "show privilege", "level is 15"},
    };
    // a short prompt 3 makes the dialogue wait the whole time-out
    settings.timeout = 5;
    for (const command_case &c : table) {
        SCOPED_TRACE(c.sw->name);
        auto s = switching_server(*c.sw, 63);
        set_field(s->prompt3, c.prompt3);
        EXPECT_EQ(run(*s, c.command, "mesc1"), 0) << shown();
        size_t banner = shown().find("\033[0;37;44mesc-");
        ASSERT_NE(banner, std::string::npos) << shown();
        EXPECT_NE(shown().find(c.expected, banner), std::string::npos) << shown();
        EXPECT_EQ(shown().find(rig::target(c.sw->secret)), std::string::npos);
        EXPECT_EQ(row_status(), "SUCCESS: done");
    }
}

// A container is entered through its host node: the connection, the row
// and the host key belong to the node; the files name the container. The
// node's prompt counts also when it came before the session first read
// the channel (held back here by a slow status write).
TEST_F(escalation, container_through_its_host_node)
{
    auto node = st::make_server(51, "node51", rig::target_int("TARGET_ALL_PORT"), rig::target("TARGET_NODE_USER"),
                                rig::target("TARGET_NODE_PW"));
    add_server_row(*node);
    auto ct = st::make_server(52, "ct101", 2222, "ctuser");
    ct->enable_ssh = 'H';
    ct->host_id = 51;
    set_field(ct->machine_id, rig::target("TARGET_CT_ID"));
    settings.log_ssh = 1;
    login = "gw_container";
    for (bool slow_status : {false, true}) {
        SCOPED_TRACE(slow_status ? "prompt before the first read" : "prompt after the first read");
        db->exec(db->p("DELETE FROM `__PREFIX__serveractivity_logs`; DELETE FROM `__PREFIX__sshlogs`"));
        if (slow_status)
            db->exec(db->p("CREATE TRIGGER `__PREFIX__slow_status` BEFORE UPDATE ON `__PREFIX__serveractivity_logs` "
                           "FOR EACH ROW SET @held = IF(NEW.`status` = 'SUCCESS', SLEEP(2), 0)"));

        int rc = run(*ct, nullptr, "", 0, [&](st::pty_child &p) {
            ASSERT_TRUE(p.wait_for("[CT 101]#", 40)) << p.output();
            p.send("echo ct=$KRT_CONTAINER\r");
            EXPECT_TRUE(p.wait_for("ct=101", 20)) << p.output();
            p.send("exit\r");
        });
        EXPECT_EQ(rc, 0) << shown();
        EXPECT_EQ(shown().find("Timeout waiting for server response."), std::string::npos) << shown();
        EXPECT_EQ(db->value(db->p("SELECT `server_id` FROM `__PREFIX__serveractivity_logs`")), "51");
        EXPECT_EQ(db->value(db->p("SELECT `fingerprint` FROM `__PREFIX__servers` WHERE `id`=51")),
                  rig::target("TARGET_HOSTKEY_SHA1"));
        auto rows = db->rows(db->p("SELECT `server_id`, `file` FROM `__PREFIX__sshlogs`"));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].substr(0, 3), "51\t");
        EXPECT_NE(rows[0].find("/input/gw_container/ctuser~ct101~"), std::string::npos) << rows[0];
    }
}

// A switch that asks for a password the gateway does not hold ends a
// command at once, instead of typing the command into the password prompt
// and waiting for the target's own time-out.
TEST_F(escalation, a_command_without_a_usable_switch_password_ends_at_once)
{
    struct no_password_case {
        const char *name;
        const switch_case *sw;
        const char *login_password;   // "" logs in by the gateway key
        const char *switch_password;  // as the loader leaves it
    };
    const no_password_case table[] = {
        {"sudo after a key login", &switches[1], "", ""},
        {"su with an empty stored password", &switches[0], "TARGET_USER_PW", marker_empty()},
    };
    settings.timeout = 0;
    for (const no_password_case &c : table) {
        SCOPED_TRACE(c.name);
        auto s = switching_server(*c.sw, 64);
        set_field(s->password, c.login_password[0] ? rig::target(c.login_password) : "");
        set_field(s->switch_password, c.switch_password);
        EXPECT_EQ(run(*s, "id -un", "mesc2"), 1) << shown();
        EXPECT_NE(shown().find("No switch password"), std::string::npos) << shown();
        EXPECT_EQ(row_status(), "FAILED: No switch password");
        auto ended = db->rows(db->p("SELECT `status` FROM `__PREFIX__sshlogs`"));
        for (const auto &r : ended)
            EXPECT_EQ(r, "end");
    }
}

// The switch user and the container ID come from the web panel's database
// and are typed into the target's shell: anything but a plain name is
// refused before the server is reached, like a record that cannot be
// loaded, and the error log names the column, never the value.
TEST_F(escalation, typed_values_that_are_no_plain_names_are_refused)
{
    struct typed_case {
        const char *name;
        const char *field;
        const char *value;
        bool container;
        const char *account;  // targets.env key of the account whose shell would run it
        // the value is the host node's switch user, which the dialogue of a
        // container types on the node
        bool on_node = false;
    };
    const typed_case table[] = {
        {"switch user with a second command", "switch_user", "x||id>krt-typed", false, "TARGET_USER"},
        {"switch user with a command substitution", "switch_user", "$(id>krt-typed)", false, "TARGET_USER"},
        {"switch user as an option", "switch_user", "-c", false, "TARGET_USER"},
        {"container ID with a second command", "machineid", "101;id>krt-typed", true, "TARGET_NODE_USER"},
        {"container ID with a blank", "machineid", "101 -- x", true, "TARGET_NODE_USER"},
        {"host node's switch user", "switch_user", "x||id>krt-typed", true, "TARGET_NODE_USER", true},
    };
    auto node = st::make_server(51, "node51", rig::target_int("TARGET_ALL_PORT"), rig::target("TARGET_NODE_USER"),
                                rig::target("TARGET_NODE_PW"));
    add_server_row(*node);
    settings.timeout = 2;
    for (const typed_case &c : table) {
        SCOPED_TRACE(c.name);
        const std::string mark = "/home/" + rig::target(c.account) + "/krt-typed";
        unlink(mark.c_str());
        db->exec(db->p("DELETE FROM `__PREFIX__serveractivity_logs`"));
        std::unique_ptr<server_record> s;
        if (c.on_node) {
            // the container escalates; the dialogue runs with the node's
            // prompt and su values
            db->exec(db->p("UPDATE `__PREFIX__servers` SET `switch_user`='" + std::string(c.value) +
                           "', `prompt1`='" + rig::target("TARGET_NODE_PROMPT") + "' WHERE `id`=51"));
            s = st::make_server(52, "ct101", 2222, "ctuser");
            s->enable_ssh = 'H';
            s->host_id = 51;
            set_field(s->machine_id, rig::target("TARGET_CT_ID"));
            s->switch_sudo = 'Y';
            set_field(s->prompt1, "[CT");
        } else if (c.container) {
            s = st::make_server(52, "ct101", 2222, "ctuser");
            s->enable_ssh = 'H';
            s->host_id = 51;
            set_field(s->machine_id, c.value);
        } else {
            s = switching_server(switches[0], 66);
            set_field(s->switch_user, c.value);
        }
        std::ofstream(tmp.file("krsh.log"), std::ios::trunc).close();
        EXPECT_EQ(run(*s, "id -un", "mesc3"), 1) << shown();
        EXPECT_NE(shown().find("Could not load server details"), std::string::npos) << shown();
        const std::string log = error_log();
        EXPECT_NE(log.find(std::string(c.field) + " is not a plain name"), std::string::npos) << log;
        EXPECT_EQ(log.find(c.value), std::string::npos) << log;
        EXPECT_NE(access(mark.c_str(), F_OK), 0) << "the value ran on the target";
        EXPECT_EQ(count("serveractivity_logs"), 0);
        unlink(mark.c_str());
        if (c.on_node)
            db->exec(db->p("UPDATE `__PREFIX__servers` SET `switch_user`=NULL, `prompt1`=NULL WHERE `id`=51"));
    }
}

// A switch user that the session never types is a stored value like any
// other: a record whose su lacks a password (or whose password did not
// decrypt), or a mapped SSH user, which never escalates, logs in.
TEST_F(escalation, a_switch_user_that_is_never_typed_is_not_refused)
{
    struct untyped_case {
        const char *name;
        const char *switch_password;
        int ssh_user_mode;
    };
    const untyped_case table[] = {
        {"su without a switch password", "", 0},
        {"su whose password did not decrypt", marker_error(), 0},
        {"mapped SSH user", "Some-pw1", 1},
    };
    const std::string mark = "/home/" + rig::target("TARGET_USER") + "/krt-typed";
    for (const untyped_case &c : table) {
        SCOPED_TRACE(c.name);
        unlink(mark.c_str());
        db->exec(db->p("DELETE FROM `__PREFIX__serveractivity_logs`"));
        auto s = switching_server(switches[0], 67);
        set_field(s->switch_user, "x||id>krt-typed");
        set_field(s->switch_password, c.switch_password);
        s->ssh_user_mode = c.ssh_user_mode;
        EXPECT_EQ(run(*s, "id -un", "mesc4"), 0) << shown();
        EXPECT_EQ(shown().find("Could not load server details"), std::string::npos) << shown();
        size_t banner = shown().find("\033[0;37;44mesc-");
        ASSERT_NE(banner, std::string::npos) << shown();
        EXPECT_NE(shown().find(rig::target("TARGET_USER"), banner), std::string::npos) << shown();
        EXPECT_EQ(row_status(), "SUCCESS: done");
        EXPECT_NE(access(mark.c_str(), F_OK), 0) << "the value ran on the target";
    }
}

}  // namespace
