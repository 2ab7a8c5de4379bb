// The session engine's contract around the connection: host keys trusted
// on first use, the refusals and failures with their results, banners and
// activity rows.
#include "session_support.h"

#include "session/banner.h"

#include <climits>

namespace {

using engine = st::engine_fixture;

// The first run has no fingerprint to compare against, so the host key is written to the server's
// row. The second run must then take the compare path against that stored value.
TEST_F(engine, host_key_is_stored_on_first_use_and_checked_afterwards)
{
    auto s = st::make_server(31, "tofu", rig::target_int("TARGET_PK_PORT"), rig::target("TARGET_USER"));
    add_server_row(*s);

    EXPECT_EQ(run(*s, "echo first"), 0) << shown();
    // The fingerprint is read back from the table, not from the in-memory record, to prove that
    // the engine wrote it to the database.
    std::string stored = db->value(db->p("SELECT `fingerprint` FROM `__PREFIX__servers` WHERE `id`=31"));
    EXPECT_EQ(stored, rig::target("TARGET_HOSTKEY_SHA1"));
    EXPECT_NE(shown().find("first"), std::string::npos);

    // the next connection compares with what was stored
    set_field(s->fingerprint, stored);
    EXPECT_EQ(run(*s, "echo second"), 0) << shown();
    EXPECT_NE(shown().find("second"), std::string::npos);
}

TEST_F(engine, changed_host_key_refuses_and_stores_nothing)
{
    // This port serves a different host key, while the record still holds the key stored for the
    // usual target.
    auto s = st::make_server(32, "moved", rig::target_int("TARGET_OTHERKEY_PORT"), rig::target("TARGET_USER"));
    set_field(s->fingerprint, rig::target("TARGET_HOSTKEY_SHA1"));
    add_server_row(*s);
    // Full recording is on, so the zero count of sshlogs rows below shows that a refused key
    // starts no recording at all.
    settings.log_ssh = 2;

    EXPECT_EQ(run(*s, "echo never"), 1) << shown();
    EXPECT_NE(shown().find("ALERT: REMOTE HOST IDENTIFICATION HAS CHANGED! Contact Administrator."),
              std::string::npos)
        << shown();
    EXPECT_EQ(shown().find("never"), std::string::npos);
    EXPECT_EQ(row_status(), "FAILED: REMOTE HOST IDENTIFICATION HAS CHANGED!");
    // The stored fingerprint must stay the old one; a refusal never overwrites the trusted key.
    EXPECT_EQ(db->value(db->p("SELECT `fingerprint` FROM `__PREFIX__servers` WHERE `id`=32")),
              rig::target("TARGET_HOSTKEY_SHA1"));
    EXPECT_EQ(count("sshlogs"), 0);
    // The error log names both keys in the order old then new.
    EXPECT_NE(error_log().find("Fingerprint changed: " + rig::target("TARGET_HOSTKEY_SHA1") + " -> " +
                               rig::target("TARGET_OTHERKEY_SHA1")),
              std::string::npos)
        << error_log();
}

// Refusals before and while connecting: result, what the user sees and the
// row left behind (none before the connection phase).
TEST_F(engine, refusals_and_connection_failures)
{
    // Each case edits a fresh record and expects a result, a message on screen and either a row
    // status or no row.
    struct refusal_case {
        const char *name;
        std::function<void(server_record &)> edit;
        const char *command;
        int virtual_flag;
        int result;
        const char *shown;
        const char *status;  // nullptr: no row at all
    };
    // This port is taken from the free ones and nothing listens on it, so the connect in the
    // nothing_listening case fails.
    int closed_port = st::unclaimed_port();
    const refusal_case table[] = {
        {"ssh_not_enabled", [](server_record &s) { s.enable_ssh = 'N'; }, "true", 0, 1, "SSH not enabled", nullptr},
        {"parallel_command_with_escalation_needs_a_first_prompt",
         [](server_record &s) {
             s.switch_sudo = 'Y';
             set_field(s.prompt1, "$ ");
         },
         "true", 0, 1, "Set a valid First Prompt for Parallel Shell to work", nullptr},
        {"virtual_shell_command_with_escalation_needs_a_first_prompt",
         [](server_record &s) { s.switch_sudo = 'E'; }, "true", 1, 1,
         "Set a valid First Prompt for Virtual Shell to work", nullptr},
        {"nothing_listening", [&](server_record &s) { s.ssh_port = closed_port; }, "true", 0, 1,
         "Could not connect", "FAILED: Could not connect"},
        {"container_without_host_node_row",
         [](server_record &s) {
             s.enable_ssh = 'H';
             s.host_id = 999;
             set_field(s.machine_id, "101");
         },
         nullptr, 0, 1, "Could not load HostNode details", nullptr},
    };
    for (const refusal_case &c : table) {
        SCOPED_TRACE(c.name);
        // The activity rows are cleared for each case, so row_status and count see only what this
        // case left.
        db->exec(db->p("DELETE FROM `__PREFIX__serveractivity_logs`"));
        auto s = st::make_server(33, "refused", rig::target_int("TARGET_PK_PORT"), rig::target("TARGET_USER"));
        c.edit(*s);
        // The arguments after the record are the command, the run ID and the virtual-shell flag;
        // the third case passes 1 for the flag.
        EXPECT_EQ(run(*s, c.command, "mref1", c.virtual_flag), c.result) << shown();
        EXPECT_NE(shown().find(c.shown), std::string::npos) << shown();
        if (c.status)
            EXPECT_EQ(row_status(), c.status);
        else
            EXPECT_EQ(count("serveractivity_logs"), 0);
    }
}

// The node exists, but its enable_ssh is 'N', so the container reached through it is refused
// before any connection, and no row is written.
TEST_F(engine, host_node_with_ssh_disabled_refuses)
{
    auto node = st::make_server(41, "node-off", rig::target_int("TARGET_ALL_PORT"), rig::target("TARGET_NODE_USER"));
    node->enable_ssh = 'N';
    add_server_row(*node);
    // The container's own port and user are never dialled; the connection goes to node 41.
    auto ct = st::make_server(42, "ct-off", 22, "root");
    ct->enable_ssh = 'H';
    ct->host_id = 41;
    set_field(ct->machine_id, "101");
    // A null command with an empty run ID makes this an interactive login rather than a command.
    EXPECT_EQ(run(*ct, nullptr, ""), 1);
    EXPECT_NE(shown().find("SSH not enabled on Host Node"), std::string::npos) << shown();
    EXPECT_EQ(count("serveractivity_logs"), 0);
}

// A parallel command's output appears only at the end, under the server's
// banner; standard error arrives merged; the output file keeps it.
TEST_F(engine, parallel_command_output_is_replayed_under_the_banner)
{
    auto s = st::make_server(34, "replayed", rig::target_int("TARGET_PK_PORT"), rig::target("TARGET_USER"));
    settings.log_ssh = 0;
    // The arithmetic makes the expected text appear only in the output, not in the echoed command.
    // Stderr is sent through ">&2" to show that it arrives merged with stdout.
    EXPECT_EQ(run(*s, "echo out-$((40+2)); echo err-$((40+3)) >&2", "mrun-9"), 0) << shown();
    // The banner starts with the white-on-blue colour code followed by the server name. Later
    // searches start from this position, so the output must come after the banner.
    size_t banner = shown().find("\033[0;37;44mreplayed");
    ASSERT_NE(banner, std::string::npos) << shown();
    EXPECT_NE(shown().find("out-42", banner), std::string::npos) << shown();
    EXPECT_NE(shown().find("err-43", banner), std::string::npos) << shown();
    EXPECT_EQ(row_status(), "SUCCESS: done");

    // Each row comes back as tab-separated columns in the SELECT order and is split with getline.
    auto rows = db->rows(db->p("SELECT `type`, `status`, `encryption`, `mexecid`, `file` FROM `__PREFIX__sshlogs`"));
    ASSERT_EQ(rows.size(), 1u);
    std::istringstream fields(rows[0]);
    std::string type, status, encryption, run_id, file;
    std::getline(fields, type, '\t');
    std::getline(fields, status, '\t');
    std::getline(fields, encryption, '\t');
    std::getline(fields, run_id, '\t');
    std::getline(fields, file, '\t');
    EXPECT_EQ(type, "output");
    EXPECT_EQ(status, "end");
    EXPECT_EQ(encryption, "0");
    EXPECT_EQ(run_id, "mrun-9");
    // rfind with position 0 checks that the path starts with the prefix. The prefix holds the log
    // dir, "output", the login, the run ID, then the user and the server name separated by '~'.
    EXPECT_EQ(file.rfind(st::log_dir() + "/output/gw_engine/mrun-9_krt_user~replayed~", 0), 0u) << file;
    std::string text = rig::read_all(file);
    EXPECT_NE(text.find("out-42"), std::string::npos);
    EXPECT_NE(text.find("err-43"), std::string::npos);
}

// The processes that serve the daemon's connections, once one of them runs
// `command` (none after 10 s).
std::vector<pid_t> serving_once_running(const st::private_sshd &sshd, const std::string &command)
{
    // The loop makes 1000 tries 10 ms apart, which is the 10 s limit. It returns as soon as any
    // serving process has the command in its command line.
    for (int i = 0; i < 1000; ++i) {
        for (pid_t p : sshd.connection_processes())
            for (const auto &info : rig::processes())
                if (info.pid == p && info.cmdline.find(command) != std::string::npos)
                    return sshd.connection_processes();
        usleep(10000);
    }
    return {};
}

// A parallel command whose server stops answering (a black hole) or dies
// shows what happened in its block, and its row says it failed.
TEST_F(engine, parallel_command_on_a_server_that_stops_or_dies)
{
    // A four-second time-out lets the stopped case end with the time-out message within the test.
    settings.timeout = 4;
    struct tcase {
        const char *name;
        int signal;
        const char *message;
        const char *status;
    } cases[] = {
        {"stopped", SIGSTOP, "Timeout waiting for server response.", "FAILED: Timeout waiting for server response"},
        {"killed", SIGKILL, "Network error. Cannot read from SSH session.", "FAILED: Network error"},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        db->exec(db->p("DELETE FROM `__PREFIX__serveractivity_logs`"));
        st::private_sshd sshd({}, tmp.file(std::string("sshd-") + c.name + ".log"));
        auto s = st::make_server(37, "fails", sshd.port(), rig::target("TARGET_USER"));
        std::vector<pid_t> hit;
        // The script runs while the engine runs. It waits until the remote sleep is under way,
        // then signals the processes that serve the connection.
        auto script = [&](st::pty_child &) {
            hit = serving_once_running(sshd, "sleep 30");
            ASSERT_FALSE(hit.empty());
            // The 200 ms pause gives the first echo time to reach the engine before the server
            // stops or dies.
            usleep(200 * 1000);
            for (pid_t p : hit)
                kill(p, c.signal);
        };
        int rc = run(*s, "echo begun-$((3*3)); sleep 30", "mfail", 0, script);
        // The processes are killed again afterwards, so the stopped ones from the first case do
        // not linger.
        for (pid_t p : hit)
            kill(p, SIGKILL);
        // The command's result is expected to be 0 even though the row records a failure.
        EXPECT_EQ(rc, 0) << shown();
        size_t banner = shown().find("\033[0;37;44mfails");
        ASSERT_NE(banner, std::string::npos) << shown();
        EXPECT_NE(shown().find("begun-9", banner), std::string::npos) << shown();
        EXPECT_NE(shown().find(c.message, banner), std::string::npos) << shown();
        EXPECT_EQ(row_status(), c.status);
    }
}

// In the engine's child: as soon as a file of the user's output directory
// holds `marker` ("" at once), its descriptor becomes one that only reads
// the file, so every later write fails as on a full disk while the replay
// still reads what was written.
void output_file_takes_no_more_after(const std::string &login, const std::string &marker)
{
    std::thread([login, marker] {
        for (;;) {
            // Descriptors 3 to 255 are scanned. When readlink fails it returns -1, which gives an
            // empty path, and that path is skipped.
            for (int fd = 3; fd < 256; ++fd) {
                char link[PATH_MAX] = "";
                ssize_t len = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
                std::string path(link, len > 0 ? static_cast<size_t>(len) : 0);
                // Only a file under this login's output directory that already holds the marker is
                // swapped. An empty marker matches any content at once.
                if (path.find("/output/" + login + "/") == std::string::npos ||
                    rig::read_all(path).find(marker) == std::string::npos)
                    continue;
                // dup2 puts a read-only descriptor under the same number. The engine's later
                // writes then fail with error 9, bad file descriptor, which is the error the test
                // expects.
                int read_only = open(path.c_str(), O_RDONLY);
                dup2(read_only, fd);
                close(read_only);
                // The thread ends after the first swap, so only one file is affected.
                return;
            }
            usleep(200);
        }
    }).detach();
}

// A parallel command's output file that takes no more part way: while the
// command typed after the switch to root prints, during the switch
// itself, and when the engine writes its own message about a server that
// died. The session ends on record, not the whole process, and what could
// not be written is said after the server's banner and what the file
// kept.
TEST_F(engine, parallel_output_file_that_takes_no_more)
{
    // The four-second time-out covers the dialogue and the killed-server case within the test.
    settings.timeout = 4;
    settings.log_ssh = 0;
    struct tcase {
        const char *name;
        bool sudo;
        const char *command;
        const char *marker;  // the file takes no more once it holds this
        bool kill_server;
        int result;
        const char *also_shown;  // after the banner
        const char *status;
    } cases[] = {
        {"typed after the switch", true, "echo begun-$((3*3)); sleep 2; echo after-$((3*3))", "begun-9", false, 9,
         "begun-9", "FAILED: Recording failed"},
        {"during the switch", true, "echo never-$((3*3))", "", false, 9, "", "FAILED: Recording failed"},
        {"the engine's own message", false, "echo begun-$((3*3)); sleep 30", "begun-9", true, 0,
         "Network error. Cannot read from SSH session.", "FAILED: Network error"},
    };
    // The number in this text is the errno that a write to a read-only descriptor gets.
    const std::string error = "Error writing to output file: (9) Bad file descriptor";
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        db->exec(db->p("DELETE FROM `__PREFIX__serveractivity_logs`; DELETE FROM `__PREFIX__sshlogs`"));
        // The case's index in the array gives each private daemon its own log file.
        st::private_sshd sshd({}, tmp.file("sshd-" + std::to_string(&c - cases) + ".log"));
        auto s = st::make_server(38, "unkept", sshd.port(), rig::target("TARGET_USER"));
        if (c.sudo) {
            // The sudo cases replace the record with one for the sudo account, its password, and
            // the three prompts of the dialogue.
            s = st::make_server(38, "unkept", sshd.port(), rig::target("TARGET_SUDO_USER"),
                                rig::target("TARGET_SUDO_PW"));
            s->switch_sudo = 'Y';
            set_field(s->prompt1, "krt_sudo$");
            set_field(s->prompt2, "password for");
            set_field(s->prompt3, "root@");
        }
        std::string marker = c.marker;
        // The hook is set for this case only and cleared right after run, so later cases do not
        // inherit the file swap.
        in_child = [this, marker] { output_file_takes_no_more_after(login, marker); };
        std::vector<pid_t> hit;
        auto script = [&](st::pty_child &) {
            // Only the case that kills the server needs a script; the others just let the session
            // run.
            if (!c.kill_server)
                return;
            // once the command sleeps there and its first line is in the file
            hit = serving_once_running(sshd, "sleep 30");
            ASSERT_FALSE(hit.empty());
            std::string file = db->value(db->p("SELECT `file` FROM `__PREFIX__sshlogs` WHERE `type`='output'"));
            // The script waits up to 500 tries 10 ms apart, 5 s in all, until the output file
            // holds the marker. The kill then lands after the file has stopped taking writes.
            for (int i = 0; i < 500 && rig::read_all(file).find(marker) == std::string::npos; ++i)
                usleep(10000);
            usleep(200 * 1000);
            for (pid_t p : hit)
                kill(p, SIGKILL);
        };
        int rc = run(*s, c.command, "mkept", 0, script);
        in_child = nullptr;
        for (pid_t p : hit)
            kill(p, SIGKILL);
        // The session ends with a recorded result rather than ending the whole process.
        EXPECT_EQ(rc, c.result) << shown();
        size_t banner = shown().find("\033[0;37;44munkept");
        ASSERT_NE(banner, std::string::npos) << shown();
        EXPECT_NE(shown().find(c.also_shown, banner), std::string::npos) << shown();
        EXPECT_NE(shown().find(error, banner), std::string::npos) << shown();
        // "after-9" is printed after the file stops taking writes, so it must never be shown in
        // any case.
        EXPECT_EQ(shown().find("after-9"), std::string::npos) << shown();
        // The write error also reaches the error log as a whole line.
        EXPECT_NE(error_log().find(error + "\n"), std::string::npos) << error_log();
        EXPECT_EQ(row_status(), c.status);
        // Even after writes fail, the output row is closed with status "end".
        EXPECT_EQ(db->value(db->p("SELECT `status` FROM `__PREFIX__sshlogs` WHERE `type`='output'")), "end");
    }
}

TEST_F(engine, empty_parallel_output_still_shows_the_banner)
{
    auto s = st::make_server(35, "silent", rig::target_int("TARGET_PK_PORT"), rig::target("TARGET_USER"));
    // "true" prints nothing, yet the banner must still appear.
    EXPECT_EQ(run(*s, "true"), 0);
    EXPECT_NE(shown().find("\033[0;37;44msilent"), std::string::npos) << shown();
}

TEST_F(engine, virtual_shell_command_writes_to_the_terminal_without_banner_or_output_file)
{
    auto s = st::make_server(36, "direct", rig::target_int("TARGET_PK_PORT"), rig::target("TARGET_USER"));
    // The virtual flag 1 and an empty run ID send the output straight to the terminal.
    EXPECT_EQ(run(*s, "echo direct-$((1+1))", "", 1), 0);
    EXPECT_NE(shown().find("direct-2"), std::string::npos) << shown();
    // No banner colour code may appear anywhere in what is shown.
    EXPECT_EQ(shown().find("\033[0;37;44m"), std::string::npos) << shown();
    EXPECT_EQ(count("sshlogs"), 0);
}

// Escalation dialogue outcomes that end the session early.
TEST_F(engine, escalation_dialogue_endings)
{
    // Each case edits the record so that the dialogue ends early, with its own result and message.
    struct dialogue_case {
        const char *name;
        std::function<void(server_record &)> edit;
        int result;
        const char *shown;
    };
    const dialogue_case table[] = {
        {"server_closes_during_the_dialogue",
         [](server_record &s) {
             // Logging in as a switch user that does not exist makes the server close the
             // connection during the dialogue. The expected result is 7.
             set_field(s.switch_user, "krt_nosuchuser");
             set_field(s.switch_password, "x-pass");
             set_field(s.prompt1, "krt_user$");
             set_field(s.prompt2, "Password");
         },
         7, "Server closed connection."},
        {"first_prompt_never_seen",
         [](server_record &s) {
             s.switch_sudo = 'Y';
             set_field(s.prompt1, "no-such-prompt>");
         },
         0, "First prompt could not be found in server response."},
    };
    // With a three-second time-out, the case whose first prompt is never seen gives up quickly.
    settings.timeout = 3;
    for (const dialogue_case &c : table) {
        SCOPED_TRACE(c.name);
        db->exec(db->p("DELETE FROM `__PREFIX__serveractivity_logs`"));
        auto s = st::make_server(37, "dialogue", rig::target_int("TARGET_ALL_PORT"), rig::target("TARGET_USER"),
                                 rig::target("TARGET_USER_PW"));
        c.edit(*s);
        EXPECT_EQ(run(*s, nullptr, ""), c.result) << shown();
        EXPECT_NE(shown().find(c.shown), std::string::npos) << shown();
        // The row still reports success, because the connection itself was made before the
        // dialogue ended.
        EXPECT_EQ(row_status(), "SUCCESS: done");
    }
}

