// An installation that cannot work says why: every refusal of the
// configuration names the file, the line or the system error, and the
// group or mode that keeps krsh from reading it, on the terminal and in the
// account's krsh.log. Each case changes the installation only as this one
// process sees it (a private mount namespace).
#include "gateway.h"
#include "rig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using rig::replace_all;
using rig::shell_quote;

struct config_case {
    const char *name;
    // shell commands (as root, in the namespace) that change the view;
    // {tmp} is a directory of the case, {etc} the configuration directory
    std::string setup;
    bool plain_copy;    // run a copy of the shell without its setgid group
    std::string cause;  // after "Error reading configuration. "; {etc} as above
};

size_t line_count(const std::string &text)
{
    size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

TEST(gateway_config, refusals_name_their_cause_on_the_terminal_and_in_the_log)
{
    rig::gateway g;
    ASSERT_TRUE(g.ok());
    if (!rig::mount_namespaces())
        GTEST_SKIP() << "no mount namespaces here";
    const std::string a = g.account(5);
    const std::string etc = rig::dir() + "/etc";
    const std::string conf_lines = std::to_string(line_count(rig::read_all(etc + "/kr.conf")) + 1);
    const std::string keys_lines = std::to_string(line_count(rig::read_all(etc + "/kr.keys")) + 1);
    const std::string as_installed = " && chown root:krsh {tmp}/f && chmod 640 {tmp}/f";

    const std::vector<config_case> cases = {
        {"misspelt_key", "{ cat {etc}/kr.conf; echo 'mysql_encrpyt yes'; } >{tmp}/f" + as_installed +
                             " && mount --bind {tmp}/f {etc}/kr.conf",
         false, "{etc}/kr.conf line " + conf_lines + ": unknown key \"mysql_encrpyt\""},
        {"key_without_value", "{ cat {etc}/kr.keys; echo 'log_salt'; } >{tmp}/f" + as_installed +
                                  " && mount --bind {tmp}/f {etc}/kr.keys",
         false, "{etc}/kr.keys line " + keys_lines + ": \"log_salt\" has no value (a blank separates key and value)"},
        {"missing_file", "mkdir {tmp}/etc && cp -p {etc}/kr.keys {tmp}/etc/ && chown root:krsh {tmp}/etc && "
                         "chmod 750 {tmp}/etc && mount --bind {tmp}/etc {etc}",
         false, "{etc}/kr.conf: No such file or directory"},
        {"file_outside_the_group", "cp {etc}/kr.conf {tmp}/f && chown root:root {tmp}/f && chmod 600 {tmp}/f && "
                                   "mount --bind {tmp}/f {etc}/kr.conf",
         false, "{etc}/kr.conf: Permission denied (it must be root:krsh, mode 0640)"},
        {"binary_not_setgid", "", true,
         "{etc}/kr.keys: Permission denied (krsh does not run with the group krsh: the binary must be root:krsh, "
         "mode 2755)"},
    };
    for (const config_case &c : cases) {
        SCOPED_TRACE(c.name);
        rig::temp_dir tmp;
        rig::run("chmod 755 " + shell_quote(tmp.path()));
        std::string shell = g.shell();
        if (c.plain_copy) {
            shell = tmp.file("krsh");
            ASSERT_EQ(rig::run("install -o root -g root -m 755 " + shell_quote(g.shell()) + " " + shell_quote(shell)),
                      0);
        }
        std::string setup = replace_all(replace_all(c.setup, "{tmp}", tmp.path()), "{etc}", etc);
        rig::run("rm -f " + shell_quote(g.home(a) + "/krsh.log"));
        rig::login_result r = g.run_as(a, {"-V"}, g.home(a), setup, shell);
        std::string expected = "Error reading configuration. " + replace_all(c.cause, "{etc}", etc);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(expected), std::string::npos) << r.out << r.err;
        EXPECT_NE(g.log(a).find(expected + "\n"), std::string::npos) << g.log(a);
    }
}

}  // namespace
