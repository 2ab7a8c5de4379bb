// The recursive-delete protection and the command guard: which lines pass
// under allow-lists, deny-lists and hashed entries, and how bad rules end
// the login.
#include "config/capture.h"
#include "db/access_support.h"
#include "support/testdb.h"

#include "common/term.h"
#include "common/text.h"
#include "config/secrets.h"
#include "session/command_guard.h"
#include "session/line_checks.h"

#include <crypt.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

TEST(RmProtection, RefusesRecursiveForcedDeletesOfRootedPaths)
{
    settings_record st = {};
    st.cmd_ctrl = 1;
    compiled_regex pattern;
    setup_rm_protection(st, pattern);
    ASSERT_TRUE(pattern);

    struct line_case {
        const char *line;
        bool dangerous;
    };
    const std::vector<line_case> cases = {
        {"rm -rf /", true},
        {"rm -r -f *", true},
        {"rm --recursive --force ./x", true},
        {"rm -fr /tmp", true},
        {"rm / -rf", true},
        {"rm -Rf .\r", true},
        {"sudo rm -r -v -i -F /var", true},
        {"cd /; rm\t-rf\t/etc", true},
        {"rm -r /tmp", false},
        {"rm -f /tmp/x", false},
        {"rm -rf tmp", false},
        {"rm /tmp/x", false},
        {"ls -rf /", false},
        {"echo rm", false},
    };
    for (const line_case &c : cases)
        EXPECT_EQ(rm_pattern_matches(pattern, c.line), c.dangerous ? 1 : 0) << c.line;
}

TEST(RmProtection, OffUnlessCmdCtrlIsOne)
{
    for (int value : {0, 2}) {
        settings_record st = {};
        st.cmd_ctrl = value;
        compiled_regex pattern;
        setup_rm_protection(st, pattern);
        EXPECT_FALSE(pattern) << value;
        EXPECT_EQ(rm_pattern_matches(pattern, "rm -rf /"), 0);
    }
}

std::string base64(const std::string &text)
{
    std::vector<char> out((text.size() + 2) / 3 * 4 + 1);
    size_t len = 0;
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char *>(text.data()), text.size(), out.data(), out.size(),
                            &len),
              0);
    return std::string(out.data(), len);
}

class CommandGuard : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!rig::available())
            GTEST_SKIP() << "the test rig is not running";
        db = std::make_unique<rig::test_database>("kr_", true);
        db->use_socket();
        log_key_material = key_material{};
        set_field(log_key_material.log_salt, salt);
        settings = settings_record{};
        settings.cmd_guard = 1;
        user = user_record{};
        user.id = 7;
        user.commandgroup_id = 3;
        // the decoy holds a rule that would refuse everything
        db->exec("INSERT INTO `commands` (`id`, `name`, `regex`) VALUES (1, 'decoy', " + accesstest::q(base64("^$")) +
                 "); INSERT INTO `commandgroup_commands` (`commandgroup_id`, `command_id`) VALUES (3, 1)");
    }

    // A rule of command group `group` (3 unless given).
    void add_regex(const std::string &pattern, int group = 3) { add_stored(base64(pattern), 'N', group); }
    void add_hash(const std::string &command, const std::string &setting = "$5$Gu4rdSa1t$")
    {
        // the gateway hashes at most 255 characters of salt and command
        std::string key = rig::sha1_hex((salt + command).substr(0, 255));
        const char *hashed = crypt(key.c_str(), setting.c_str());
        ASSERT_NE(hashed, nullptr);
        add_stored(hashed, 'Y', 3);
    }
    void add_stored(const std::string &stored, char hashed, int group = 3)
    {
        ++next_id;
        std::string sql = db->p("INSERT INTO `__PREFIX__commands` (`id`, `name`, `regex`, `hashed`) VALUES (" +
                                std::to_string(next_id) + ", 'rule" + std::to_string(next_id) + "', " +
                                accesstest::q(stored) + ", '" + std::string(1, hashed) +
                                "'); INSERT INTO `__PREFIX__commandgroup_commands` "
                                "(`commandgroup_id`, `command_id`) VALUES (" + std::to_string(group) + ", " +
                                std::to_string(next_id) + ");");
        if (batching)
            batch += sql;
        else
            db->exec(sql);
    }
    // Rules added between these two are stored in one go: every exec starts
    // a database client, and hundreds of them take minutes under the
    // sanitizers.
    void begin_batch() { batching = true; }
    void store_batch()
    {
        batching = false;
        db->exec(batch);
        batch.clear();
    }
    bool batching = false;
    std::string batch;

    std::string salt = "Sa1t-8by";
    std::unique_ptr<rig::test_database> db;
    settings_record settings{};
    user_record user{};
    int next_id = 100;
};

struct decision_case {
    const char *name;
    char guard_type;
    std::vector<std::string> regexes;
    std::vector<std::string> hashed_commands;
    std::vector<std::pair<std::string, bool>> lines;
};

