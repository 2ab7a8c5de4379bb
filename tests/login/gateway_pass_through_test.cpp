// File transfers through the gateway's login shell with real clients, and
// command lines that try to make it run something else.
#include "gateway.h"
#include "rig.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

namespace {

using rig::shell_quote;

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

struct transfer_case {
    const char *name;
    // upload and download commands; %L local file, %R remote name, %D downloaded copy
    std::string upload;
    std::string download;
    std::string status_of_upload;  // the login row's status of the upload
};

std::string fill(std::string t, const std::string &local, const std::string &remote, const std::string &copy)
{
    for (auto [k, v] : {std::pair<std::string, std::string>{"%L", local}, {"%R", remote}, {"%D", copy}}) {
        for (size_t p; (p = t.find(k)) != std::string::npos;)
            t.replace(p, 2, v);
    }
    return t;
}

TEST(gateway_pass_through, real_clients_move_files_both_ways_unchanged)
{
    rig::gateway g;
    ASSERT_TRUE(g.ok());
    const std::string a = g.account(3);
    g.add_user(a);
    g.grant({"krsh", "sftp", "scp"});
    const std::string dest = a + "@127.0.0.1";
    const std::string opts = g.client_options();
    const std::string port = std::to_string(g.port());

    rig::temp_dir tmp;
    std::vector<transfer_case> cases = {
        {"sftp", "echo 'put %L %R' >%L.batch && sftp -b %L.batch " + opts + " -P " + port + " " + dest,
         "echo 'get %R %D' >%D.batch && sftp -b %D.batch " + opts + " -P " + port + " " + dest,
         "SFTP Subsystem: /usr/lib/openssh/sftp-server"},
        {"scp", "scp " + opts + " -P " + port + " %L " + dest + ":%R",
         "scp " + opts + " -P " + port + " " + dest + ":%R %D", "SFTP Subsystem: /usr/lib/openssh/sftp-server"},
        {"scp_legacy", "scp -O " + opts + " -P " + port + " %L " + dest + ":%R",
         "scp -O " + opts + " -P " + port + " " + dest + ":%R %D", "SCP Subsystem: scp -t up_scp_legacy.bin"},
    };
    unsigned seed = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string content = random_bytes(300000 + seed, seed);
        ++seed;
        std::string local = tmp.write(std::string("local_") + c.name, content);
        std::string remote = std::string("up_") + c.name + ".bin";
        std::string copy = tmp.file(std::string("copy_") + c.name);

        std::string out;
        ASSERT_EQ(rig::run(fill(c.upload, local, remote, copy) + " </dev/null", &out, true), 0) << out;
        std::string uploaded = rig::read_all(g.home(a) + "/" + remote);
        EXPECT_TRUE(uploaded == content) << "uploaded " << uploaded.size() << " of " << content.size() << " bytes";
        EXPECT_EQ(g.value("SELECT status FROM kr_gwactivity_logs ORDER BY id DESC LIMIT 1"), c.status_of_upload);

        ASSERT_EQ(rig::run(fill(c.download, local, remote, copy) + " </dev/null", &out, true), 0) << out;
        std::string downloaded = rig::read_all(copy);
        EXPECT_TRUE(downloaded == content) << "downloaded " << downloaded.size() << " of " << content.size()
                                           << " bytes";
    }
    // A pass-through writes no audit row of its own.
    EXPECT_EQ(g.value("SELECT COUNT(*) FROM kr_authlogs"), "0");
}

TEST(gateway_pass_through, a_failed_transfer_is_not_reported_as_success)
{
    rig::gateway g;
    ASSERT_TRUE(g.ok());
    const std::string a = g.account(3);
    g.add_user(a);
    g.grant({"krsh", "scp"});

    // scp's own exit code comes back, not the low bits of a wait status
    rig::login_result r = g.ssh(a, "scp -f no-such-file.bin");
    EXPECT_EQ(r.status, 1) << r.out << r.err;

    rig::temp_dir tmp;
    std::string out;
    int rc = rig::run("scp -O " + g.client_options() + " -P " + std::to_string(g.port()) + " " + a +
                          "@127.0.0.1:no-such-file.bin " + shell_quote(tmp.file("x")) + " </dev/null",
                      &out, true);
    EXPECT_NE(rc, 0) << out;
}

struct smuggling_case {
    const char *name;
    std::string command;
};

TEST(gateway_pass_through, command_lines_that_smuggle_a_program_are_refused_and_run_nothing)
{
    rig::gateway g;
    ASSERT_TRUE(g.ok());
    const std::string a = g.account(4);
    g.add_user(a);
    g.grant({"krsh", "sftp", "scp", "mosh"});
    const std::string home = g.home(a);
    // A program of the user's own that calls itself sftp-server.
    std::string fake = home + "/sftp-server";
    rig::run("printf '#!/bin/sh\\ntouch " + home + "/x\\n' >" + shell_quote(fake) + " && chmod 755 " +
             shell_quote(fake) + " && chown " + a + " " + shell_quote(fake));
    // A link to a shell under that name, made with the sftp right itself,
    // and a script for the shell to run.
    rig::temp_dir tmp;
    std::string script = tmp.write("x.sh", "touch " + home + "/x\n");
    std::string batch = tmp.write("batch", "put " + script + " x.sh\nmkdir bin\nsymlink /bin/bash bin/sftp-server\n");
    std::string out;
    ASSERT_EQ(rig::run("sftp -b " + shell_quote(batch) + " " + g.client_options() + " -P " + std::to_string(g.port()) +
                           " " + a + "@127.0.0.1 </dev/null",
                       &out, true),
              0)
        << out;

    const std::vector<smuggling_case> cases = {
        {"command separator", "scp -t .; touch x"},
        {"comment hides the rest", "touch x #/sftp-server"},
        {"ssh program option", "scp -S /usr/bin/touch -t x"},
        {"command substitution", "scp -t $(touch x)"},
        {"backquotes after the server", "/usr/lib/openssh/sftp-server`touch x`"},
        {"and-list", "scp -f a && touch x"},
        {"redirection", "scp -t . > x"},
        {"two operands", "scp -t a x"},
        {"onward host", "scp -f 127.0.0.1:/etc/hostname"},
        {"mosh with a command", "mosh-server new -- touch x"},
        {"mosh with another option", "mosh-server new -v -s"},
        {"user's own sftp-server", fake},
        {"link to a shell named sftp-server", home + "/bin/sftp-server x.sh"},
        {"sftp-server named by another path", "/usr/lib/openssh/../openssh/sftp-server"},
        {"mosh with a library variable", "mosh-server new -s -l LD_PRELOAD=" + home + "/x.so"},
        {"mosh with a variable of the login", "mosh-server new -l SSH_CONNECTION=x"},
        {"newline", "scp -t .\ntouch x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rig::login_result r = g.ssh(a, c.command);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("Invalid subsystem request"), std::string::npos) << r.out;
        // (compared in SQL: the newline case's status spans two lines)
        EXPECT_EQ(g.value("SELECT status = '" + ("FAIL: Invalid subsystem request: " + c.command.substr(0, 100)) +
                          "' FROM kr_gwactivity_logs ORDER BY id DESC LIMIT 1"),
                  "1");
        EXPECT_FALSE(exists(home + "/x"));
    }
}

}  // namespace
