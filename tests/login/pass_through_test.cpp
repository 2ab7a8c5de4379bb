// The pass-through's reading of a command line: which right it asks for,
// how it is split into words, and what may run.
#include "login/pass_through.h"

#include "rig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using words = std::vector<std::string>;

struct classify_case {
    const char *line;
    pass_kind kind;
};

TEST(pass_through, the_command_line_names_the_right_it_needs)
{
    const classify_case cases[] = {
        {"/usr/lib/openssh/sftp-server", pass_kind::sftp},
        {"/usr/lib/sftp-server-extra", pass_kind::sftp},
        {"sftp-server", pass_kind::other},      // no '/': not recognised
        {"internal-sftp", pass_kind::other},
        {"/usr/lib/openssh/sftp-server -l INFO -d /srv", pass_kind::other},  // last '/' is in an argument
        {"scp -t /home/x/file", pass_kind::scp},
        {"scp -t x/sftp-server", pass_kind::sftp},  // the SFTP test comes first
        {"scpx -t .", pass_kind::other},
        {"scp", pass_kind::other},
        {"mosh-server new -s", pass_kind::mosh},
        {"mosh-server", pass_kind::other},
        {"rsync --server .", pass_kind::other},
        {"", pass_kind::other},
    };
    for (const auto &c : cases)
        EXPECT_EQ(classify_pass_through(c.line), c.kind) << c.line;
}

struct split_case {
    const char *line;
    bool ok;
    words expected;
};

TEST(pass_through, lines_split_by_plain_quoting_and_shell_syntax_is_refused)
{
    const split_case cases[] = {
        {"scp -t .", true, {"scp", "-t", "."}},
        {"  scp   -f\tfile  ", true, {"scp", "-f", "file"}},
        {"scp -t 'a b'", true, {"scp", "-t", "a b"}},
        {"scp -t \"a b\"", true, {"scp", "-t", "a b"}},
        {"scp -t a\\ b", true, {"scp", "-t", "a b"}},
        {"scp -t 'it'\\''s'", true, {"scp", "-t", "it's"}},
        {"scp -t \"q\\\"d\\\\x\\y\"", true, {"scp", "-t", "q\"d\\x\\y"}},
        {"scp -t ''", true, {"scp", "-t", ""}},
        {"scp -t '$(x); `y` | * ~ #'", true, {"scp", "-t", "$(x); `y` | * ~ #"}},
        {"scp -t \\;", true, {"scp", "-t", ";"}},
        {"scp -t =a,b:c@d%e+f", true, {"scp", "-t", "=a,b:c@d%e+f"}},
        {"scp -t .; touch x", false, {}},
        {"scp -t . && x", false, {}},
        {"scp -t . | x", false, {}},
        {"scp -t $(x)", false, {}},
        {"scp -t `x`", false, {}},
        {"scp -t \"$HOME\"", false, {}},
        {"scp -t \"`x`\"", false, {}},
        {"scp -t > x", false, {}},
        {"scp -t < x", false, {}},
        {"scp -t (x)", false, {}},
        {"scp -t {a,b}", false, {}},
        {"scp -t !x", false, {}},
        {"scp -t *.txt", false, {}},
        {"scp -t file?", false, {}},
        {"scp -t [ab]", false, {}},
        {"scp -t ~/x", false, {}},
        {"touch x #/sftp-server", false, {}},
        {"scp -t .\ntouch x", false, {}},
        {"scp -t '.\nx'", false, {}},
        {"scp -t 'open", false, {}},
        {"scp -t \"open", false, {}},
        {"scp -t x\\", false, {}},
    };
    for (const auto &c : cases) {
        words w;
        int rc = split_command_line(c.line, w);
        EXPECT_EQ(rc, c.ok ? 0 : -1) << c.line;
        if (c.ok) {
            EXPECT_EQ(w, c.expected) << c.line;
        }
    }
}

struct argv_case {
    const char *line;
    words argv;  // empty: refused
};