TEST_F(CommandGuard, Decisions)
{
    const std::vector<decision_case> cases = {
        {"allow-list", 'A', {"^ls"}, {}, {{"ls -l", true}, {"ls -l\r", true}, {"cat /etc/passwd", false}, {" ls", false}}},
        {"pasted lines are checked one by one", 'A', {"^ls"}, {"id"},
         {{"ls\rcat /etc/shadow\r", false}, {"ls\rls -a\r", true}, {"ls\rid\r", true}, {"id\rcat\r", false},
          {"ls\r\rls -a\r", true}, {"ls\r\r", true}, {"\r\r", true}}},
        {"a line end inside a line separates commands", 'A', {"^ls"}, {},
         {{"ls\ncat /etc/shadow", false}, {"ls -l\nls -a", true}, {"ls\n", true}}},
        {"a backslash at a line end joins the next line", 'D', {"touch"}, {},
         {{"tou\\\nch x", false}, {"tou\\\rch x\r", false}, {"to\\\nu\\\rch x\r", false},
          {"tou\\\\\nch x", true}}},
        {"a joined line is one command for an allow-list", 'A', {"^ls"}, {},
         {{"ls -l \\\n/tmp\r", true}, {"ls -l \\\r/tmp\r", true}, {"ls\\\\\r/tmp\r", false}}},
        {"deny-list", 'D', {"reboot"}, {}, {{"sudo reboot now", false}, {"reboot\r", false}, {"uptime", true}}},
        {"deny-list of two: either refuses", 'D', {"^rm ", "shutdown"}, {},
         {{"rm x", false}, {"shutdown -h", false}, {"ls", true}}},
        {"allow-list of two: either allows", 'A', {"^ls", "^df"}, {},
         {{"ls", true}, {"df -h", true}, {"du", false}}},
        {"other type letters make an allow-list", 'x', {"^ls"}, {}, {{"ls", true}, {"cat", false}}},
        {"allow-list with hashed entries", 'A', {"^ls"}, {"cat /etc/hosts", "id"},
         {{"ls", true}, {"cat /etc/hosts", true}, {"cat /etc/hosts\r", true}, {"cat /etc/hostsx", false},
          {"id", true}, {"id -u", false}}},
        {"hashed entries play no part in a deny-list", 'D', {"^cat"}, {"cat /etc/hosts"},
         {{"cat /etc/hosts", false}, {"id", true}}},
        {"only hashed entries: nothing is checked", 'A', {}, {"id"}, {{"id", true}, {"reboot", true}}},
        {"only hashed entries in a deny-list", 'D', {}, {"id"}, {{"id", true}, {"reboot", true}}},
    };
    int group = 10;
    for (const decision_case &c : cases) {
        SCOPED_TRACE(c.name);
        user.commandgroup_id = ++group;
        user.command_guard_type = c.guard_type;
        for (const auto &r : c.regexes)
            add_regex(r, group);
        for (const auto &h : c.hashed_commands) {
            std::string key = rig::sha1_hex(salt + h);
            add_stored(crypt(key.c_str(), "$6$rounds=1000$Gu4rd$"), 'Y', group);
        }
        auto checks = load_line_checks(user, settings);
        for (const auto &[line, allowed] : c.lines)
            EXPECT_EQ(checks->is_allowed(line.c_str()), allowed) << line;
    }
}

// A line that ends in an unescaped backslash goes on in the next one: the
// recursive-delete protection sees the joined command too.
TEST_F(CommandGuard, ContinuedLinesAreCheckedJoined)
{
    settings.cmd_ctrl = 1;
    auto checks = load_line_checks(user, settings);
    struct line_case {
        const char *line;
        bool dangerous;
    };
    const line_case cases[] = {
        {"rm -rf \\\r/\r", true},
        {"rm -r\\\nf /tmp", true},
        {"rm -rf \\\\\r/\r", false},  // an escaped backslash ends the line
        {"rm -rf \\", false},
    };
    for (const line_case &c : cases)
        EXPECT_EQ(checks->is_dangerous(c.line), c.dangerous) << c.line;
}

// Only the first 255 characters of salt and command are hashed.
TEST_F(CommandGuard, LongCommandsAreHashedByTheirBeginning)
{
    user.command_guard_type = 'A';
    add_regex("^ls");
    const std::string head(255 - salt.size(), 'e');
    add_hash(head + "-first", "$1$Gu4rd$");
    auto checks = load_line_checks(user, settings);
    EXPECT_TRUE(checks->is_allowed((head + "-other").c_str()));
    EXPECT_FALSE(checks->is_allowed(head.substr(1).c_str()));
}

