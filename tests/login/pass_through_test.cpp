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
    const std::vector<std::string> sftp = {"/usr/lib/openssh/sftp-server", "/usr/libexec/sftp-server"};
    const classify_case cases[] = {
        {"/usr/lib/openssh/sftp-server", pass_kind::sftp},
        {"/usr/libexec/sftp-server", pass_kind::sftp},
        {"/usr/lib/openssh/sftp-server -l INFO -d /srv", pass_kind::sftp},  // arguments follow the program
        {"/usr/lib/openssh/sftp-server\t-e", pass_kind::sftp},
        // only a program of the build's list, named exactly
        {"/usr/lib/sftp-server-extra", pass_kind::other},
        {"/usr/lib/openssh/sftp-server2", pass_kind::other},
        {"/usr/lib/openssh/../openssh/sftp-server", pass_kind::other},
        {"//usr/lib/openssh/sftp-server", pass_kind::other},
        {"/home/u/sftp-server x.sh", pass_kind::other},
        {"'/usr/lib/openssh/sftp-server'", pass_kind::other},
        {" /usr/lib/openssh/sftp-server", pass_kind::other},
        {"/usr/lib/openssh/sftp-server;x", pass_kind::other},
        {"sftp-server", pass_kind::other},
        {"internal-sftp", pass_kind::other},
        {"scp -t /home/x/file", pass_kind::scp},
        {"scp -t x/sftp-server", pass_kind::scp},
        {"scpx -t .", pass_kind::other},
        {"scp", pass_kind::other},
        {"mosh-server new -s", pass_kind::mosh},
        {"mosh-server", pass_kind::other},
        {"rsync --server .", pass_kind::other},
        {"", pass_kind::other},
    };
    for (const auto &c : cases)
        EXPECT_EQ(classify_pass_through(c.line, sftp), c.kind) << c.line;
    // the build's own list: the Debian path unless configured otherwise
    EXPECT_FALSE(sftp_server_paths().empty());
    for (const auto &p : sftp_server_paths())
        EXPECT_EQ(p.front(), '/') << p;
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
        {"mosh-server new -l LC_ALL=en_US.UTF-8 -l LC_CTYPE=de_DE@euro -l LANG=C",
         {mosh, "new", "-l", "LC_ALL=en_US.UTF-8", "-l", "LC_CTYPE=de_DE@euro", "-l", "LANG=C"}},
        // -l sets the locale, never anything else in the server's environment
        {"mosh-server new -l LD_PRELOAD=/tmp/x.so", {}},
        {"mosh-server new -l SSH_CONNECTION=x", {}},
        {"mosh-server new -l LANGUAGE=de", {}},
        {"mosh-server new -l lc_all=C", {}},
        {"mosh-server new -l LC_=C", {}},
        {"mosh-server new -l LC_ALL", {}},
        {"mosh-server new -l LANG=", {}},
        {"mosh-server new -l 'LANG=a b'", {}},
        {"mosh-server new -l LANG=../x", {}},
        {"mosh-server new -l LANG=C:x", {}},
        {"mosh-server new -l", {}},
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

TEST(pass_through, only_the_builds_sftp_servers_run_and_only_when_root_owned)
{
    rig::temp_dir dir;
    std::string good = dir.write("sftp-server", "#!/bin/sh\n", 0755);
    std::string group_writable = dir.write("sftp-server-gw", "#!/bin/sh\n", 0775);
    std::string others = dir.write("sftp-server-user", "#!/bin/sh\n", 0755);
    ASSERT_EQ(rig::run("chown 65534 " + rig::shell_quote(others)), 0);
    std::string link = dir.file("link/sftp-server");
    ASSERT_EQ(rig::run("mkdir " + rig::shell_quote(dir.file("link")) + " && ln -s /bin/bash " + rig::shell_quote(link)),
              0);
    const std::vector<std::string> sftp = {"/usr/lib/openssh/sftp-server", good, group_writable, others,
                                           dir.file("sftp-server-missing")};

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
        {link + " x.sh", false},
        {"relative/sftp-server", false},
    };
    for (const auto &c : cases) {
        words w, argv;
        ASSERT_EQ(split_command_line(c.line, w), 0) << c.line;
        EXPECT_EQ(pass_through_argv(pass_kind::sftp, w, argv, {}, sftp), c.runs ? 0 : -1) << c.line;
        if (c.runs) {
            EXPECT_EQ(argv, w) << c.line;
        }
    }
}

}  // namespace
