// Where a session goes (the engine or the virtual shell of a confined
// user), and the virtual shell itself: its prompt, history, refusals and
// the recording of the commands it runs.
#include "session_support.h"

#include "memory_cap.h"

#include "login/login_state.h"
#include "session/dispatcher.h"

#include <readline/history.h>
#include <sys/ptrace.h>

namespace {

class dispatch : public st::engine_fixture {
protected:
    int open(const server_record &s, const char *command, char mode, const char *second,
             const std::function<void(st::pty_child &)> &script, const std::string &home = "")
    {
        child = std::make_unique<st::pty_child>();
        child->start(
            [&] {
                // the history file is named by the account's passwd entry
                static passwd account{};
                static std::string home_dir;
                home_dir = home;
                account.pw_name = login.data();
                account.pw_dir = home_dir.data();
                gateway_account = home.empty() ? nullptr : &account;
                // as the login sets up readline
                history_comment_char = '#';
                history_write_timestamps = 1;
                return open_server_session("xterm", login.c_str(), user, 22, prefs, settings, s, command, mode, second,
                                           "", keys);
            },
            tmp.file("krsh.log"));
        if (script)
            script(*child);
        return child->wait_exit(90);
    }

    // A confined user whose command group `group` holds one rule.
    void guard_with(char type, int group, const std::string &pattern)
    {
        user.jail = 1;
        settings.cmd_guard = 1;
        user.command_guard_type = type;
        user.commandgroup_id = group;
        char rule[64];
        size_t len = 0;
        base64_encode(reinterpret_cast<const unsigned char *>(pattern.data()), pattern.size(), rule, sizeof rule, &len);
        db->exec(db->p("INSERT INTO `__PREFIX__commands` (`id`, `name`, `regex`) VALUES (1,'rule','" +
                       std::string(rule, len) + "');INSERT INTO `__PREFIX__commandgroup_commands` "
                       "(`commandgroup_id`, `command_id`) VALUES (" + std::to_string(group) + ",1)"));
    }
};

// jail x mode x command x enable_ssh
TEST_F(dispatch, confined_users_get_the_virtual_shell_for_logins_only)
{
    enum class went { shell, command, copy, virtual_shell, refused };
    struct dispatch_case {
        const char *name;
        int jail;
        const char *command;
        char mode;
        char enable_ssh;
        went expected;
    };
    std::string upload = tmp.write("upload.txt", "data");
    std::string download = tmp.file("download.txt");
    const dispatch_case table[] = {
        {"free_user_login", 0, nullptr, 'S', 'Y', went::shell},
        {"free_user_command", 0, "echo cmd-$((3*3))", 'S', 'Y', went::command},
        {"free_user_ssh_off", 0, nullptr, 'S', 'N', went::refused},
        {"jailed_login", 1, nullptr, 'S', 'Y', went::virtual_shell},
        {"jailed_login_ssh_off", 1, nullptr, 'S', 'N', went::refused},
        {"jailed_command", 1, "echo cmd-$((3*3))", 'S', 'Y', went::command},
        {"jailed_upload", 1, upload.c_str(), 'C', 'Y', went::copy},
        {"jailed_download", 1, "/etc/hostname", 'D', 'Y', went::copy},
    };
    for (const dispatch_case &c : table) {
        SCOPED_TRACE(c.name);
        db->exec(db->p("DELETE FROM `__PREFIX__serveractivity_logs`"));
        user.jail = c.jail;
        auto s = st::make_server(91, "dispatch", rig::target_int("TARGET_PK_PORT"), rig::target("TARGET_USER"));
        s->enable_ssh = c.enable_ssh;
        const char *second = c.mode == 'C' ? "/tmp/krt-never-written" : c.mode == 'D' ? download.c_str() : nullptr;
        int rc = open(*s, c.command, c.mode, second, [&](st::pty_child &p) {
            if (c.expected == went::shell) {
                ASSERT_TRUE(p.wait_for(rig::target("TARGET_USER_PROMPT"))) << p.output();
                p.send("exit\r");
            } else if (c.expected == went::virtual_shell) {
                ASSERT_TRUE(p.wait_for("[dispatch]#")) << p.output();
                p.send("\x04");
            }
        });
        std::string type = db->value(db->p("SELECT `type` FROM `__PREFIX__serveractivity_logs`"));
        switch (c.expected) {
        case went::shell:
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(type, "SHELL");
            break;
        case went::command:
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(type, "SHELL");
            EXPECT_NE(shown().find("cmd-9"), std::string::npos) << shown();
            break;
        case went::copy:
            EXPECT_EQ(type, "SCP");
            break;
        case went::virtual_shell:
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(count("serveractivity_logs"), 0);
            break;
        case went::refused:
            EXPECT_EQ(rc, 1);
            EXPECT_NE(shown().find("SSH not enabled"), std::string::npos) << shown();
            EXPECT_EQ(count("serveractivity_logs"), 0);
            break;
        }
    }
}

TEST_F(dispatch, virtual_shell_prompt_history_refusals_and_recordings)
{
    user.jail = 1;
    prefs.mexec_history = 50;
    settings.log_ssh = 2;
    login = "gw_virtual";
    rig::temp_dir home;
    auto s = st::make_server(92, "vs-host", rig::target_int("TARGET_PK_PORT"), rig::target("TARGET_USER"));
    std::string too_long(16385, 'x');
    int rc = open(
        *s, nullptr, 'S', nullptr,
        [&](st::pty_child &p) {
            ASSERT_TRUE(p.wait_for("[vs-host]#")) << p.output();
            p.send("echo vs-$((2+3))\r");
            ASSERT_TRUE(p.wait_for("vs-5\r\n")) << p.output();
            ASSERT_TRUE(p.wait_for("[vs-host]#"));
            p.send("   \r");
            ASSERT_TRUE(p.wait_for("[vs-host]#"));
            p.send("EXIT\r");
            ASSERT_TRUE(p.wait_for("EXIT: command not found")) << p.output();
            ASSERT_TRUE(p.wait_for("[vs-host]#"));
            p.send(too_long + "\r");
            ASSERT_TRUE(p.wait_for("Sorry, the command is too long.", 60)) << p.output().substr(p.output().size() - 300);
            ASSERT_TRUE(p.wait_for("[vs-host]#"));
            p.send("history\r");
            ASSERT_TRUE(p.wait_for("): history")) << p.output();
            ASSERT_TRUE(p.wait_for("[vs-host]#"));
            p.send("  exit  \r");
        },
        home.path());
    EXPECT_EQ(rc, 0) << shown();

    // the listing numbers from 0, with its own line last; the line that
    // was too long is not in it
    std::regex first("[\r\n]0 \\([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\\): echo vs-\\$\\(\\(2\\+3\\)\\)");
    EXPECT_TRUE(std::regex_search(shown(), first)) << shown();
    EXPECT_NE(shown().find(": EXIT\r\n"), std::string::npos);
    EXPECT_NE(shown().find("\n2 ("), std::string::npos);
    EXPECT_EQ(shown().find("\n3 ("), std::string::npos);

    std::string history = rig::read_all(home.file(".history"));
    EXPECT_TRUE(std::regex_search(history, std::regex("#\\d+\necho vs-\\$\\(\\(2\\+3\\)\\)\n"))) << history;
    EXPECT_NE(history.find("\nexit\n"), std::string::npos) << history;

    // every command is a session of its own, recorded: the command in the
    // input recording, its output in the full one
    auto files = db->rows(db->p("SELECT `type`, `file` FROM `__PREFIX__sshlogs` ORDER BY `id`"));
    ASSERT_GE(files.size(), 2u);
    EXPECT_EQ(files[0].substr(0, 6), "input\t");
    EXPECT_EQ(files[1].substr(0, 5), "full\t");
    EXPECT_EQ(rig::read_all(files[0].substr(6)), "echo vs-$((2+3))");
    EXPECT_NE(rig::read_all(files[1].substr(5)).find("vs-5"), std::string::npos);
}

TEST_F(dispatch, no_history_kept_when_the_preference_is_zero)
{
    user.jail = 1;
    prefs.mexec_history = 0;
    rig::temp_dir home;
    auto s = st::make_server(93, "vs-nohist", rig::target_int("TARGET_PK_PORT"), rig::target("TARGET_USER"));
    int rc = open(
        *s, nullptr, 'S', nullptr,
        [&](st::pty_child &p) {
            ASSERT_TRUE(p.wait_for("[vs-nohist]#")) << p.output();
            p.send("quit\r");
        },
        home.path());
    EXPECT_EQ(rc, 0);
    EXPECT_NE(access(home.file(".history").c_str(), F_OK), 0);
}

std::string repeated(const std::string &text, size_t times)
{
    std::string all;
    for (size_t i = 0; i < times; ++i)
        all += text;
    return all;
}

// Whatever a line at the virtual shell asks for, the shell holds no more
// than a line of it: typed on without end (readline reads key by key,
// whatever the client's terminal does), pasted, multiplied by a count, or
// by history expansion (`!#` repeats the line so far: 26 of them made a
// gigabyte of 60 typed characters). What goes beyond is left out with a
// word, and the line is refused and kept out of the history. A search ends
// after 256 keys (the rest go to the line), a keyboard macro records no
// more keys than a line holds. The shell's memory is watched from outside
// and capped.
TEST_F(dispatch, virtual_shell_holds_no_more_than_a_line)
{
    user.jail = 1;
    prefs.mexec_history = 50;
    // a login's terminal, which curses took: readline draws otherwise for
    // one that cannot move its cursor
    const char *term = getenv("TERM");
    const std::string saved_term = term ? term : "";
    setenv("TERM", "xterm-256color", 1);
    struct restore_term {
        const std::string &value;
        ~restore_term()
        {
            if (value.empty())
                unsetenv("TERM");
            else
                setenv("TERM", value.c_str(), 1);
        }
    } restore{saved_term};
    const std::string full(16384, 'a');
    const char *const left_out = "what follows is left out";
    const char *const refused = "Sorry, the command is too long.";
    struct bound_case {
        const char *name;
        std::string keys;  // typed at the prompt, Enter included
        const char *shown;
        const char *never;  // on the screen
    };
    const bound_case table[] = {
        {"history expansion that doubles the line", "echo aaaaaaaa" + repeated("!#", 26) + "\r", refused, nullptr},
        {"a line typed on past the bound", full + std::string(100, 'b') + "\r", left_out, "bbbb"},
        {"a paste past the bound", "\033[200~" + full + std::string(100, 'b') + "\033[201~\r", left_out, "bbbb"},
        {"a count past the room", "echo \0331" + std::string("00000") + "b\r", left_out, nullptr},
        {"a yank past the bound", std::string(10000, 'a') + "\x15" + std::string(10000, 'c') + "\x19\r", left_out,
         nullptr},
        {"a search past its bound", "\x12" + std::string(256, 'x') + "echo after-$((2+2))\r", "after-4", nullptr},
        // the macro's last key swaps the line's last two characters; the
        // macro is played once more
        {"a keyboard macro past the bound",
         "echo mark-$((1+1))ab\x18(" + repeated("\x01\x05", 8200) + "\x14\x18)\x18" "e\r", "mark-2ba", "mark-2ab"},
    };
    for (const bound_case &c : table) {
        SCOPED_TRACE(c.name);
        rig::temp_dir home;
        auto s = st::make_server(96, "vs-bound", rig::target_int("TARGET_PK_PORT"), rig::target("TARGET_USER"));
        bool capped = false;
        int rc = open(
            *s, nullptr, 'S', nullptr,
            [&](st::pty_child &p) {
                ASSERT_TRUE(p.wait_for("[vs-bound]#")) << p.output();
                rig::memory_cap cap([&] { return p.pid(); }, rig::resident_bytes(p.pid()) + 256u * 1024 * 1024);
                p.send(c.keys);
                const bool seen = p.wait_for(c.shown, 120);
                capped = cap.exceeded();
                if (!seen)
                    kill(p.pid(), SIGKILL);
                ASSERT_TRUE(seen) << p.output().substr(p.output().size() > 600 ? p.output().size() - 600 : 0);
                ASSERT_TRUE(p.wait_for("[vs-bound]#", 60));
                p.send("exit\r");
            },
            home.path());
        EXPECT_FALSE(capped);
        EXPECT_EQ(rc, 0);
        if (c.never) {
            EXPECT_EQ(shown().find(c.never), std::string::npos);
        }
        // nothing longer than a line, and no line that asked for more, is kept
        const std::string history = rig::read_all(home.file(".history"));
        EXPECT_NE(history.find("\nexit\n"), std::string::npos) << history;
        EXPECT_LT(history.size(), 16384u) << c.name;
        EXPECT_EQ(history.find("!#"), std::string::npos);
    }
}

// Ctrl-C on a command of the virtual shell ends it on the server and the
// prompt comes back, also when the server would not close on its own (no
// time-out). By exec the command loses its input and its output; typed
// into the pty after a switch, it gets the pty's interrupt, also when sudo,
// which passes it on from a pty of its own, is slow to read it (a busy
// server): closing the channel before would leave the command running. A
// command that ignores the interrupt and never stops printing holds the
// prompt no longer than the grace the interrupt is given.
TEST_F(dispatch, ctrl_c_ends_the_command_and_what_it_runs_on_the_server)
{
    user.jail = 1;
    settings.timeout = 0;
    struct ctrl_c_case {
        const char *name;
        bool switched;
        std::string command;
        std::string process;  // the command line of what runs on the server
        bool slow_sudo = false;
        bool floods = false;  // prints without a pause: what was read is let go
    };
    // numbers of this test's own, so that the processes are its own
    const std::string mark = std::to_string(700000 + (getpid() % 100000) * 3);
    const ctrl_c_case table[] = {
        {"by exec, a command that writes", false, "while :; do echo tick-" + mark + "; sleep 1; done",
         "bash -c while :; do echo tick-" + mark + "; sleep 1; done"},
        {"typed after sudo", true, "sleep " + mark + "2; echo after-$((1+1))", "sleep " + mark + "2"},
        {"typed after sudo, sudo slow to pass the Ctrl-C on", true, "sleep " + mark + "1; echo after-$((1+1))",
         "sleep " + mark + "1", true},
        {"typed after sudo, ignores the Ctrl-C and never stops printing", true,
         "trap '' INT; yes tick-" + mark + "3", "yes tick-" + mark + "3", false, true},
    };
    rig::temp_dir home;
    for (const ctrl_c_case &c : table) {
        SCOPED_TRACE(c.name);
        auto s = st::make_server(95, "vs-stop", rig::target_int("TARGET_ALL_PORT"), rig::target("TARGET_USER"));
        if (c.switched) {
            s = st::make_server(95, "vs-stop", rig::target_int("TARGET_ALL_PORT"), rig::target("TARGET_SUDO_USER"),
                                rig::target("TARGET_SUDO_PW"));
            s->switch_sudo = 'Y';
            set_field(s->prompt1, "krt_sudo$");
            set_field(s->prompt2, "password for");
            set_field(s->prompt3, "root@");
        }
        auto running = [&] {
            for (const auto &p : rig::processes())
                if (p.cmdline == c.process)
                    return p.pid;
            return pid_t(0);
        };
        // reads for ms and, for a flood, keeps only its last bytes
        auto pump = [&](st::pty_child &p, int ms) {
            p.pump(ms);
            if (c.floods)
                p.drop_output(4096);
        };
        int rc = open(
            *s, nullptr, 'S', nullptr,
            [&](st::pty_child &p) {
                ASSERT_TRUE(p.wait_for("[vs-stop]#")) << p.output();
                p.send(c.command + "\r");
                for (int i = 0; i < 600 && !running(); ++i)
                    pump(p, 100);
                ASSERT_TRUE(running()) << p.output();
                // the sudo processes above the command, held for a second
                // (traced: a plain stop would show the login shell a stopped
                // job and hand it the terminal)
                std::vector<pid_t> held;
                if (c.slow_sudo) {
                    const auto all = rig::processes();
                    for (pid_t at = running(); at > 1;) {
                        auto it = std::find_if(all.begin(), all.end(), [&](const auto &q) { return q.pid == at; });
                        if (it == all.end())
                            break;
                        int status = 0;
                        if (it->comm == "sudo" && ptrace(PTRACE_SEIZE, it->pid, nullptr, nullptr) == 0) {
                            held.push_back(it->pid);
                            ptrace(PTRACE_INTERRUPT, it->pid, nullptr, nullptr);
                            waitpid(it->pid, &status, __WALL);
                        }
                        at = it->ppid;
                    }
                    ASSERT_FALSE(held.empty());
                }
                p.send("\x03");
                if (!held.empty()) {
                    p.pump(1000);
                    for (pid_t h : held)
                        ptrace(PTRACE_DETACH, h, nullptr, nullptr);
                }
                if (c.floods) {
                    // a terminal slower than the server: the shell always
                    // has more of the output to show
                    bool back = false;
                    for (int i = 0; i < 3000 && !back; ++i) {
                        p.pump_slowly(1024, 20);
                        usleep(20000);
                        back = p.output().find("[vs-stop]#") != std::string::npos;
                        p.drop_output(64);
                    }
                    // a shell still held ends here, not after a flood of minutes
                    if (!back)
                        kill(p.pid(), SIGKILL);
                    ASSERT_TRUE(back) << p.output();
                } else {
                    ASSERT_TRUE(p.wait_for("[vs-stop]#", 60)) << p.output();
                }
                for (int i = 0; i < 300 && running(); ++i)
                    pump(p, 100);
                EXPECT_FALSE(running()) << p.output();
                p.send("exit\r");
            },
            home.path());
        EXPECT_EQ(rc, 0) << shown();
        EXPECT_EQ(shown().find("after-2"), std::string::npos) << shown();
        if (pid_t left = running())
            kill(left, SIGKILL);
    }
}

// A line end put into a line (Ctrl-V Ctrl-J) starts a second command for
// the remote shell: the guard judges each command of the line.
TEST_F(dispatch, virtual_shell_guard_judges_every_command_of_a_line)
{
    guard_with('A', 5, "^echo ");
    rig::temp_dir home;
    auto s = st::make_server(94, "vs-guard", rig::target_int("TARGET_PK_PORT"), rig::target("TARGET_USER"));
    int rc = open(
        *s, nullptr, 'S', nullptr,
        [&](st::pty_child &p) {
            ASSERT_TRUE(p.wait_for("[vs-guard]#")) << p.output();
            p.send("echo one-$((1+1))\r");
            ASSERT_TRUE(p.wait_for("one-2\r\n")) << p.output();
            ASSERT_TRUE(p.wait_for("[vs-guard]#"));
            p.send("echo two\x16\nid -un\r");
            ASSERT_TRUE(p.wait_for("Sorry, this command is not allowed!")) << p.output();
            ASSERT_TRUE(p.wait_for("[vs-guard]#"));
            // a line that history expansion makes longer than a line may be
            p.send(std::string(9000, 'x') + "\r");
            ASSERT_TRUE(p.wait_for("Sorry, this command is not allowed!", 60))
                << p.output().substr(p.output().size() - 300);
            ASSERT_TRUE(p.wait_for("[vs-guard]#"));
            p.send("!! !!\r");
            ASSERT_TRUE(p.wait_for("Sorry, the command is too long.", 60))
                << p.output().substr(p.output().size() - 300);
            ASSERT_TRUE(p.wait_for("[vs-guard]#"));
            p.send("exit\r");
        },
        home.path());
    EXPECT_EQ(rc, 0) << shown();
    EXPECT_EQ(shown().find("\n" + rig::target("TARGET_USER") + "\r\n"), std::string::npos) << shown();
}

// A line that ends in a backslash goes on in the next one for the remote
// shell, so the guard judges them joined; the server's stored name shows
// in the prompt as text.
TEST_F(dispatch, virtual_shell_guard_joins_continued_lines)
{
    guard_with('D', 6, "will-reboot");
    rig::temp_dir home;
    auto s = st::make_server(95, "vs\033[2J\033]0;t\007joined", rig::target_int("TARGET_PK_PORT"),
                             rig::target("TARGET_USER"));
    int rc = open(
        *s, nullptr, 'S', nullptr,
        [&](st::pty_child &p) {
            ASSERT_TRUE(p.wait_for("[vs?[2J?]0;t?joined]#")) << p.output();
            p.send("echo will-re\\\x16\nboot-$((3*4))\r");
            ASSERT_TRUE(p.wait_for("Sorry, this command is not allowed!")) << p.output();
            ASSERT_TRUE(p.wait_for("joined]#"));
            p.send("exit\r");
        },
        home.path());
    EXPECT_EQ(rc, 0) << shown();
    EXPECT_EQ(shown().find("will-reboot-12"), std::string::npos) << shown();
    EXPECT_EQ(shown().find("\033[2J"), std::string::npos) << shown();
}

}  // namespace