// Large command groups keep every rule and every hashed entry.
TEST_F(CommandGuard, LargeCommandGroupsKeepEveryRule)
{
    user.command_guard_type = 'A';
    begin_batch();
    for (int i = 0; i < 140; ++i)
        add_regex("^cmd" + std::to_string(i) + "$");
    for (int i = 0; i < 140; ++i)
        add_hash("hashed" + std::to_string(i));
    store_batch();
    regex_array regexes;
    hash_array hashes;
    ASSERT_EQ(load_command_guard(3, settings, regexes, hashes), 0);
    EXPECT_EQ(regexes.size(), 140u);
    EXPECT_EQ(hashes.size(), 140u);
    auto checks = load_line_checks(user, settings);
    EXPECT_TRUE(checks->is_allowed("cmd139"));
    EXPECT_TRUE(checks->is_allowed("hashed139"));
    EXPECT_FALSE(checks->is_allowed("cmd140"));
}

// Rows without a rule text are skipped; a long stored pattern decodes whole.
TEST_F(CommandGuard, EmptyRowsSkippedAndLongPatternsKept)
{
    add_stored("", 'N');
    db->exec(db->p("INSERT INTO `__PREFIX__commands` (`id`, `name`, `regex`) VALUES (50, 'null', NULL);"
                   "INSERT INTO `__PREFIX__commandgroup_commands` (`commandgroup_id`, `command_id`) VALUES (3, 50)"));
    const std::string long_word(5000, 'w');
    add_regex("^(" + long_word + "|ls)$");
    regex_array regexes;
    hash_array hashes;
    ASSERT_EQ(load_command_guard(3, settings, regexes, hashes), 0);
    ASSERT_EQ(regexes.size(), 1u);
    EXPECT_EQ(command_guard_regex_allows(regexes, 1, long_word.c_str()), 1);
    EXPECT_EQ(command_guard_regex_allows(regexes, 1, "ls"), 1);
    EXPECT_EQ(command_guard_regex_allows(regexes, 1, "cat"), 0);
}

struct fatal_case {
    const char *name;
    int cmd_guard;
    std::vector<std::pair<std::string, char>> stored;  // text, hashed
    std::vector<std::string> expected;                  // in the output
};

TEST_F(CommandGuard, BadRulesEndTheLogin)
{
    const std::vector<fatal_case> cases = {
        {"undecodable, cmd_guard 2", 2, {{"not base64!", 'N'}, {base64("^ls"), 'N'}},
         {"Regular expression decode error [0]: not base64! (rule", "Error setting up command guard: 1"}},
        {"uncompilable, cmd_guard 2", 2, {{base64("^ls"), 'N'}, {base64("(unclosed"), 'N'}},
         {"Regular expression error: ", "Error setting up command guard: 2"}},
        {"both, cmd_guard 1: every bad rule logged first", 1,
         {{base64("(unclosed"), 'N'}, {"%%%%", 'N'}, {base64("^ls"), 'N'}},
         {"Regular expression error: ", "Regular expression decode error [0]: %%%%",
          "Error loading command guard rules\r\nError loading command guard rules"}},
    };
    int group = 20;
    for (const fatal_case &c : cases) {
        SCOPED_TRACE(c.name);
        user.commandgroup_id = ++group;
        settings.cmd_guard = c.cmd_guard;
        for (const auto &[text, hashed] : c.stored)
            add_stored(text, hashed, group);
        capture::child_result r = capture::in_child([&] {
            set_main_thread();
            load_line_checks(user, settings);
            printf("survived\n");
        });
        EXPECT_EQ(r.exit_code, 1) << r.output;
        // rows come in the database's order
        for (const auto &text : c.expected)
            EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n--- output:\n" << r.output;
        EXPECT_EQ(r.output.find("survived"), std::string::npos);
    }
}

TEST_F(CommandGuard, OverlongLineEndsTheProcess)
{
    add_regex("^ls");
    regex_array regexes;
    hash_array hashes;
    ASSERT_EQ(load_command_guard(3, settings, regexes, hashes), 0);
    // the carriage return is not counted
    const std::string at_limit(GUARD_LINE_MAX, 'x');
    EXPECT_EQ(command_guard_regex_allows(regexes, 1, (at_limit + "\r").c_str()), 0);
    capture::child_result r = capture::in_child([&] {
        set_main_thread();
        command_guard_regex_allows(regexes, 1, (at_limit + "x").c_str());
    });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("Command overflow"), std::string::npos) << r.output;
}

// The guard is off unless cmd_guard asks for it: no rule is loaded.
TEST_F(CommandGuard, NotLoadedWithoutCmdGuard)
{
    settings.cmd_guard = 0;
    add_stored("not base64!", 'N');
    add_regex("^ls");
    auto checks = load_line_checks(user, settings);
    EXPECT_TRUE(checks->is_allowed("cat"));
    EXPECT_FALSE(checks->is_dangerous("rm -rf /"));
    settings.cmd_ctrl = 1;
    EXPECT_TRUE(load_line_checks(user, settings)->is_dangerous("rm -rf /"));
}

}  // namespace