// The variables named in env_vars reach the remote shell in order; one
// the gateway lacks is skipped, the first that the server refuses stops the
// forwarding and is logged by name only.
TEST_F(engine, environment_forwarding)
{
    // KRT_FWD_MISSING is unset on the gateway, so it is skipped. ZZ_REFUSED is expected to be
    // refused by the server, which stops the forwarding, so KRT_FWD_B never arrives and the shell
    // prints "B=none".
    setenv("KRT_FWD_A", "alpha-1", 1);
    unsetenv("KRT_FWD_MISSING");
    setenv("ZZ_REFUSED", "do-not-log-this-value", 1);
    setenv("KRT_FWD_B", "beta-2", 1);
    set_field(settings.env_vars, "KRT_FWD_MISSING,KRT_FWD_A,ZZ_REFUSED,KRT_FWD_B");
    auto s = st::make_server(38, "envs", rig::target_int("TARGET_PK_PORT"), rig::target("TARGET_USER"));
    int rc = run(*s, nullptr, "", 0, [&](st::pty_child &p) {
        ASSERT_TRUE(p.wait_for(rig::target("TARGET_USER_PROMPT"))) << p.output();
        p.send("echo \"A=$KRT_FWD_A B=${KRT_FWD_B:-none}\"\r");
        EXPECT_TRUE(p.wait_for("A=alpha-1 B=none")) << p.output();
        p.send("exit\r");
    });
    EXPECT_EQ(rc, 0);
    std::string log = error_log();
    EXPECT_NE(log.find("Could not set remote environment variable: ZZ_REFUSED"), std::string::npos) << log;
    // The refused variable is logged by name only; its value must not appear in the log.
    EXPECT_EQ(log.find("do-not-log-this-value"), std::string::npos) << log;
    // The forwarding leaves the configured list unchanged.
    EXPECT_STREQ(settings.env_vars, "KRT_FWD_MISSING,KRT_FWD_A,ZZ_REFUSED,KRT_FWD_B");
    for (const char *v : {"KRT_FWD_A", "ZZ_REFUSED", "KRT_FWD_B"})
        unsetenv(v);
}

