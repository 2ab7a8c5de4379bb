// Connecting and authenticating to target servers: which methods the
// gateway tries, in which order, with which credentials, and what a
// failure shows and records.
#include "session_support.h"

#include "config/secrets.h"
#include "session/session.h"

namespace {

::testing::Environment *const library_env = ::testing::AddGlobalTestEnvironment(new st::library_environment);

const std::vector<std::string> PK_ONLY = {"PasswordAuthentication=no", "KbdInteractiveAuthentication=no"};
const std::vector<std::string> PW_ONLY = {"PubkeyAuthentication=no", "KbdInteractiveAuthentication=no"};
const std::vector<std::string> KBD_ONLY = {"PubkeyAuthentication=no", "PasswordAuthentication=no"};
const std::vector<std::string> ALL = {};

enum class key_kind { none, stored, stranger };

struct auth_case {
    const char *name;
    const std::vector<std::string> *offered;
    const char *user_key;  // targets.env key of the account, "" for none
    std::string password;  // stored password
    key_kind key;
    char keep_password;
    std::vector<std::string> methods;  // what sshd saw, "none" left out
    int result;
    const char *shown;   // text on the terminal
    const char *status;  // server-activity row
    const char *accepted_key;  // "id", "stored": the key sshd accepted
    // krsh.log names a failed stored key only when one was offered
    bool stored_key_failure_logged = false;
    const char *logged = nullptr;  // a line krsh.log must hold
};

std::string fingerprint_of(const std::string &pub)
{
    std::string out;
    rig::run("ssh-keygen -lf " + rig::shell_quote(pub) + " | awk '{print $2}'", &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

std::vector<auth_case> cases()
{
    std::string user_pw = rig::target("TARGET_USER_PW");
    std::string nokey_pw = rig::target("TARGET_NOKEY_PW");
    return {
        {"gateway_key", &PK_ONLY, "TARGET_USER", "", key_kind::none, 'Y', {"publickey"}, 0, "krt_user", "SUCCESS: done",
         "id"},
        {"stored_key_with_passphrase", &PK_ONLY, "TARGET_USER", "", key_kind::stored, 'Y', {"publickey"}, 0,
         "krt_user", "SUCCESS: done", "stored"},
        {"refused_stored_key_then_gateway_key", &PK_ONLY, "TARGET_USER", "", key_kind::stranger, 'Y',
         {"publickey", "publickey"}, 0, "krt_user", "SUCCESS: done", "id", true},
        {"password_only_server", &PW_ONLY, "TARGET_USER", user_pw, key_kind::none, 'Y', {"password"}, 0, "krt_user",
         "SUCCESS: done", ""},
        {"keyboard_interactive_only_server", &KBD_ONLY, "TARGET_USER", user_pw, key_kind::none, 'Y',
         {"keyboard-interactive"}, 0, "krt_user", "SUCCESS: done", ""},
        {"password_preferred_over_keyboard_interactive", &ALL, "TARGET_NOKEY_USER", nokey_pw, key_kind::none, 'Y',
         {"publickey", "password"}, 0, "krt_nokey", "SUCCESS: done", ""},
        {"key_refused_and_no_password_method", &PK_ONLY, "TARGET_NOKEY_USER", nokey_pw, key_kind::none, 'Y',
         {"publickey"}, 1, "Authentication by password not supported", "FAILED: Auth failed", "", false,
         "Authentication by SSH key file failed (auth-target, krt_nokey): "},
        {"wrong_password", &PW_ONLY, "TARGET_USER", "not-the-password", key_kind::none, 'Y', {"password"}, 1,
         "Authentication by password failed", "FAILED: Auth failed", ""},
        {"no_stored_password_in_parallel_run", &PW_ONLY, "TARGET_USER", "", key_kind::none, 'Y', {}, 1,
         "No SSH password", "FAILED: Auth failed", ""},
        {"undecryptable_password_is_never_sent", &PW_ONLY, "TARGET_USER", marker_error(), key_kind::none, 'Y', {}, 1,
         "No SSH password", "FAILED: Auth failed", ""},
        {"empty_marker_is_never_sent_by_keyboard_interactive", &KBD_ONLY, "TARGET_USER", marker_empty(),
         key_kind::none, 'Y', {}, 1, "No SSH password", "FAILED: Auth failed", ""},
        {"no_user_in_parallel_run", &ALL, "", user_pw, key_kind::none, 'Y', {}, 1, "No SSH user",
         "FAILED: Auth failed", ""},
        {"one_time_password_never_tries_keys", &PK_ONLY, "TARGET_USER", "", key_kind::stored, 'O', {}, 1,
         "OTP enabled, but interactive and password authentication not supported by server", "FAILED: Auth failed",
         ""},
    };
}

// Starts a session with the server in the child, with its error log in
// `log`: a command of a parallel run (no prompts), or with a null command
// an interactive login (a person at the terminal).
void start_session(st::pty_child &child, const server_record &server, const std::string &log, const char *command,
                   const char *run_id)
{
    settings_record settings = st::make_settings();
    user_record u = st::make_user(3);
    preferences_record prefs = {};
    key_material keys = st::make_keys();
    child.start(
        [&] {
            return run_server_session("xterm", "gw_auth", u, 11, prefs, settings, server, command, 'S', nullptr, run_id,
                                      keys, 0);
        },
        log);
}

// Runs a command on the server as a parallel run would; the session's
// result.
int run_parallel_command(st::pty_child &child, const server_record &server, const std::string &log)
{
    start_session(child, server, log, "id -un", "mauth1");
    return child.wait_exit(60);
}

void start_interactive_login(st::pty_child &child, const server_record &server, const std::string &log)
{
    start_session(child, server, log, nullptr, "");
}

class auth_table : public ::testing::Test {
protected:
    void SetUp() override { SKIP_WITHOUT_RIG(); }
};

// Each case runs a command as a parallel run would (no prompts), against a
// private sshd that offers the case's methods.
TEST_F(auth_table, methods_order_and_outcome)
{
    for (const auth_case &c : cases()) {
        SCOPED_TRACE(c.name);
        rig::temp_dir tmp;
        st::private_sshd sshd(*c.offered, tmp.file("sshd.log"));
        rig::test_database db;
        db.use_socket();

        std::string user = c.user_key[0] ? rig::target(c.user_key) : "";
        auto server = st::make_server(7, "auth-target", sshd.port(), user, c.password);
        server->keep_password = c.keep_password;
        if (c.key == key_kind::stored) {
            set_field(server->ssh_key, st::key_text(rig::target("TARGET_STORED_KEY")));
            set_field(server->passphrase, rig::target("TARGET_STORED_KEY_PASSPHRASE"));
        } else if (c.key == key_kind::stranger) {
            set_field(server->ssh_key, st::key_text(rig::target("TARGET_STRANGER_KEY")));
        }
        st::pty_child child;
        int rc = run_parallel_command(child, *server, tmp.file("krsh.log"));
        EXPECT_EQ(rc, c.result) << child.output();
        EXPECT_NE(child.output().find(c.shown), std::string::npos) << child.output();

        EXPECT_EQ(sshd.methods(), c.methods) << sshd.log();

        if (c.accepted_key[0]) {
            std::string pub = std::string(c.accepted_key) == "id" ? rig::target("TARGET_ID_KEY_PUB")
                                                                  : rig::target("TARGET_STORED_KEY") + ".pub";
            EXPECT_NE(sshd.log().find("Accepted publickey for " + user), std::string::npos);
            EXPECT_NE(sshd.log().find(fingerprint_of(pub)), std::string::npos) << "accepted key " << c.accepted_key;
        }
        EXPECT_EQ(db.value(db.p("SELECT `status` FROM `__PREFIX__serveractivity_logs`")), c.status);
        EXPECT_EQ(db.value(db.p("SELECT `type` FROM `__PREFIX__serveractivity_logs`")), "SHELL");
        std::string log = rig::read_all(tmp.file("krsh.log"));
        EXPECT_EQ(log.find("Authentication by SSH key DB failed") != std::string::npos, c.stored_key_failure_logged)
            << log;
        if (c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
    }
}

// A server's name and its error text go to the terminal and to the error
// log as text: neither can send a terminal command nor forge a log line.
TEST_F(auth_table, names_are_shown_and_logged_as_text)
{
    rig::temp_dir tmp;
    st::private_sshd sshd(PW_ONLY, tmp.file("sshd.log"));
    rig::test_database db;
    db.use_socket();
    auto server = st::make_server(7, "bad\033]0;x\007\nFAKE ENTRY", sshd.port(), rig::target("TARGET_USER"),
                                  "not-the-password");
    st::pty_child child;
    EXPECT_EQ(run_parallel_command(child, *server, tmp.file("krsh.log")), 1) << child.output();
    EXPECT_NE(child.output().find("bad?]0;x??FAKE ENTRY"), std::string::npos) << child.output();
    EXPECT_EQ(child.output().find("\033]0;x"), std::string::npos) << child.output();
    std::string log = rig::read_all(tmp.file("krsh.log"));
    EXPECT_NE(log.find("Authentication by password failed (bad?]0;x??FAKE ENTRY, " + rig::target("TARGET_USER") + ")"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("\nFAKE ENTRY"), std::string::npos) << log;
    EXPECT_EQ(log.find('\033'), std::string::npos) << log;
}

// Keyboard-interactive prompts are the server's text: shown, never obeyed;
// their line breaks stay.
TEST(kbdint_prompts, shown_as_text)
{
    struct prompt_case {
        std::string prompt;
        std::string shown;
    };
    const prompt_case cases[] = {
        {"Pass\033]52;c;SGk=\007word: ", "Pass?]52;c;SGk=?word: "},
        {"\033[2J\033[HOTP: ", "?[2J?[HOTP: "},
        {"c1\xc2\x9b" "2J: ", "c1?2J: "},
        {"Duo login\nPasscode: ", "Duo login\r\r\nPasscode: "},  // the pty adds a CR before LF
        {"d\xc3\xa9j\xc3\xa0 vu: ", "d\xc3\xa9j\xc3\xa0 vu: "},
    };
    for (const prompt_case &c : cases) {
        SCOPED_TRACE(c.shown);
        rig::temp_dir tmp;
        st::pty_child child;
        child.start(
            [&] {
                setlocale(LC_ALL, "C.UTF-8");
                std::string text = c.prompt;
                LIBSSH2_USERAUTH_KBDINT_PROMPT prompt = {text.data(), static_cast<unsigned>(text.size()), 1};
                LIBSSH2_USERAUTH_KBDINT_RESPONSE response = {nullptr, 0};
                kbdint_prompt_cb("", 0, "", 0, 1, &prompt, &response, nullptr);
                bool answered = response.text && std::string(response.text, response.length) == "the-answer";
                free(response.text);
                return answered ? 0 : 1;
            },
            tmp.file("err"));
        ASSERT_TRUE(child.wait_for(c.shown)) << child.output();
        child.send("the-answer\r");
        EXPECT_EQ(child.wait_exit(), 0) << child.output();
        for (const char *control : {"\033", "\007", "\xc2\x9b"})
            EXPECT_EQ(child.output().find(control), std::string::npos) << child.output();
    }
}

// A person at the terminal answers what the server asks; secrets are typed
// without echo.
struct prompt_case {
    const char *name;
    const std::vector<std::string> *offered;
    bool empty_user;
    char keep_password;
    const char *prompt;  // what the terminal shows before the answer
    std::string refused_user;  // typed first and refused, "" none
};

TEST_F(auth_table, interactive_prompts_hide_secrets)
{
    const prompt_case table[] = {
        {"typed_password", &PW_ONLY, false, 'Y', "Password: ", ""},
        {"one_time_password_by_keyboard_interactive", &KBD_ONLY, false, 'O', "Password: ", ""},
        {"one_time_password_by_password_method", &PW_ONLY, false, 'O', "Password: ", ""},
        {"typed_user_name_then_password", &PW_ONLY, true, 'Y', "Username: ", ""},
        // nothing of an over-long name may be taken as the password
        {"over_long_user_name_refused", &PW_ONLY, true, 'Y', "Username: ", std::string(40, 'u') + "secret"},
    };
    for (const prompt_case &c : table) {
        SCOPED_TRACE(c.name);
        rig::temp_dir tmp;
        st::private_sshd sshd(*c.offered, tmp.file("sshd.log"));
        rig::test_database db;
        db.use_socket();
        auto server = st::make_server(8, "prompt-target", sshd.port(), c.empty_user ? "" : rig::target("TARGET_USER"));
        server->keep_password = c.keep_password;

        st::pty_child child;
        start_interactive_login(child, *server, tmp.file("krsh.log"));
        ASSERT_TRUE(child.wait_for(c.prompt)) << child.output();
        if (!c.refused_user.empty()) {
            child.send(c.refused_user + "\r");
            ASSERT_TRUE(child.wait_for("Username too long")) << child.output();
            ASSERT_TRUE(child.wait_for(c.prompt)) << child.output();
        }
        if (c.empty_user) {
            child.send(rig::target("TARGET_USER") + "\r");
            ASSERT_TRUE(child.wait_for("Password: ")) << child.output();
        }
        std::string secret = rig::target("TARGET_USER_PW");
        child.send(secret + "\r");
        ASSERT_TRUE(child.wait_for(rig::target("TARGET_USER_PROMPT"))) << child.output();
        child.send("exit\r");
        EXPECT_EQ(child.wait_exit(), 0) << child.output();
        EXPECT_EQ(child.output().find(secret), std::string::npos) << "the secret was echoed";
        EXPECT_EQ(sshd.log().find("Failed password"), std::string::npos) << sshd.log();
        if (c.empty_user) {
            EXPECT_NE(child.output().find("krt_user\r\n"), std::string::npos) << "a user name is echoed";
        }
    }
}

// A user name typed at the prompt is the user's own login on the server:
// the stored key and password and the gateway's key belong to the account
// the record names (krt_user trusts both keys here, and the stored
// password is its own), so only the password typed for the name is sent.
TEST_F(auth_table, a_typed_user_name_gets_only_a_typed_password)
{
    struct typed_case {
        const char *name;
        const std::vector<std::string> *offered;
        bool password_asked;
        const char *shown;                 // the failure banner, "" when the login succeeds
        std::vector<std::string> methods;  // what sshd saw
    };
    const typed_case table[] = {
        {"password_asked_despite_keys_and_a_stored_password", &ALL, true, "", {"password"}},
        {"keyboard_interactive_answers_the_typed_password", &KBD_ONLY, true, "", {"keyboard-interactive"}},
        {"a_server_that_takes_keys_only_refuses_the_name", &PK_ONLY, false, "Authentication by password not supported",
         {}},
    };
    const std::string user = rig::target("TARGET_USER");
    const std::string pw = rig::target("TARGET_USER_PW");
    for (const typed_case &c : table) {
        SCOPED_TRACE(c.name);
        rig::temp_dir tmp;
        st::private_sshd sshd(*c.offered, tmp.file("sshd.log"));
        rig::test_database db;
        db.use_socket();
        auto server = st::make_server(9, "typed-target", sshd.port(), "", pw);
        set_field(server->ssh_key, st::key_text(rig::target("TARGET_STORED_KEY")));
        set_field(server->passphrase, rig::target("TARGET_STORED_KEY_PASSPHRASE"));

        st::pty_child child;
        start_interactive_login(child, *server, tmp.file("krsh.log"));
        ASSERT_TRUE(child.wait_for("Username: ")) << child.output();
        child.send(user + "\r");
        if (c.password_asked) {
            ASSERT_TRUE(child.wait_for("Password: ")) << child.output() << sshd.log();
            child.send(pw + "\r");
            ASSERT_TRUE(child.wait_for(rig::target("TARGET_USER_PROMPT"))) << child.output();
            child.send("exit\r");
            EXPECT_EQ(child.wait_exit(), 0) << child.output();
        } else {
            EXPECT_EQ(child.wait_exit(), 1) << child.output();
            EXPECT_NE(child.output().find(c.shown), std::string::npos) << child.output();
            EXPECT_EQ(db.value(db.p("SELECT `status` FROM `__PREFIX__serveractivity_logs`")), "FAILED: Auth failed");
        }
        EXPECT_EQ(sshd.methods(), c.methods) << sshd.log();
        EXPECT_EQ(sshd.log().find("Accepted publickey"), std::string::npos) << sshd.log();
    }
}

}  // namespace
