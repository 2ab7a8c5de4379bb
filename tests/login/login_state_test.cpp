// The login's view of itself: the addresses of the SSH connection, the
// menu's start and the texts of the informational options.
#include "login/login_state.h"

#include "login/post_login.h"
#include "login/startup.h"

#include "common/text.h"
#include "config/kr_conf.h"
#include "db/preferences.h"
#include "rig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct connection_case {
    const char *value;  // nullptr: SSH_CONNECTION absent
    const char *ip, *port, *sip, *sport, *caddr, *saddr;
};

TEST(login_state, ssh_connection_is_split_into_addresses_and_ports)
{
    const std::string long_ip(60, '1');
    const std::string long_port = "1234567";
    const std::string long_value = long_ip + " " + long_port + " 10.0.0.1 22";
    // the address text keeps the whole address, with the cut port
    const std::string long_addr = long_ip + ":12345";
    const connection_case cases[] = {
        {nullptr, "NA", "NA", "NA", "NA", "NA", "NA"},
        {"10.0.0.2 51000 10.0.0.1 22", "10.0.0.2", "51000", "10.0.0.1", "22", "10.0.0.2:51000", "10.0.0.1:22"},
        {"10.0.0.2 51000", "10.0.0.2", "51000", "NA", "NA", "10.0.0.2:51000", "NA"},
        {"10.0.0.2", "10.0.0.2", "NA", "NA", "NA", "10.0.0.2", "NA"},
        {"10.0.0.2  10.0.0.1 22", "10.0.0.2", "", "10.0.0.1", "22", "10.0.0.2:", "10.0.0.1:22"},
        {"fe80::1 51000 fe80::2 22", "fe80::1", "51000", "fe80::2", "22", "fe80::1:51000", "fe80::2:22"},
        {long_value.c_str(), "11111111111111111111111111111111111111111111111111", "12345", "10.0.0.1", "22",
         long_addr.c_str(), "10.0.0.1:22"},
    };
    for (const auto &c : cases) {
        parse_ssh_connection(c.value);
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        EXPECT_STREQ(client_ip, c.ip);
        EXPECT_STREQ(client_port, c.port);
        EXPECT_STREQ(server_ip, c.sip);
        EXPECT_STREQ(server_port, c.sport);
        EXPECT_STREQ(client_addr, c.caddr);
        EXPECT_STREQ(server_addr, c.saddr);
    }
}

struct terminal_case {
    const char *preference, *term, *expected;
};

TEST(login_state, terminal_type_follows_the_preference)
{
    const terminal_case cases[] = {
        {"auto", "xterm-256color", "xterm-256color"},
        {"auto", nullptr, "vt102"},
        {"Auto", "xterm", "Auto"},
        {"vt102", "xterm", "vt102"},
        // the login refuses a longer type; none is cut that it lets pass
        {"auto", "rxvt-unicode-256color", "rxvt-unicode-256color"},
        {"auto", "a-terminal-type-name-longer-than-any", "a-terminal-type-name-longer-tha"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(terminal_type_for(c.preference, c.term), c.expected) << c.preference;
}

struct menu_case {
    char view_ip, default_mode, next_kind;
    const char *letters;
    char mode;
    int index;  // -1: keeps the previous index
};

TEST(login_state, the_search_mode_of_a_visit_follows_the_preference_and_the_rights)
{
    const menu_case cases[] = {
        {'Y', 'N', 'G', "NSIMD", 'N', 0}, {'Y', 'I', 'G', "NSIMD", 'S', 1}, {'Y', 'I', 'S', "NSIMD", 'I', 2},
        {'Y', 'D', 'S', "NSIMD", 'D', 4}, {'N', 'D', 'S', "NSMD", 'D', 3},  {'N', 'I', 'S', "NSMD", 'I', -1},
    };
    for (const auto &c : cases) {
        set_field(search_mode_letters, c.letters);
        user_preferences.default_menu_mode = c.default_mode;
        next_menu_kind = c.next_kind;
        search_mode_index = 3;
        choose_search_mode();
        EXPECT_EQ(search_mode, c.mode) << c.letters << c.default_mode << c.next_kind;
        EXPECT_EQ(search_mode_index, c.index == -1 ? 3 : c.index) << c.letters << c.default_mode << c.next_kind;
    }
}

TEST(login_state, search_mode_names_match_the_letters)
{
    for (char view_ip : {'Y', 'N'}) {
        acl_flags.view_ip = view_ip;
        user_preferences.skip_group_menu = 'N';
        memset(search_mode_names, 0, sizeof search_mode_names);
        prepare_menu_state();
        std::string names;
        for (auto &n : search_mode_names)
            names += std::string(n) + ",";
        EXPECT_EQ(names, view_ip == 'Y' ? "Normal,Name,IP,Machine ID,Description," : "Normal,Name,Machine ID,Description,,");
    }
}

struct shown_case {
    const char *name;
    std::string file;   // after the required lines
    std::string shown;  // after the required lines as shown
};

// `krsh -i` runs for any local account (the binary is setgid): it shows the
// lines krsh took from kr.conf, the database password masked, and nothing
// of what it skipped (a password pasted on a line of its own, after a tab,
// in a comment).
TEST(startup, the_configuration_shown_is_what_krsh_took_with_the_password_masked)
{
    const std::string required = "db_user kr\ndb_pass Kr-pass1\ndb_name krsh\n";
    const std::string required_shown = "db_user kr\ndb_pass ********\ndb_name krsh\n";
    const shown_case cases[] = {
        {"settings", "db_host  h2\ncver 1\nmysql_encrypt no\n", "db_host  h2\ncver 1\nmysql_encrypt no\n"},
        {"a password indented and spaced", "  db_pass   x\n", "db_pass ********\n"},
        {"a password after a tab", "db_pass\tS3cret-tab\n", ""},
        {"a password on a line of its own", "S3cret-alone\n", ""},
        {"a password in a comment", "# db_pass S3cret-old\n", ""},
        {"an unknown key's value", "db_password S3cret-other\npanel_secret S3cret-panel\n", ""},
        {"a known key alone", "db_host\n", ""},
    };
    rig::temp_dir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.write("kr.conf", required + c.file, 0640);
        ASSERT_EQ(load_db_configuration_from(path.c_str()), 0);
        EXPECT_EQ(configuration_text(path.c_str()),
                  "Korvessa configuration: " + path + "\t\t" + required_shown + c.shown + "\n\n");
    }
}

TEST(startup, the_informational_texts)
{
    EXPECT_EQ(help_text(), "Parameters:\n -V Show version information\n -i Show configuration\n -h Show this help\n\n");
    EXPECT_EQ(version_text().rfind("Korvessa version 7.29.11\n(libssh2: ", 0), 0u);
}

}  // namespace
