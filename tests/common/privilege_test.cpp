// The process's privileges: what the environment may not carry into the
// libraries, and what a program started for the user may not keep.
#include "common/privilege.h"

#include "rig.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs fn in a child and returns what it wrote to standard output.
std::string in_child(const std::function<void()> &fn)
{
    rig::temp_dir dir;
    std::string out = dir.file("out");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        fn();
        fflush(nullptr);
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    return rig::read_all(out);
}

struct variable_case {
    const char *name;
    const char *value;
    bool kept;
};

TEST(privilege, only_the_listed_variables_reach_the_libraries_and_path_is_fixed)
{
    const variable_case cases[] = {
        {"TERM", "xterm", true},
        {"LANG", "C.UTF-8", true},
        {"LC_ALL", "C", true},
        {"LC_CTYPE", "de_DE.UTF-8", true},
        {"TZ", "Europe/Berlin", true},
        {"SSH_CONNECTION", "127.0.0.9 50022 127.0.0.1 22", true},
        {"SSH_CLIENT", "127.0.0.9 50022 22", true},
        {"SSH_TTY", "/dev/pts/3", true},
        {"SSH_ORIGINAL_COMMAND", "scp -t .", true},
        {"USER", "u", true},
        {"LOGNAME", "u", true},
        {"SHELL", "/usr/bin/krsh", true},
        {"MAIL", "/var/mail/u", true},
        // libraries read many more than anyone lists
        {"SSLKEYLOGFILE", "/var/log/korvessa/keys", false},
        {"CURL_HOME", "/tmp", false},
        {"NETRC", "/tmp/netrc", false},
        {"GCONV_PATH", "/tmp", false},
        {"LOCPATH", "/tmp", false},
        {"LANGUAGE", "de", false},
        {"ESCDELAY", "25", false},
        // the home holds terminal descriptions and key maps
        {"HOME", "/home/u", false},
        {"TERMINFO", "/tmp", false},
        {"TERMINFO_DIRS", "/home/u/.terminfo", false},
        {"TERMCAP", "/home/u/.termcap", false},
        {"INPUTRC", "/home/u/.inputrc", false},
        {"LD_LIBRARY_PATH", "/tmp", false},
        {"MYSQL_HOST", "x", false},
        {"MARIADB_PLUGIN_DIR", "x", false},
        {"LIBMYSQL_PLUGINS", "x", false},
        {"LDAPCONF", "x", false},
        {"LDAPRC", "x", false},
        {"LDAPTLS_REQCERT", "never", false},
        {"SSL_CERT_FILE", "x", false},
        {"OPENSSL_CONF", "x", false},
        {"CURL_CA_BUNDLE", "x", false},
        {"HOSTALIASES", "x", false},
        {"RES_OPTIONS", "x", false},
        {"LOCALDOMAIN", "x", false},
        {"http_proxy", "x", false},
        {"HTTPS_PROXY", "x", false},
        {"ALL_PROXY", "x", false},
        {"no_proxy", "x", false},
        {"TMPDIR", "/tmp", false},
        {"LC", "x", false},
        {"LC_", "x", false},
        {"XLANG", "x", false},
        {"term", "x", false},
    };
    std::string out = in_child([&] {
        clearenv();
        for (const auto &c : cases)
            setenv(c.name, c.value, 1);
        setenv("PATH", "/home/u/bin:/usr/bin", 1);
        scrub_environment();
        for (char **e = environ; e && *e; ++e)
            printf("%s\n", *e);
    });
    std::string expected;
    for (const auto &c : cases)
        if (c.kept)
            expected += std::string(c.name) + "=" + c.value + "\n";
    expected += "PATH=/usr/local/bin:/usr/bin:/bin\nLDAPNOINIT=1\nINPUTRC=/etc/inputrc\n";
    auto sorted_lines = [](const std::string &text) {
        std::vector<std::string> lines;
        size_t pos = 0;
        for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
            lines.push_back(text.substr(pos, nl - pos));
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    EXPECT_EQ(sorted_lines(out), sorted_lines(expected));
}

// The process as a setgid program sees itself: real group 0, effective and
// saved group another one.
void act_setgid()
{
    if (setresgid(0, 54321, 54321) != 0)
        _exit(2);
}

TEST(privilege, programs_run_for_the_user_do_not_keep_the_installation_group)
{
    std::string out = in_child([] {
        act_setgid();
        run_options o;
        int st = run_program({"/bin/sh", "-c", "id -g; id -rg"}, o);
        printf("%d", exit_code_of(st));
    });
    EXPECT_EQ(out, "0\n0\n0");
}

// After start-up the process acts with the user's group; a scope takes the
// installation's group up for its own thread only and puts it down on
// every way out, nested scopes and exceptions included. A program started
// inside a scope still gets none of it.
TEST(privilege, the_installation_group_is_held_only_inside_a_scope_and_only_by_its_thread)
{
    std::string out = in_child([] {
        act_setgid();
        if (!settle_user_group())
            _exit(3);
        gid_t r, e, s;
        getresgid(&r, &e, &s);
        printf("settled %d %d %d\n", static_cast<int>(r), static_cast<int>(e), static_cast<int>(s));
        {
            group_scope outer(group_use::write_log_tree);
            printf("inside %d", static_cast<int>(getegid()));
            {
                group_scope inner(group_use::read_configuration);
            }
            printf(" after inner %d", static_cast<int>(getegid()));
            fflush(stdout);
            run_options o;
            int st = run_program({"/bin/sh", "-c", "echo; id -g; id -rg"}, o);
            printf("%d\n", exit_code_of(st));
        }
        printf("outside %d\n", static_cast<int>(getegid()));
        try {
            group_scope scope(group_use::write_log_tree);
            throw std::runtime_error("x");
        } catch (const std::runtime_error &) {
        }
        printf("after a throw %d\n", static_cast<int>(getegid()));
        // a thread of its own takes it while the main thread goes on without
        int during = -1;
        std::atomic<int> stage{0};
        std::thread worker([&] {
            group_scope scope(group_use::write_log_tree);
            stage = 1;
            while (stage.load() != 2)
                std::this_thread::yield();
        });
        while (stage.load() != 1)
            std::this_thread::yield();
        during = static_cast<int>(getegid());
        stage = 2;
        worker.join();
        printf("main while a worker holds it %d\n", during);
    });
    EXPECT_EQ(out, "settled 0 0 54321\ninside 54321 after inner 54321\n0\n0\n0\n"
                   "outside 0\nafter a throw 0\nmain while a worker holds it 0\n");
}

TEST(privilege, programs_get_exactly_their_arguments_and_input)
{
    rig::temp_dir dir;
    std::string f = dir.file("args");
    std::string input = "line one\nline two; $(not run)\n";
    run_options o;
    o.input = &input;
    bool written = false;
    int st = run_program({"/bin/sh", "-c", "cat >\"$1\"; printf '%s|' \"$@\" >>\"$1\"", "sh", f, "a b", "$HOME", "*"},
                         o, &written);
    EXPECT_EQ(exit_code_of(st), 0);
    EXPECT_TRUE(written);
    EXPECT_EQ(rig::read_all(f), input + f + "|a b|$HOME|*|");

    struct {
        std::vector<std::string> argv;
        int code;
    } cases[] = {
        {{"/bin/sh", "-c", "exit 3"}, 3},
        {{"/bin/sh", "-c", "kill -9 $$"}, 137},
        {{"/nonexistent/program"}, 127},
    };
    for (const auto &c : cases)
        EXPECT_EQ(exit_code_of(run_program(c.argv, run_options{})), c.code) << c.argv.back();
}

// The shell ignores signals for itself (the signal keys, SIGPIPE, and
// SIGXFSZ so that a recording past a file-size limit fails rather than
// kills it); a program run for the user gets every one back.
TEST(privilege, programs_run_for_the_user_get_the_default_signal_dispositions)
{
    const int ignored[] = {SIGPIPE, SIGINT, SIGQUIT, SIGTSTP, SIGXFSZ};
    struct sigaction ign = {}, saved[std::size(ignored)];
    ign.sa_handler = SIG_IGN;
    for (size_t i = 0; i < std::size(ignored); ++i)
        sigaction(ignored[i], &ign, &saved[i]);
    rig::temp_dir dir;
    const std::string f = dir.file("status");
    int st = run_program({"/bin/sh", "-c", "exec grep SigIgn: /proc/self/status >\"$1\"", "sh", f}, run_options{});
    for (size_t i = 0; i < std::size(ignored); ++i)
        sigaction(ignored[i], &saved[i], nullptr);
    ASSERT_EQ(exit_code_of(st), 0);
    const unsigned long long mask = std::stoull(rig::read_all(f).substr(7), nullptr, 16);
    for (int sig : ignored)
        EXPECT_EQ(mask & (1ULL << (sig - 1)), 0u) << strsignal(sig);
}

}  // namespace