TEST(pass_through, only_server_mode_scp_and_plain_mosh_server_run)
{
    rig::temp_dir bin;
    bin.write("mosh-server", "#!/bin/sh\n", 0755);
    const std::vector<std::string> dirs = {bin.path()};
    const std::string mosh = bin.file("mosh-server");
    const argv_case cases[] = {
        {"scp -t .", {"/usr/bin/scp", "-t", "."}},
        {"scp -v -r -p -d -t -- -odd", {"/usr/bin/scp", "-v", "-r", "-p", "-d", "-t", "--", "-odd"}},
        {"scp -prt dir", {"/usr/bin/scp", "-prt", "dir"}},
        {"scp -f 'a b.txt'", {"/usr/bin/scp", "-f", "a b.txt"}},
        {"scp -q -f ./x:y", {"/usr/bin/scp", "-q", "-f", "./x:y"}},
        {"scp -t", {}},
        {"scp .", {}},
        {"scp -t -f x", {}},
        {"scp -t a b", {}},
        {"scp -S /bin/sh -t x", {}},
        {"scp -o ProxyCommand=x -t x", {}},
        {"scp -3 -t x", {}},
        {"scp -f host:/etc/passwd", {}},
        {"scp -f user@host:x", {}},
        {"scp -t ''", {}},
        {"mosh-server new", {mosh, "new"}},
        {"mosh-server new -s -c 256 -l LANG=C.UTF-8 -i 127.0.0.1 -p 60001",
         {mosh, "new", "-s", "-c", "256", "-l", "LANG=C.UTF-8", "-i", "127.0.0.1", "-p", "60001"}},
        {"mosh-server new -c", {}},
        {"mosh-server new -- bash", {}},
        {"mosh-server new bash", {}},
        {"mosh-server new -v", {}},
        {"mosh-server old", {}},
    };
    for (const auto &c : cases) {
        words w, argv;
        ASSERT_EQ(split_command_line(c.line, w), 0) << c.line;
        int rc = pass_through_argv(classify_pass_through(c.line), w, argv, dirs);
        EXPECT_EQ(rc, c.argv.empty() ? -1 : 0) << c.line;
        if (!c.argv.empty()) {
            EXPECT_EQ(argv, c.argv) << c.line;
        }
    }
}

TEST(pass_through, mosh_server_comes_from_the_system_directories_only)
{
    rig::temp_dir empty;
    words w, argv;
    ASSERT_EQ(split_command_line("mosh-server new", w), 0);
    ASSERT_EQ(pass_through_argv(pass_kind::mosh, w, argv, {empty.path()}), 0);
    // not found: the first directory's path, which fails to run
    EXPECT_EQ(argv.front(), empty.file("mosh-server"));
    for (const auto &d : system_program_dirs())
        EXPECT_EQ(d.front(), '/') << d;
}

TEST(pass_through, the_sftp_server_must_be_a_root_owned_file_nobody_else_can_change)
{
    rig::temp_dir dir;
    std::string good = dir.write("sftp-server", "#!/bin/sh\n", 0755);
    std::string group_writable = dir.write("sftp-server-gw", "#!/bin/sh\n", 0775);
    std::string others = dir.write("sftp-server-user", "#!/bin/sh\n", 0755);
    ASSERT_EQ(rig::run("chown 65534 " + rig::shell_quote(others)), 0);

    struct {
        std::string line;
        bool runs;
    } cases[] = {
        {"/usr/lib/openssh/sftp-server", true},
        {good, true},
        {good + " -e -l INFO", true},
        {group_writable, false},
        {others, false},
        {dir.file("sftp-server-missing"), false},
        {"relative/sftp-server", false},
    };
    for (const auto &c : cases) {
        words w, argv;
        ASSERT_EQ(split_command_line(c.line, w), 0) << c.line;
        EXPECT_EQ(pass_through_argv(pass_kind::sftp, w, argv, {}), c.runs ? 0 : -1) << c.line;
        if (c.runs) {
            EXPECT_EQ(argv, w) << c.line;
        }
    }
}

}  // namespace
