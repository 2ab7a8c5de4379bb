// The process's privileges: what the environment may not carry into the
// libraries, and what a program started for the user may not keep.
#include "common/privilege.h"

#include "rig.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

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

TEST(privilege, variables_that_redirect_the_libraries_are_removed)
{
    const char *removed[] = {"MYSQL_HOST", "MYSQL_UNIX_PORT", "MARIADB_PLUGIN_DIR", "LIBMYSQL_PLUGINS",
                             "LIBMYSQL_PLUGIN_DIR", "LDAPCONF", "LDAPRC", "LDAPTLS_REQCERT", "SSL_CERT_FILE",
                             "OPENSSL_CONF", "CURL_CA_BUNDLE", "HOSTALIASES", "RES_OPTIONS", "LOCALDOMAIN",
                             "http_proxy", "HTTPS_PROXY", "ALL_PROXY", "no_proxy"};
    std::string out = in_child([&] {
        for (const char *name : removed)
            setenv(name, "x", 1);
        setenv("TERM", "xterm", 1);
        setenv("LANG", "C.UTF-8", 1);
        scrub_environment();
        for (const char *name : removed)
            if (getenv(name))
                printf("kept %s\n", name);
        printf("TERM=%s LANG=%s LDAPNOINIT=%s", getenv("TERM"), getenv("LANG"),
               getenv("LDAPNOINIT") ? getenv("LDAPNOINIT") : "");
    });
    EXPECT_EQ(out, "TERM=xterm LANG=C.UTF-8 LDAPNOINIT=1");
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

TEST(privilege, user_files_are_opened_with_the_users_own_group)
{
    std::string out = in_child([] {
        act_setgid();
        {
            user_file_access as_user;
            printf("%d ", static_cast<int>(getegid()));
        }
        printf("%d", static_cast<int>(getegid()));
    });
    EXPECT_EQ(out, "0 54321");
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

}  // namespace