// Ctrl-C can abort the connect of an interactive login; every way out of
// the session leaves SIGINT ignored again.
TEST_F(engine, ctrl_c_aborts_a_connect_and_the_handler_is_disarmed_on_every_return)
{
    // A listener whose queue is full: further connects wait for ever.
    sockaddr_in a;
    int listener = st::loopback_listener(0, &a);
    ASSERT_GE(listener, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking sockets make these connects return at once while they sit in the listener's
        // queue.
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(f);
    }
    // A 60 s time-out keeps the engine's own time-out from ending the connect before Ctrl-C does.
    settings.timeout = 60;

    struct interrupt_case {
        const char *name;
        std::function<void(server_record &)> edit;
        bool press_ctrl_c;
        const char *shown;
    };
    const interrupt_case table[] = {
        {"ctrl_c_while_connecting", [&](server_record &s) { s.ssh_port = ntohs(a.sin_port); }, true,
         "Connection interrupted by user"},
        {"host_node_missing", [](server_record &s) {
             s.enable_ssh = 'H';
             s.host_id = 998;
             set_field(s.machine_id, "7");
         },
         false, "Could not load HostNode details"},
    };
    for (const interrupt_case &c : table) {
        SCOPED_TRACE(c.name);
        auto s = st::make_server(39, "hang", rig::target_int("TARGET_PK_PORT"), rig::target("TARGET_USER"));
        c.edit(*s);
        child = std::make_unique<st::pty_child>();
        child->start(
            [&] {
                // The session is called directly in the pty child, so the child can look at SIGINT
                // after the session returns.
                int rc = run_server_session("xterm", login.c_str(), user, 23, prefs, settings, *s, nullptr, 'S',
                                            nullptr, "", keys, 0);
                struct sigaction now = {};
                // A null new action makes sigaction only read the current handler.
                sigaction(SIGINT, nullptr, &now);
                // The result and the handler state are packed into one exit code. An exit of 10
                // means result 1 with SIGINT ignored.
                return rc * 10 + (now.sa_handler == SIG_IGN ? 0 : 1);
            },
            tmp.file("krsh.log"));
        if (c.press_ctrl_c) {
            // the connect is under way once the row exists
            for (int i = 0; i < 200 && count("serveractivity_logs") == 0; ++i)
                usleep(50000);
            usleep(200000);
            kill(child->pid(), SIGINT);
        }
        EXPECT_EQ(child->wait_exit(60), 10) << "result 1, SIGINT ignored afterwards\n" << shown();
        EXPECT_NE(shown().find(c.shown), std::string::npos) << shown();
    }
    // The rows are not cleared between cases, and the host_node_missing case writes none. The only
    // row is therefore the one from the interrupted connect.
    EXPECT_EQ(row_status(), "FAILED: Connection interrupted by user");
    for (int f : fillers)
        close(f);
    close(listener);
}

