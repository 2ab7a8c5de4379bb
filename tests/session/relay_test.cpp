// The interactive relay: output arrives without a key being pressed, the
// login ends with the server's shell, a stalled terminal costs no CPU,
// window sizes reach the remote pty, and krexit ends the login at once.
#include "session_support.h"

#include "config/kr_conf.h"
#include "db/db.h"
#include "support/stall_proxy.h"

#include <grp.h>
#include <sys/resource.h>

namespace {

using relay = st::engine_fixture;

std::unique_ptr<server_record> login_server()
{
    return st::make_server(81, "relay", rig::target_int("TARGET_PK_PORT"), rig::target("TARGET_USER"));
}

TEST_F(relay, long_output_then_sentinel_without_a_key_and_exit_returns)
{
    auto s = login_server();
    int rc = run(*s, nullptr, "", 0, [&](st::pty_child &p) {
        ASSERT_TRUE(p.wait_for(rig::target("TARGET_USER_PROMPT"))) << p.output();
        p.send("seq 1 5000; echo SENTINEL-$((6*7))\r");
        // nothing more is typed until the sentinel shows
        ASSERT_TRUE(p.wait_for("\r\n5000\r\n", 60)) << p.output().substr(p.output().size() > 2000 ? p.output().size() - 2000 : 0);
        ASSERT_TRUE(p.wait_for("SENTINEL-42", 60));
        p.send("exit\r");
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(row_status(), "SUCCESS: done");
}

// While the user's terminal takes nothing, the relay waits: it neither
// spins on the terminal nor on the server.
TEST_F(relay, stalled_terminal_costs_no_cpu)
{
    auto s = login_server();
    double used = -1;
    int rc = run(*s, nullptr, "", 0, [&](st::pty_child &p) {
        ASSERT_TRUE(p.wait_for(rig::target("TARGET_USER_PROMPT"))) << p.output();
        p.send("yes stalled-terminal | head -c 50000000\r");
        ASSERT_TRUE(p.wait_for("stalled-terminal"));
        // stop reading: the pty fills and the relay must block
        double before = st::cpu_seconds(p.pid());
        sleep(3);
        used = st::cpu_seconds(p.pid()) - before;
        p.send("\x03");
        p.send("echo DONE-$((5*5))\r");
        ASSERT_TRUE(p.wait_for("DONE-25", 120));
        p.send("exit\r");
    });
    EXPECT_EQ(rc, 0);
    EXPECT_GE(used, 0);
    EXPECT_LT(used, 1.0) << "CPU seconds used in 3 s while the terminal was stalled";
}

// The remote pty gets the terminal's size at the start and after every
// change, a size beyond the bound cut to it (and said in the log).
TEST_F(relay, window_size_reaches_the_remote_pty)
{
    struct size_case {
        const char *name;
        int cols, rows;              // at the start
        int later_cols, later_rows;  // after a change
        const char *first, *later;   // what `stty size` shows there
        const char *logged;          // "" when nothing is cut
    };
    const size_case cases[] = {
        {"as the terminal has it", 100, 40, 132, 50, "\r40 100\r\n", "\r50 132\r\n", ""},
        {"over the bound at the start", 30000, 30000, 120, 45, "\r1000 1000\r\n", "\r45 120\r\n",
         "Window size 30000x30000 cut to 1000x1000\n"},
        {"over the bound after a change", 100, 40, 6000, 30000, "\r40 100\r\n", "\r1000 1000\r\n",
         "Window size 6000x30000 cut to 1000x1000\n"},
    };
    auto s = login_server();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(tmp.file("krsh.log"), std::ios::trunc);
        in_child = [&c] {
            winsize ws = {};
            ws.ws_col = static_cast<unsigned short>(c.cols);
            ws.ws_row = static_cast<unsigned short>(c.rows);
            ioctl(STDIN_FILENO, TIOCSWINSZ, &ws);
        };
        int rc = run(*s, nullptr, "", 0, [&](st::pty_child &p) {
            ASSERT_TRUE(p.wait_for(rig::target("TARGET_USER_PROMPT"))) << p.output();
            p.send("stty size\r");
            ASSERT_TRUE(p.wait_for(c.first)) << "initial size" << p.output();
            p.resize(c.later_cols, c.later_rows);
            bool seen = false;
            // the resize and the typed line race; ask until the new size shows
            for (int i = 0; i < 5 && !seen; ++i) {
                p.send("stty size\r");
                seen = p.wait_for(c.later, 5);
            }
            EXPECT_TRUE(seen) << p.output();
            p.send("exit\r");
        });
        EXPECT_EQ(rc, 0);
        const std::string log = error_log();
        if (*c.logged == '\0')
            EXPECT_EQ(log.find("Window size"), std::string::npos) << log;
        else
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
}

// krexit ends the login without a byte to the server; with more text after
// it, the line is the server's.
TEST_F(relay, krexit_ends_the_login_without_sending_it)
{
    settings.internal_cmds = 1;
    settings.log_ssh = 1;
    login = "gw_krexit";
    auto s = login_server();
    int rc = run(*s, nullptr, "", 0, [&](st::pty_child &p) {
        ASSERT_TRUE(p.wait_for(rig::target("TARGET_USER_PROMPT"))) << p.output();
        p.send("krexit now\r");
        ASSERT_TRUE(p.wait_for("krexit: command not found")) << p.output();
        p.send("krexit\r");
    });
    EXPECT_EQ(rc, 0) << shown();
    std::string file = db->value(db->p("SELECT `file` FROM `__PREFIX__sshlogs` WHERE `type`='input'"));
    EXPECT_EQ(rig::read_all(file), "krexit now\r");
}

// Gaps of more than 15 seconds on either side are summed on the row.
TEST_F(relay, idle_gaps_are_stored_on_the_row)
{
    st::shifted_clock clock;
    auto s = login_server();
    int rc = run(*s, nullptr, "", 0, [&](st::pty_child &p) {
        ASSERT_TRUE(p.wait_for(rig::target("TARGET_USER_PROMPT"))) << p.output();
        // the prompt's arrival is taken down before the clock moves
        ASSERT_TRUE(st::wait_until_asleep(p.pid()));
        clock.advance(17);
        p.send("echo idle-$((3+4))\r");
        ASSERT_TRUE(p.wait_for("idle-7")) << p.output();
        p.send("exit\r");
    });
    EXPECT_EQ(rc, 0);
    auto times = db->value(db->p("SELECT CONCAT(`input_idle_time`, ' ', `output_idle_time`) FROM "
                                 "`__PREFIX__serveractivity_logs`"));
    int input_idle = 0, output_idle = 0;
    std::istringstream(times) >> input_idle >> output_idle;
    EXPECT_GE(input_idle, 16) << times;
    EXPECT_GE(output_idle, 16) << times;
}

// Output that keeps coming is no idle time, however long it lasts: the
// clock moves a second at a time while the server floods the terminal
// for half a minute of its time.
TEST_F(relay, busy_output_is_no_idle_time)
{
    st::shifted_clock clock;
    auto s = login_server();
    int rc = run(*s, nullptr, "", 0, [&](st::pty_child &p) {
        ASSERT_TRUE(p.wait_for(rig::target("TARGET_USER_PROMPT"))) << p.output();
        p.send("timeout 3 yes busy-output; echo flood-$((2*9))-done\r");
        ASSERT_TRUE(p.wait_for("busy-output\r\nbusy-output")) << p.output();
        bool done = false;
        for (int i = 0; i < 30; ++i) {
            clock.advance(1);
            p.pump(50);
            done = done || p.output().find("flood-18-done") != std::string::npos;
            p.drop_output(64);
        }
        for (int i = 0; i < 600 && !done; ++i) {
            p.pump(100);
            done = p.output().find("flood-18-done") != std::string::npos;
            p.drop_output(64);
        }
        ASSERT_TRUE(done);
        p.send("exit\r");
    });
    EXPECT_EQ(rc, 0);
    auto times = db->value(db->p("SELECT CONCAT(`input_idle_time`, ' ', `output_idle_time`) FROM "
                                 "`__PREFIX__serveractivity_logs`"));
    int input_idle = -1, output_idle = -1;
    std::istringstream(times) >> input_idle >> output_idle;
    EXPECT_EQ(output_idle, 0) << times;
}

// The idle-time write that the first key after an idle gap causes goes to
// a database that has stopped answering: the key and the server's answer
// still pass at once, and the sums reach the row once it answers again.
TEST_F(relay, stalled_database_holds_no_key)
{
    st::shifted_clock clock;
    db->use_tcp();
    rig::stall_proxy proxy(db->port());
    db_config.db_port = proxy.port();
    // longer than the test waits for the key's answer
    set_test_db_time_limits({8, 8});
    auto s = login_server();
    int rc = run(*s, nullptr, "", 0, [&](st::pty_child &p) {
        ASSERT_TRUE(p.wait_for(rig::target("TARGET_USER_PROMPT"))) << p.output();
        ASSERT_TRUE(st::wait_until_asleep(p.pid()));
        proxy.stall(true);
        clock.advance(17);
        p.send("echo stalled-db-$((6+7))\r");
        EXPECT_TRUE(p.wait_for("stalled-db-13", 4)) << p.output();
        proxy.stall(false);
        p.send("exit\r");
    });
    set_test_db_time_limits({0, 0});
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(row_status(), "SUCCESS: done");
    auto times = db->value(db->p("SELECT CONCAT(`input_idle_time`, ' ', `output_idle_time`) FROM "
                                 "`__PREFIX__serveractivity_logs`"));
    int input_idle = 0, output_idle = 0;
    std::istringstream(times) >> input_idle >> output_idle;
    EXPECT_GE(input_idle, 16) << times;
}

// A server that stops answering (its processes stopped: a black hole)
// ends the login after the time-out with a message and a row that says
// so; before that, an idle server that answers the keep-alives keeps it.
TEST_F(relay, silent_server_ends_the_login_after_the_time_out)
{
    settings.timeout = 4;
    st::private_sshd sshd({}, tmp.file("sshd.log"));
    auto s = st::make_server(82, "blackhole", sshd.port(), rig::target("TARGET_USER"));
    std::vector<pid_t> stopped;
    int rc = run(*s, nullptr, "", 0, [&](st::pty_child &p) {
        ASSERT_TRUE(p.wait_for(rig::target("TARGET_USER_PROMPT"))) << p.output();
        // quiet for longer than the time-out, but answering
        p.pump(4500);
        p.send("echo alive-$((4*5))\r");
        ASSERT_TRUE(p.wait_for("alive-20")) << p.output();
        stopped = sshd.connection_processes();
        for (pid_t pid : stopped)
            kill(pid, SIGSTOP);
        EXPECT_TRUE(p.wait_for("Timeout waiting for server response.", 15)) << p.output();
    });
    for (pid_t pid : stopped)
        kill(pid, SIGKILL);
    EXPECT_EQ(rc, 8) << shown();
    EXPECT_EQ(row_status(), "FAILED: Timeout waiting for server response");
    EXPECT_NE(error_log().find("Server blackhole silent for 4 s"), std::string::npos) << error_log();
}

// A server that answers late (a loaded target, a link with a full queue)
// is no silent one: with the default time-out, an idle login whose
// server's every byte comes 4 s late lasts well past twice the time-out.
TEST_F(relay, late_replies_keep_an_idle_login)
{
    settings.timeout = 30;
    rig::stall_proxy proxy(rig::target_int("TARGET_PK_PORT"));
    auto s = st::make_server(81, "late", proxy.port(), rig::target("TARGET_USER"));
    int rc = run(*s, nullptr, "", 0, [&](st::pty_child &p) {
        ASSERT_TRUE(p.wait_for(rig::target("TARGET_USER_PROMPT"))) << p.output();
        proxy.delay_replies(4000);
        p.pump(75000);
        p.send("echo late-$((4*4))\r");
        EXPECT_TRUE(p.wait_for("late-16")) << p.output();
        p.send("exit\r");
    });
    EXPECT_EQ(rc, 0) << shown() << error_log();
    EXPECT_EQ(row_status(), "SUCCESS: done");
}

// Lines of `fill` up to `bytes` in all, as a paste of text would bring
// them.
std::string pasted_lines(size_t bytes, char fill)
{
    std::string line(63, fill);
    line += '\n';
    std::string text;
    text.reserve(bytes + line.size());
    while (text.size() < bytes)
        text += line;
    return text;
}

std::string last_of(const std::string &text, size_t n = 600)
{
    return text.substr(text.size() > n ? text.size() - n : 0);
}

// A server that takes everything the user pastes, at its own pace, and
// prints nothing is alive: the window adjustments it sends and its
// keep-alive replies, which the SSH library reads by itself while it
// writes, are heard as output is. (The remote terminal is raw: with its
// echo merely off, OpenSSH answers each write to it with a packet of the
// size written, which the library refuses beyond 40000 bytes.)
TEST_F(relay, a_long_paste_without_output_keeps_the_login)
{
    settings.timeout = 4;
    auto s = login_server();
    int rc = run(*s, nullptr, "", 0, [&](st::pty_child &p) {
        ASSERT_TRUE(p.wait_for(rig::target("TARGET_USER_PROMPT"))) << p.output();
        // about 200 kB/s: the paste spends most of its time at the window
        p.send("stty raw -echo; echo reading-$((2+3)); "
               "awk '/^end$/ { exit } NR % 1000 == 0 { system(\"sleep 0.3\") }'; "
               "stty sane; echo pasted-$((6*7))\r");
        ASSERT_TRUE(p.wait_for("reading-5")) << p.output();
        std::string paste = pasted_lines(3 << 20, 'p') + "end\n";
        EXPECT_EQ(p.paste(paste, 120), paste.size()) << last_of(p.output());
        EXPECT_TRUE(p.wait_for("pasted-42", 60)) << last_of(p.output());
        p.send("exit\r");
    });
    EXPECT_EQ(rc, 0) << last_of(shown()) << error_log();
    EXPECT_EQ(row_status(), "SUCCESS: done");
}

// A long paste into a terminal that reads lines without echo: sshd answers
// each write into it with an IGNORE packet as long as the write, which the
// SSH library refuses beyond 40000 bytes, and a server that holds much of
// the paste (its program reads late, or the server is busy) writes it in
// pieces that large. Whether the program reads at once or only later, even
// a prompt that turns echo off only when it starts reading, the login stays
// and every byte arrives.
TEST_F(relay, a_long_paste_into_a_terminal_without_echo_keeps_the_login)
{
    struct reader_case {
        const char *what;
        const char *before_reading;
    };
    const reader_case readers[] = {
        {"reading at once", "stty -echo; echo held-$((1+2)); "},
        {"reading late", "stty -echo; echo held-$((1+2)); sleep 3; "},
        {"echo off when reading starts late", "echo held-$((1+2)); sleep 4; stty -echo; "},
    };
    // long lines: the program takes the paste in large pieces
    std::string paste;
    const std::string line = std::string(1023, 'n') + "\n";
    while (paste.size() < (2u << 20))
        paste += line;
    for (const reader_case &c : readers) {
        SCOPED_TRACE(c.what);
        db->exec(db->p("DELETE FROM `__PREFIX__serveractivity_logs`"));
        auto s = login_server();
        int rc = run(*s, nullptr, "", 0, [&](st::pty_child &p) {
            ASSERT_TRUE(p.wait_for(rig::target("TARGET_USER_PROMPT"))) << p.output();
            p.send(std::string(c.before_reading) + "wc -c; stty sane; echo pasted-$((2*3))\r");
            ASSERT_TRUE(p.wait_for("held-3")) << p.output();
            EXPECT_EQ(p.paste(paste, 120), paste.size()) << last_of(p.output());
            p.send("\x04");
            EXPECT_TRUE(p.wait_for(std::to_string(paste.size()) + "\r\n", 60)) << last_of(p.output());
            EXPECT_TRUE(p.wait_for("pasted-6", 60)) << last_of(p.output());
            p.send("exit\r");
        });
        EXPECT_EQ(rc, 0) << last_of(shown()) << error_log();
        EXPECT_EQ(row_status(), "SUCCESS: done");
    }
}

// What pacing cannot prevent: a paste that a raw terminal without echo
// held whole (nothing answers there, so nothing holds the paste back) and
// that the program then reads without echo, in pieces that may be larger
// than the SSH library takes (on a quiet machine they are). The paste
// either arrives whole or the session ends saying why, on the terminal, in
// the row and in the log, not as an unexplained network error.
TEST_F(relay, a_packet_too_large_for_the_library_is_named)
{
    std::string paste;
    const std::string line = std::string(1023, 'r') + "\n";
    while (paste.size() < (2u << 20))
        paste += line;
    const std::string too_large = "The server sent a packet larger than the SSH library accepts.";
    auto s = login_server();
    int rc = run(*s, nullptr, "", 0, [&](st::pty_child &p) {
        ASSERT_TRUE(p.wait_for(rig::target("TARGET_USER_PROMPT"))) << p.output();
        p.send("stty raw -echo; echo held-$((1+2)); sleep 3; stty -raw; wc -c; stty sane; echo pasted-$((2*3))\r");
        ASSERT_TRUE(p.wait_for("held-3")) << p.output();
        if (p.paste(paste, 120) == paste.size())
            p.send("\x04");
        for (int i = 0; i < 1200 && p.output().find(too_large) == std::string::npos &&
                        p.output().find("pasted-6") == std::string::npos;
             ++i)
            p.pump(100);
        if (p.output().find("pasted-6") != std::string::npos) {
            EXPECT_NE(p.output().find(std::to_string(paste.size()) + "\r\n"), std::string::npos)
                << last_of(p.output());
            p.send("exit\r");
        }
    });
    if (shown().find("pasted-6") != std::string::npos) {
        EXPECT_EQ(rc, 0) << last_of(shown());
        EXPECT_EQ(row_status(), "SUCCESS: done");
        return;
    }
    EXPECT_NE(shown().find(too_large), std::string::npos) << last_of(shown());
    EXPECT_EQ(rc, 5) << last_of(shown());
    EXPECT_EQ(row_status(), "FAILED: Network error: packet too large");
    EXPECT_NE(error_log().find("Channel read error: (-41) "), std::string::npos) << error_log();
    EXPECT_NE(error_log().find("the server sent a packet larger than the SSH library accepts (40000 bytes)"),
              std::string::npos)
        << error_log();
}

// A program that takes no input for a while holds a paste at the server's
// window: the login stays while the server answers keep-alives, and what
// the program prints meanwhile reaches the user at once, not after the
// paste has gone through.
TEST_F(relay, output_flows_while_a_paste_waits_for_the_server)
{
    settings.timeout = 4;
    auto s = login_server();
    int rc = run(*s, nullptr, "", 0, [&](st::pty_child &p) {
        ASSERT_TRUE(p.wait_for(rig::target("TARGET_USER_PROMPT"))) << p.output();
        p.send("stty raw -echo; echo held-$((1+2)); sleep 6; "
               "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo tick-$i; sleep 1; done; "
               "echo reading-$((2+2)); sed '/^end$/q' >/dev/null; stty sane; echo pasted-$((2*3))\r");
        ASSERT_TRUE(p.wait_for("held-3")) << p.output();
        // more than the server's window and the buffers behind it
        std::string paste = pasted_lines(3 << 20, 't') + "end\n";
        size_t taken = p.paste(paste, 11);
        EXPECT_NE(p.output().find("tick-3"), std::string::npos) << last_of(p.output());
        EXPECT_EQ(p.output().find("reading-4"), std::string::npos) << "the paste was not held";
        taken += p.paste(paste.substr(taken), 60);
        EXPECT_EQ(taken, paste.size()) << last_of(p.output());
        EXPECT_TRUE(p.wait_for("pasted-6", 60)) << last_of(p.output());
        p.send("exit\r");
    });
    EXPECT_EQ(rc, 0) << last_of(shown()) << error_log();
    EXPECT_EQ(row_status(), "SUCCESS: done");
}

// A paste held at the window of a server that then stops: the write that
// waits for it ends the login after the time-out, as any silence does.
TEST_F(relay, a_write_to_a_stopped_server_ends_the_login_after_the_time_out)
{
    settings.timeout = 4;
    st::private_sshd sshd({}, tmp.file("sshd.log"));
    auto s = st::make_server(82, "blackhole", sshd.port(), rig::target("TARGET_USER"));
    std::vector<pid_t> stopped;
    int rc = run(*s, nullptr, "", 0, [&](st::pty_child &p) {
        ASSERT_TRUE(p.wait_for(rig::target("TARGET_USER_PROMPT"))) << p.output();
        p.send("stty -echo; echo held-$((1+2)); sleep 600\r");
        ASSERT_TRUE(p.wait_for("held-3")) << p.output();
        std::string paste = pasted_lines(3 << 20, 'q');
        EXPECT_LT(p.paste(paste, 4), paste.size());
        stopped = sshd.connection_processes();
        for (pid_t pid : stopped)
            kill(pid, SIGSTOP);
        EXPECT_TRUE(p.wait_for("Timeout waiting for server response.", 20)) << last_of(p.output());
    });
    for (pid_t pid : stopped)
        kill(pid, SIGKILL);
    EXPECT_EQ(rc, 8) << last_of(shown());
    EXPECT_EQ(row_status(), "FAILED: Timeout waiting for server response");
    EXPECT_NE(error_log().find("Server blackhole silent for 4 s"), std::string::npos) << error_log();
}

// An account at its process limit cannot start the thread that writes
// the idle times beside the relay: the login goes on, and the sums reach
// the row when it ends.
TEST_F(relay, idle_times_are_stored_without_their_writer_thread)
{
    st::shifted_clock clock;
    // root has no process limit: the session runs as an account of its
    // own, already at its limit, and reaches the database by TCP
    db->use_tcp();
    in_child = [] {
        rlimit one = {1, 1};
        if (setrlimit(RLIMIT_NPROC, &one) != 0 || setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(90);
    };
    auto s = login_server();
    int rc = run(*s, nullptr, "", 0, [&](st::pty_child &p) {
        ASSERT_TRUE(p.wait_for(rig::target("TARGET_USER_PROMPT"))) << p.output();
        ASSERT_TRUE(st::wait_until_asleep(p.pid()));
        clock.advance(17);
        p.send("echo idle-$((3+4))\r");
        ASSERT_TRUE(p.wait_for("idle-7")) << p.output();
        p.send("exit\r");
    });
    EXPECT_EQ(rc, 0) << shown() << error_log();
    EXPECT_EQ(row_status(), "SUCCESS: done");
    auto times = db->value(db->p("SELECT CONCAT(`input_idle_time`, ' ', `output_idle_time`) FROM "
                                 "`__PREFIX__serveractivity_logs`"));
    int input_idle = 0, output_idle = 0;
    std::istringstream(times) >> input_idle >> output_idle;
    EXPECT_GE(input_idle, 16) << times;
    EXPECT_NE(error_log().find("no thread for them"), std::string::npos) << error_log();
}

// A log directory that takes no more (full, or a file size limit, as
// here) ends a recorded login: the user is told, the result makes the
// menu wait for a key before it draws over the message, and the row says
// why the login ended.
TEST_F(relay, a_recording_that_cannot_be_written_ends_the_login)
{
    settings.log_ssh = 2;
    auto s = login_server();
    rlimit saved = {};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 64 * 1024;
    // the child inherits both: a write past the limit fails as on a full disk
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = run(*s, nullptr, "", 0, [&](st::pty_child &p) {
        setrlimit(RLIMIT_FSIZE, &saved);
        ASSERT_TRUE(p.wait_for(rig::target("TARGET_USER_PROMPT"))) << p.output();
        p.send("seq 1 40000\r");
        EXPECT_TRUE(p.wait_for("Log error.", 60)) << p.output().substr(p.output().size() > 500 ? p.output().size() - 500 : 0);
    });
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(rc, 9);
    EXPECT_EQ(row_status(), "FAILED: Recording failed");
    EXPECT_NE(error_log().find("Could not write to SSH output log: (27)"), std::string::npos) << error_log();
}

// Keys reach the server only once they are in the input recording: a
// command pasted when the recording can take no more (a file size limit
// here, as a full disk would do) is not sent, and the login ends as for
// any recording failure.
TEST_F(relay, keys_that_cannot_be_recorded_are_not_sent)
{
    settings.log_ssh = 1;
    rig::temp_dir shared;
    rig::run("chmod 777 " + rig::shell_quote(shared.path()));
    const std::string marker = shared.file("ran");
    in_child = [] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit small = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &small);
    };
    auto s = login_server();
    int rc = run(*s, nullptr, "", 0, [&](st::pty_child &p) {
        ASSERT_TRUE(p.wait_for(rig::target("TARGET_USER_PROMPT"))) << p.output();
        // a comment that leaves the recording a few bytes short of the limit
        p.send("#" + std::string(4080, 'k') + "\r");
        ASSERT_TRUE(p.wait_for(rig::target("TARGET_USER_PROMPT"))) << last_of(p.output());
        p.send("touch " + marker + "\r");
        EXPECT_TRUE(p.wait_for("Log error.")) << last_of(p.output());
    });
    EXPECT_EQ(rc, 9) << last_of(shown());
    EXPECT_EQ(row_status(), "FAILED: Recording failed");
    EXPECT_NE(error_log().find("Could not write to SSH input log: (27)"), std::string::npos) << error_log();
    // what reached the server has had its time to run
    for (int i = 0; i < 30 && access(marker.c_str(), F_OK) != 0; ++i)
        usleep(100000);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a key that is not in the recording reached the server";
}

// The user sees server output only once it is in the full recording: a
// shell killed (SIGKILL, which nothing can catch) while its terminal write
// waits for a client that reads slowly has shown nothing that the
// recording lacks. On each road that shows a server's output as it comes.
TEST_F(relay, output_is_shown_only_once_recorded)
{
    settings.log_ssh = 3;
    const char *flood = "i=0; while [ $i -lt 200000 ]; do i=$((i+1)); echo krline-$i; done";
    struct road_case {
        const char *road;
        const char *command;  // null: an interactive login
        int virtual_flag;
    };
    const road_case roads[] = {
        {"interactive login", nullptr, 0},
        {"virtual-shell command", flood, 1},
    };
    for (const road_case &c : roads) {
        SCOPED_TRACE(c.road);
        db->exec(db->p("DELETE FROM `__PREFIX__sshlogs`; DELETE FROM `__PREFIX__serveractivity_logs`"));
        auto s = login_server();
        run(*s, c.command, "", c.virtual_flag, [&](st::pty_child &p) {
            if (!c.command) {
                ASSERT_TRUE(p.wait_for(rig::target("TARGET_USER_PROMPT"))) << p.output();
                p.send(std::string(flood) + "\r");
            }
            ASSERT_TRUE(p.wait_for("krline-100\r\n", 60)) << last_of(p.output());
            // the client stops reading: the shell's write to the terminal waits
            const std::string syscall = "/proc/" + std::to_string(p.pid()) + "/syscall";
            bool waiting = false;
            for (int i = 0; i < 600 && !waiting; ++i) {
                waiting = rig::read_all(syscall).rfind("1 0x1 ", 0) == 0;
                if (!waiting)
                    usleep(50000);
            }
            ASSERT_TRUE(waiting) << rig::read_all(syscall);
            kill(p.pid(), SIGKILL);
        });
        // the remote pty ends lines with CR LF, the command's pipe with LF
        const std::string eol = c.command ? "\n" : "\r\n";
        const std::string received = shown();
        std::regex line("krline-(\\d+)\r\n");
        long shown_last = 0;
        for (auto it = std::sregex_iterator(received.begin(), received.end(), line); it != std::sregex_iterator(); ++it)
            shown_last = std::max(shown_last, std::stol((*it)[1]));
        ASSERT_GT(shown_last, 100);
        std::string file = db->value(db->p("SELECT `file` FROM `__PREFIX__sshlogs` WHERE `type`='full'"));
        std::string recorded = rig::read_all(file);
        EXPECT_NE(recorded.find("krline-" + std::to_string(shown_last) + eol), std::string::npos)
            << "shown up to krline-" << shown_last << ", recorded up to " << last_of(recorded, 40);
    }
}

// A time-out of 0 means none: the login lasts while the server is quiet.
TEST_F(relay, no_time_out_setting_keeps_a_quiet_login)
{
    settings.timeout = 0;
    auto s = login_server();
    int rc = run(*s, nullptr, "", 0, [&](st::pty_child &p) {
        ASSERT_TRUE(p.wait_for(rig::target("TARGET_USER_PROMPT"))) << p.output();
        p.send("sleep 2; echo quiet-$((2+2))\r");
        EXPECT_TRUE(p.wait_for("quiet-4")) << p.output();
        p.send("exit\r");
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(shown().find("Timeout waiting for server response."), std::string::npos);
}

// With internal commands off, krexit is an ordinary line for the server.
TEST_F(relay, krexit_is_a_plain_line_without_internal_commands)
{
    settings.internal_cmds = 0;
    auto s = login_server();
    int rc = run(*s, nullptr, "", 0, [&](st::pty_child &p) {
        ASSERT_TRUE(p.wait_for(rig::target("TARGET_USER_PROMPT"))) << p.output();
        p.send("krexit\r");
        ASSERT_TRUE(p.wait_for("krexit: command not found")) << p.output();
        p.send("exit\r");
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace


