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

// Setup commands that put {tmp}/f, made by `make`, with the owner and mode
// given, in the place of {etc}/file. (The copy of kr.conf holds the
// database password: no other account reads it before its mode is set.)
std::string shown_as(const std::string &file, const std::string &make, const std::string &owner = "root:krsh",
                     const std::string &mode = "640")
{
    return "(umask 077 && " + make + ") && chown " + owner + " {tmp}/f && chmod " + mode + " {tmp}/f && mount --bind {tmp}/f {etc}/" +
           file;
}

// A copy of {etc}/file with another owner or mode in its place.
std::string copy_with(const std::string &file, const std::string &owner, const std::string &mode)
{
    return shown_as(file, "cp {etc}/" + file + " {tmp}/f", owner, mode);
}

// The shell run as `a` with `args` (a copy without its setgid group when
// `plain_copy`), after `setup` changed the installation as that process
// alone sees it; the account's krsh.log is removed before.
rig::login_result run_changed(const rig::gateway &g, const std::string &a, const std::vector<std::string> &args,
                              const std::string &setup, bool plain_copy = false)
{
    rig::temp_dir tmp;
    rig::run("chmod 755 " + shell_quote(tmp.path()));
    std::string shell = g.shell();
    if (plain_copy) {
        shell = tmp.file("krsh");
        EXPECT_EQ(rig::run("install -o root -g root -m 755 " + shell_quote(g.shell()) + " " + shell_quote(shell)), 0);
    }
    std::string etc = rig::dir() + "/etc";
    rig::run("rm -f " + shell_quote(g.home(a) + "/krsh.log"));
    return g.run_as(a, args, g.home(a), replace_all(replace_all(setup, "{tmp}", tmp.path()), "{etc}", etc), shell);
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

    const std::vector<config_case> cases = {
        {"tls_flag_neither_yes_nor_no", shown_as("kr.conf", "{ cat {etc}/kr.conf; echo 'mysql_encrypt on'; } >{tmp}/f"),
         false, "{etc}/kr.conf line " + conf_lines + ": \"mysql_encrypt\" takes yes or no"},
        {"key_without_value", shown_as("kr.keys", "{ cat {etc}/kr.keys; echo 'log_salt'; } >{tmp}/f"), false, "{etc}/kr.keys line " + keys_lines + ": \"log_salt\" has no value (a blank separates key and value)"},
        {"missing_file", "mkdir {tmp}/etc && cp -p {etc}/kr.keys {tmp}/etc/ && chown root:krsh {tmp}/etc && "
                         "chmod 750 {tmp}/etc && mount --bind {tmp}/etc {etc}",
         false, "{etc}/kr.conf: No such file or directory"},
        {"file_outside_the_group", copy_with("kr.conf", "root:root", "600"), false, "{etc}/kr.conf: Permission denied (it must be root:krsh, mode 0640)"},
        // Files with the secrets of every login that others may read, or
        // that an account other than root may write, are refused like a
        // private key that OpenSSH will not use.
        {"conf_readable_by_others", copy_with("kr.conf", "root:krsh", "644"), false, "{etc}/kr.conf: other accounts may read it (it must be root:krsh, mode 0640)"},
        {"keys_writable_by_the_group", copy_with("kr.keys", "root:krsh", "660"), false, "{etc}/kr.keys: accounts other than root may write it (it must be root:krsh, mode 0640)"},
        {"gateway_key_readable_by_others", copy_with("id_key", "root:krsh", "644"), false, "{etc}/id_key: other accounts may read it (it must be root:krsh, mode 0640)"},
        {"gateway_key_owned_by_an_account", copy_with("id_key", "nobody:krsh", "440"), false, "{etc}/id_key: accounts other than root may write it (it must be root:krsh, mode 0640)"},
        // also when krsh itself cannot read it
        {"unreadable_gateway_key_of_an_account", copy_with("id_key", "nobody:nogroup", "600"), false, "{etc}/id_key: accounts other than root may write it (it must be root:krsh, mode 0640)"},
        {"unreadable_gateway_key_the_group_may_write", copy_with("id_key", "root:root", "620"), false, "{etc}/id_key: accounts other than root may write it (it must be root:krsh, mode 0640)"},
        {"binary_not_setgid", "", true,
         "{etc}/kr.keys: Permission denied (krsh does not run with the group krsh: the binary must be root:krsh, "
         "mode 2755)"},
    };
    for (const config_case &c : cases) {
        SCOPED_TRACE(c.name);
        rig::login_result r = run_changed(g, a, {"-V"}, c.setup, c.plain_copy);
        std::string expected = "Error reading configuration. " + replace_all(c.cause, "{etc}", etc);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(expected), std::string::npos) << r.out << r.err;
        EXPECT_NE(g.log(a).find(expected + "\n"), std::string::npos) << g.log(a);
    }
}

// A database that refuses the account's password, or that does not
// answer, stops the login before its log is open: the cause goes to the
// terminal and to the account's krsh.log, which the operator reads.
TEST(gateway_config, a_database_that_refuses_or_is_down_is_named_in_the_log)
{
    rig::gateway g;
    ASSERT_TRUE(g.ok());
    if (!rig::mount_namespaces())
        GTEST_SKIP() << "no mount namespaces here";
    const std::string a = g.account(5);
    const struct {
        const char *name;
        std::string setup;
        std::string cause;
    } cases[] = {
        {"wrong_password", shown_as("kr.conf", "sed 's/^db_pass .*/db_pass Wrong-pass9/' {etc}/kr.conf >{tmp}/f"),
         "Failed to connect to database: Error: Access denied for user"},
        {"server_down",
         shown_as("kr.conf", "sed -e 's/^db_host .*/db_host 127.0.0.1/' -e 's/^db_port .*/db_port 1/' {etc}/kr.conf "
                             ">{tmp}/f"),
         "Failed to connect to database: Error: Can't connect to server on '127.0.0.1'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rig::login_result r = run_changed(g, a, {"-V"}, c.setup);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.cause), std::string::npos) << r.out << r.err;
        const std::string log = g.log(a);
        EXPECT_NE(log.find(c.cause), std::string::npos) << log;
        EXPECT_EQ(log.find("Wrong-pass9"), std::string::npos) << log;
    }
}

// kr.conf is also written by what installs the web panel: lines that carry
// no setting krsh knows are skipped, never a reason to refuse every login,
// and the account's krsh.log names each by its line and, for a known key,
// that key; a password pasted on a line of its own reaches neither the
// log nor the terminal.
TEST(gateway_config, lines_without_a_known_setting_are_skipped_and_logged)
{
    rig::gateway g;
    ASSERT_TRUE(g.ok());
    if (!rig::mount_namespaces())
        GTEST_SKIP() << "no mount namespaces here";
    const std::string a = g.account(5);
    g.add_user(a);
    g.grant({"krsh"});
    const std::string etc = rig::dir() + "/etc";
    const size_t first = line_count(rig::read_all(etc + "/kr.conf")) + 1;
    const std::string added[] = {"panel_theme dark", "Pasted-Secret-1", "db_host\t127.0.0.9", "Zq-secret-word pasted-2",
                                 "cookie_expiration 600s"};
    std::string lines;
    for (const std::string &line : added)
        lines += line + "\n";
    rig::temp_dir tmp;
    std::string extra = tmp.write("extra", lines);

    // No terminal under runuser: the login gets as far as an interactive
    // login needs one, past every check of the account.
    rig::login_result r =
        run_changed(g, a, {"-c"}, shown_as("kr.conf", "cat {etc}/kr.conf " + shell_quote(extra) + " >{tmp}/f"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("An interactive login needs a terminal."), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("Error reading configuration."), std::string::npos) << r.out;
    EXPECT_EQ(g.value("SELECT status FROM kr_gwactivity_logs"), "FAIL: No terminal");

    const std::string log = g.log(a);
    auto line = [&](size_t n, const std::string &why) {
        return etc + "/kr.conf line " + std::to_string(first + n) + ": " + why + ", skipped\n";
    };
    for (const std::string &expected :
         {line(0, "unknown key"), line(1, "no known key and no value"),
          line(2, "\"db_host\" has no value (a blank separates key and value)"), line(3, "unknown key")})
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
    // the value taken from its leading digits is no skipped line
    EXPECT_EQ(log.find("line " + std::to_string(first + 4)), std::string::npos) << log;
    for (const char *word : {"panel_theme", "Pasted-Secret-1", "127.0.0.9", "Zq-secret-word", "pasted-2"}) {
        EXPECT_EQ(log.find(word), std::string::npos) << word << "\n" << log;
        EXPECT_EQ(r.out.find(word), std::string::npos) << word << "\n" << r.out;
        EXPECT_EQ(r.err.find(word), std::string::npos) << word << "\n" << r.err;
    }
}

}  // namespace