// The title bar fills the terminal's width up to 255 columns; message
// lines follow only when given.
TEST(banner, title_width_and_lines)
{
    struct banner_case {
        const char *name;
        int cols;
        bool tty;
        std::string title;
        const char *line1;
        const char *line2;
        std::string expected;
    };
    std::string long_title(120, 'L');
    // Width example: 30 columns minus the 4 of "web1" leaves 26 spaces. At 300 columns the width
    // is capped at 255, which leaves 251.
    const banner_case table[] = {
        {"filled_to_the_width", 30, true, "web1", "one", "two",
         "\r\n\n\033[0;37;44mweb1" + std::string(26, ' ') + "\033[0m\r\n\none\r\ntwo\r\n"},
        {"wide_terminal_stops_at_255", 300, true, "web1", nullptr, nullptr,
         "\r\n\n\033[0;37;44mweb1" + std::string(251, ' ') + "\033[0m\r\n\n"},
        {"longer_title_printed_whole", 40, true, long_title, "", nullptr,
         "\r\n\n\033[0;37;44m" + long_title + "\033[0m\r\n\n"},
        {"no_terminal_size", 80, false, "web1", nullptr, "second only",
         "\r\n\n\033[0;37;44mweb1\033[0m\r\n\nsecond only\r\n"},
        // a stored name and a server's error text are shown, never obeyed
        {"control_characters_shown_as_text", 30, true, "web\033]52;c;SGk=\007\033[2J", "a\033]0;t\007",
         "b\r\nc\xc2\x9b" "2J",
         "\r\n\n\033[0;37;44mweb?]52;c;SGk=??[2J" + std::string(11, ' ') + "\033[0m\r\n\na?]0;t?\r\nb??c?2J\r\n"},
        {"filled_by_columns_not_bytes", 10, true, "d\xc3\xa9lta", nullptr, nullptr,
         "\r\n\n\033[0;37;44md\xc3\xa9lta     \033[0m\r\n\n"},
    };
    for (const banner_case &c : table) {
        SCOPED_TRACE(c.name);
        rig::temp_dir tmp;
        std::string out_file = tmp.file("out");
        st::pty_child child;
        child.start(
            [&] {
                // The UTF-8 locale is needed for the width to be counted in characters rather than
                // bytes.
                setlocale(LC_ALL, "C.UTF-8");
                // With standard input on /dev/null, no terminal size is found. The title then gets
                // no padding, as in the no_terminal_size case.
                if (!c.tty) {
                    int null = open("/dev/null", O_RDONLY);
                    dup2(null, 0);
                }
                // the bytes exactly as printed, before the pty adds anything
                int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(fd, 1);
                print_server_banner(c.title.c_str(), c.line1, c.line2, 1);
                return 0;
            },
            tmp.file("err"), c.cols, 24);
        EXPECT_EQ(child.wait_exit(), 0);
        // An empty line1 with no line2 prints nothing after the title, as the longer-title case
        // shows.
        EXPECT_EQ(rig::read_all(out_file), c.expected);
    }
}

}  // namespace
