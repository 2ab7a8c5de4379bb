#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "capture.h"
#include "common/text.h"
#include "config/kr_conf.h"
#include "config/secrets.h"
#include "support/rig.h"

namespace {

const std::string required = "db_user kr\ndb_pass pw\ndb_name krsh\n";
const char *const load_error = "Error loading db configuration.";
const char *const prefix_cause = " line 4: \"db_prefix\" takes no backquote and no control character";
const char *const no_value = " has no value (a blank separates key and value), skipped";

struct conf_case {
    std::string name;
    std::string file;
    int result;
    std::string stderr_text;
    std::function<void(const db_configuration &)> check;
    // what follows the file's path in the cause of a refusal
    std::string cause = "";
    // what follows the file's path in each line skipped
    std::vector<std::string> skipped = {};
};

std::string comments(size_t bytes)
{
    std::string s;
    while (s.size() < bytes)
        s += "# " + std::string(60, '-') + "\n";
    return s;
}

std::vector<conf_case> conf_cases()
{
    return {
        {"defaults", required, 0, "",
         [](const db_configuration &c) {
             EXPECT_STREQ(c.db_host, "localhost");
             EXPECT_STREQ(c.db_user, "kr");
             EXPECT_STREQ(c.db_pass, "pw");
             EXPECT_STREQ(c.db_name, "krsh");
             EXPECT_STREQ(c.db_prefix, "");
             EXPECT_STREQ(c.db_socket, "");
             EXPECT_EQ(c.db_port, 3306);
             EXPECT_EQ(c.cver, 1);
             EXPECT_EQ(c.cookie_expiration, 7200);
             EXPECT_EQ(c.mysql_ssl_verify, 'n');
             EXPECT_EQ(c.mysql_encrypt, 'n');
         }},
        {"crlf_line_ends_named", "\r\n# kr.conf\r\ndb_user kr\r\ndb_pass pw\r\ndb_name krsh\r\n", -2, load_error,
         nullptr, " line 3: the line ends in a carriage return (CR LF line ends)"},
        {"two_blanks_keep_one", required + "db_host  127.0.0.1\n", 0, "",
         [](const db_configuration &c) { EXPECT_STREQ(c.db_host, " 127.0.0.1"); }},
        {"value_as_it_stands", required + "db_name my db  \n", 0, "",
         [](const db_configuration &c) { EXPECT_STREQ(c.db_name, "my db  "); }},
        // a key and its value separated by a tab, as another tool may write it
        {"tab_separator_skipped", required + "db_host\t127.0.0.2\n", 0, "",
         [](const db_configuration &c) { EXPECT_STREQ(c.db_host, "localhost"); }, "",
         {std::string(" line 4: \"db_host\"") + no_value}},
        // the text up to the first blank would carry the start of the value
        {"tab_separator_never_shows_the_value", required + "db_pass\tsecret words\n", 0, "",
         [](const db_configuration &c) { EXPECT_STREQ(c.db_pass, "pw"); }, "",
         {std::string(" line 4: \"db_pass\"") + no_value}},
        {"hash_first_is_comment", required + "#db_host 127.0.0.2\n", 0, "",
         [](const db_configuration &c) { EXPECT_STREQ(c.db_host, "localhost"); }},
        {"leading_blanks_before_key", required + "   db_host 127.0.0.3\n", 0, "",
         [](const db_configuration &c) { EXPECT_STREQ(c.db_host, "127.0.0.3"); }},
        {"key_with_only_blanks_skipped", required + "db_pass    \n", 0, "",
         [](const db_configuration &c) { EXPECT_STREQ(c.db_pass, "pw"); }, "",
         {std::string(" line 4: \"db_pass\"") + no_value}},
        {"key_alone_skipped", "# kr.conf\n" + required + "  db_host\n", 0, "", nullptr, "",
         {std::string(" line 5: \"db_host\"") + no_value}},
        // a password pasted on a line of its own: its line is named, never
        // a word of it
        {"lone_words_never_named", required + "Pasted-Secret-1\nPasted\tSecret-2\n", 0, "", nullptr, "",
         {" line 4: no known key and no value, skipped", " line 5: no known key and no value, skipped"}},
        {"blank_only_lines_vanish", required + "   \n\t\n", 0, "", nullptr},
        {"later_line_wins", required + "db_host 127.0.0.4\ndb_host 127.0.0.5\n", 0, "",
         [](const db_configuration &c) { EXPECT_STREQ(c.db_host, "127.0.0.5"); }},
        {"keys_case_sensitive_unknown_skipped", required + "DB_HOST 127.0.0.6\n", 0, "",
         [](const db_configuration &c) { EXPECT_STREQ(c.db_host, "localhost"); }, "", {" line 4: unknown key, skipped"}},
        // what the web panel's installer may add for itself
        {"keys_of_another_tool_skipped", "#\n\n" + required + "panel_url https://panel.example/\npanel_theme\n", 0,
         "", nullptr, "", {" line 6: unknown key, skipped", " line 7: no known key and no value, skipped"}},
        {"unknown_key_never_named", required + "my secret-words\nk\033]0;x\007 1\n", 0, "", nullptr, "",
         {" line 4: unknown key, skipped", " line 5: unknown key, skipped"}},
        {"a_comment_only_in_the_first_column", required + "  #db_host 127.0.0.2\n", 0, "",
         [](const db_configuration &c) { EXPECT_STREQ(c.db_host, "localhost"); }, "", {" line 4: unknown key, skipped"}},
        {"blank_lines_vanish", "\n\n" + required + "\n\n\ndb_host 127.0.0.7\n\n", 0, "",
         [](const db_configuration &c) { EXPECT_STREQ(c.db_host, "127.0.0.7"); }},
        {"tls_flags_yes", required + "mysql_encrypt yes\nmysql_ssl_verify yesss\n", 0, "",
         [](const db_configuration &c) {
             EXPECT_EQ(c.mysql_encrypt, 'y');
             EXPECT_EQ(c.mysql_ssl_verify, 'y');
         }},
        {"tls_flag_no_leaves_default", required + "mysql_ssl_verify no\n", 0, "",
         [](const db_configuration &c) { EXPECT_EQ(c.mysql_ssl_verify, 'n'); }},
        {"tls_flag_other_word_named", required + "mysql_encrypt Yes\n", -2, load_error, nullptr,
         " line 4: \"mysql_encrypt\" takes yes or no"},
        {"tls_verify_other_word_named", required + "mysql_ssl_verify 1\n", -2, load_error, nullptr,
         " line 4: \"mysql_ssl_verify\" takes yes or no"},
        {"tls_flag_not_cleared_by_no", required + "mysql_encrypt yes\nmysql_encrypt no\n", 0, "",
         [](const db_configuration &c) { EXPECT_EQ(c.mysql_encrypt, 'y'); }},
        {"tls_files", required + "mysql_ssl_key /k\nmysql_ssl_cert /c\nmysql_ssl_ca /ca\nmysql_ssl_capath /d\n"
                                 "mysql_ssl_cipher AES256-SHA\n", 0, "",
         [](const db_configuration &c) {
             EXPECT_STREQ(c.mysql_ssl_key, "/k");
             EXPECT_STREQ(c.mysql_ssl_cert, "/c");
             EXPECT_STREQ(c.mysql_ssl_ca, "/ca");
             EXPECT_STREQ(c.mysql_ssl_capath, "/d");
             EXPECT_STREQ(c.mysql_ssl_cipher, "AES256-SHA");
         }},
        {"cookie_expiration_zero_kept", required + "cookie_expiration 0\n", 0, "",
         [](const db_configuration &c) { EXPECT_EQ(c.cookie_expiration, 7200); }},
        {"cookie_expiration_negative_kept", required + "cookie_expiration -5\n", 0, "",
         [](const db_configuration &c) { EXPECT_EQ(c.cookie_expiration, 7200); }},
        {"cookie_expiration_taken", required + "cookie_expiration 600\n", 0, "",
         [](const db_configuration &c) { EXPECT_EQ(c.cookie_expiration, 600); }},
        {"port_digits", required + "db_port 3307\n", 0, "",
         [](const db_configuration &c) {
             EXPECT_EQ(c.db_port, 3307);
             EXPECT_STREQ(c.db_socket, "");
         }},
        {"port_path_is_socket", required + "db_port /run/mysqld/mysqld.sock\n", 0, "",
         [](const db_configuration &c) {
             EXPECT_EQ(c.db_port, 3306);
             EXPECT_STREQ(c.db_socket, "/run/mysqld/mysqld.sock");
         }},
        {"port_mixed_is_socket", required + "db_port 33x\n", 0, "",
         [](const db_configuration &c) {
             EXPECT_EQ(c.db_port, 3306);
             EXPECT_STREQ(c.db_socket, "33x");
         }},
        {"cver_number", "cver 1\n" + required, 0, "", [](const db_configuration &c) { EXPECT_EQ(c.cver, 1); }},
        {"cver_leading_digits", "cver 1abc\n" + required, 0, "", [](const db_configuration &c) { EXPECT_EQ(c.cver, 1); }},
        {"cver_without_digits_reads_0", "cver plain\n" + required, 0, "",
         [](const db_configuration &c) { EXPECT_EQ(c.cver, 0); }},
        {"cookie_expiration_leading_digits", required + "cookie_expiration 2h\n", 0, "",
         [](const db_configuration &c) { EXPECT_EQ(c.cookie_expiration, 2); }},
        {"cookie_expiration_without_digits_kept", required + "cookie_expiration never\n", 0, "",
         [](const db_configuration &c) { EXPECT_EQ(c.cookie_expiration, 7200); }},
        {"long_values_cut_to_width", "db_user " + std::string(40, 'u') + "\ndb_pass pw\ndb_name krsh\n", 0, "",
         [](const db_configuration &c) { EXPECT_EQ(std::string(c.db_user), std::string(32, 'u')); }},
        {"only_comments", "# kr.conf\n\n#db_user kr\n   \n", -2, load_error, nullptr,
         ": db_user, db_pass and db_name are required; missing: db_user, db_pass, db_name"},
        // a line skipped is no value: the refusal names what is missing
        {"required_key_skipped_is_missing", "db_user kr\ndb_pass\tpw\ndb_name krsh\n", -2, load_error, nullptr,
         ": db_user, db_pass and db_name are required; missing: db_pass",
         {std::string(" line 2: \"db_pass\"") + no_value}},
        {"missing_password", "db_user kr\ndb_name krsh\n", -2, load_error, nullptr,
         ": db_user, db_pass and db_name are required; missing: db_pass"},
        {"missing_name", "db_user kr\ndb_pass pw\n", -2, load_error, nullptr,
         ": db_user, db_pass and db_name are required; missing: db_name"},
        {"beyond_first_8191_bytes_not_read", comments(9000) + required, -2, load_error, nullptr,
         ": db_user, db_pass and db_name are required; missing: db_user, db_pass, db_name"},
        {"prefix_name_characters", required + "db_prefix Kr_2\n", 0, "",
         [](const db_configuration &c) { EXPECT_STREQ(c.db_prefix, "Kr_2"); }},
        {"prefix_cut_to_ten", required + "db_prefix abcdefghij_klm\n", 0, "",
         [](const db_configuration &c) { EXPECT_STREQ(c.db_prefix, "abcdefghij"); }},
        {"prefix_with_quote_refused", required + "db_prefix kr`;x\n", -2, load_error, nullptr, prefix_cause},
        {"prefix_with_tab_refused", required + "db_prefix kr\tx\n", -2, load_error, nullptr, prefix_cause},
        {"prefix_with_control_character_refused", required + "db_prefix kr\033x\n", -2, load_error, nullptr,
         prefix_cause},
        {"prefix_with_delete_refused", required + "db_prefix kr\177\n", -2, load_error, nullptr, prefix_cause},
        // anything else stands inside the quoted table names
        {"prefix_with_dash", required + "db_prefix kr-\n", 0, "",
         [](const db_configuration &c) { EXPECT_STREQ(c.db_prefix, "kr-"); }},
        {"prefix_with_blank_and_dot", required + "db_prefix kr x.\n", 0, "",
         [](const db_configuration &c) { EXPECT_STREQ(c.db_prefix, "kr x."); }},
        {"prefix_with_cr_refused", required + "db_prefix kr_\r\n", -2, load_error, nullptr,
         " line 4: the line ends in a carriage return (CR LF line ends)"},
    };
}

// names the case in test listings instead of dumping its bytes
void PrintTo(const conf_case &c, std::ostream *os)
{
    *os << c.name;
}

class ConfFile : public ::testing::TestWithParam<conf_case> {};

TEST_P(ConfFile, Loads)
{
    const conf_case &c = GetParam();
    log_key_material = key_material{};
    rig::temp_dir dir;
    std::string path = dir.write("kr.conf", c.file, 0640);
    int rc = 99;
    std::string cause = "stale";
    std::string err = capture::stderr_of([&] { rc = load_db_configuration_from(path.c_str(), &cause); });
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(err, c.stderr_text);
    EXPECT_EQ(cause, c.result == 0 ? "" : path + c.cause);
    std::vector<std::string> skipped;
    for (const std::string &line : c.skipped)
        skipped.push_back(path + line);
    EXPECT_EQ(db_config_skipped, skipped);
    if (c.check)
        c.check(db_config);
}

INSTANTIATE_TEST_SUITE_P(Table, ConfFile, ::testing::ValuesIn(conf_cases()),
                         [](const auto &info) { return info.param.name; });

TEST(ConfFileMissing, EmptyOrMissingIsMinusOneNamingTheSystemError)
{
    rig::temp_dir dir;
    std::string empty = dir.write("empty.conf", "", 0640);
    std::string missing = dir.file("none.conf");
    std::string unreadable_dir = dir.path();  // a directory reads nothing
    const std::vector<std::pair<std::string, std::string>> files = {
        {empty, ": the file is empty"},
        {missing, ": No such file or directory"},
        {unreadable_dir, ": Is a directory"},
    };
    for (const auto &file : files) {
        // a plain name: clang before 16 cannot capture a structured binding
        const std::string &path = file.first;
        set_field(db_config.db_user, "stale");
        int rc = 99;
        std::string cause;
        std::string err = capture::stderr_of([&] { rc = load_db_configuration_from(path.c_str(), &cause); });
        EXPECT_EQ(rc, -1) << path;
        EXPECT_EQ(err, "") << path;
        EXPECT_EQ(cause, path + file.second);
        EXPECT_STREQ(db_config.db_user, "") << "defaults are set first: " << path;
    }
}

}  // namespace
