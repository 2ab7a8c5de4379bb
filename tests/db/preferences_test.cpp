// LDAP directory definitions, user preferences and function rights.
#include "user_rows_support.h"

#include "db/preferences.h"
#include "db/user.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using userrows::encrypt_field;
using userrows::sql_quote;
using userrows::stderr_capture;

namespace {

// Every fixture below loads the rig's keys first, so encrypted columns can be decrypted. It then
// works on a test database whose tables carry the kr_ prefix.
class DbFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        userrows::load_rig_keys();
        db.use_socket();
    }
    rig::test_database db{"kr_", true};
};

// ---- LDAP settings ---------------------------------------------------------

class LdapSettings : public DbFixture {
protected:
    // id, name, active, rank and SQL values of the five encrypted columns
    void add_ldap(int id, const std::string &name, char active, int rank, const std::string &uris,
                  const std::string &binddn = "NULL", const std::string &bindpass = "NULL",
                  const std::string &basedn = "NULL", const std::string &filter = "NULL",
                  const std::string &extra_cols = "", const std::string &extra_vals = "")
    {
        // The values are pasted in unquoted. Callers pass SQL literals, so the default "NULL"
        // stores SQL NULL, and enc() stores a quoted ciphertext. extra_cols and extra_vals must
        // each begin with a comma.
        db.exec(db.p("INSERT INTO `__PREFIX__ldap` (`id`, `name`, `active`, `rank`, `uris`, `binddn`, `bindpass`, "
                     "`basedn`, `filter`" +
                     extra_cols + ") VALUES (" + std::to_string(id) + ", " + sql_quote(name) + ", '" + active +
                     "', " + std::to_string(rank) + ", " + uris + ", " + binddn + ", " + bindpass + ", " + basedn +
                     ", " + filter + extra_vals + ")"));
    }
    static std::string enc(const std::string &text) { return sql_quote(encrypt_field(text)); }

    // The record starts zeroed so that each test sees only what the loader writes.
    ldap_settings ldap{};
};

TEST_F(LdapSettings, ByIdDecryptsEveryField)
{
    // The bindpass holds a single quote, a backslash and a double quote. They must come back byte
    // for byte after encryption, SQL quoting and decryption.
    add_ldap(3, "corp", 'Y', 9, enc("ldap://127.0.0.1:389 ldaps://127.0.0.1:636"), enc("cn=reader,dc=example,dc=test"),
             enc("p'w\\\"d"), enc("ou=people,dc=example,dc=test"), enc("(objectClass=inetOrgPerson)"),
             ", `timeout`, `starttls`, `uidattr`", ", 4, 'Y', 'uid'");
    // The unprefixed row with the same id must not be the one read.
    db.exec("INSERT INTO `ldap` (`id`, `name`, `active`) VALUES (3, 'decoy', 'Y')");

    stderr_capture err;
    load_ldapsettings(ldap, 3);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(ldap.id, 3);
    EXPECT_STREQ(ldap.name, "corp");
    EXPECT_EQ(ldap.timeout, 4);
    EXPECT_EQ(ldap.starttls, 'Y');
    EXPECT_STREQ(ldap.uris, "ldap://127.0.0.1:389 ldaps://127.0.0.1:636");
    EXPECT_STREQ(ldap.binddn, "cn=reader,dc=example,dc=test");
    EXPECT_STREQ(ldap.bindpass, "p'w\\\"d");
    EXPECT_STREQ(ldap.basedn, "ou=people,dc=example,dc=test");
    EXPECT_STREQ(ldap.filter, "(objectClass=inetOrgPerson)");
    EXPECT_STREQ(ldap.uidattr, "uid");
}

// Ids 0 and -4 both pick the active row with the lowest rank, which is id 3 at rank 2 rather than
// id 2 at rank 5. Id 2 is taken as asked. Id 1 is inactive and id 77 does not exist, so both end
// in the "no active" path.
TEST_F(LdapSettings, ChoiceOfDirectory)
{
    add_ldap(1, "inactive-first", 'N', 0, enc("ldap://inactive"));
    add_ldap(2, "rank-five", 'Y', 5, enc("ldap://five"));
    add_ldap(3, "rank-two", 'Y', 2, enc("ldap://two"));
    // the unprefixed decoy would win by rank if the prefix were missing
    db.exec("INSERT INTO `ldap` (`id`, `name`, `active`, `rank`) VALUES (9, 'decoy', 'Y', -5)");

    struct {
        int asked;
        int want_id;
        const char *want_uris;
        bool no_active;
    } cases[] = {
        {0, 3, "ldap://two", false},  {-4, 3, "ldap://two", false}, {2, 2, "ldap://five", false},
        {1, 0, "", true},              {77, 0, "", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.asked);
        // Filling the record with 0x41 shows that the no-active path resets each checked field:
        // timeout 10, starttls 'N' and empty strings.
        memset(&ldap, 0x41, sizeof ldap);
        stderr_capture err;
        load_ldapsettings(ldap, c.asked);
        std::string log = err.text();
        EXPECT_EQ(ldap.id, c.want_id);
        EXPECT_STREQ(ldap.uris, c.want_uris);
        EXPECT_EQ(log, c.no_active ? "load_ldapsettings(): No active LDAP\n" : "");
        if (c.no_active) {
            EXPECT_EQ(ldap.timeout, 10);
            EXPECT_EQ(ldap.starttls, 'N');
            EXPECT_STREQ(ldap.name, "");
            EXPECT_STREQ(ldap.bindpass, "");
        }
    }
}

// The case names double as the row names. Each case gets a new id, so every load finds only its
// own row.
TEST_F(LdapSettings, FailedOrEmptyFieldsStayEmpty)
{
    rig::temp_dir tmp;
    // A key pair other than the rig's is made in the temporary directory. A value encrypted with
    // it cannot be decrypted with the rig's keys.
    const std::string other = userrows::foreign_pubkey(tmp);
    struct {
        const char *what;
        std::string bindpass;  // SQL value
        const char *want_log;
    } cases[] = {
        {"another key", sql_quote(encrypt_field("pw", 200, other)), "ERROR 7330\n"},
        {"not base64", "'*** not base64 ***'", "ERROR 7330\n"},
        {"empty", "''", ""},
        {"NULL", "NULL", ""},
    };
    int id = 10;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // timeout and starttls are stored as NULL here, which checks that NULL columns leave the
        // defaults 10 and 'N'.
        add_ldap(id, c.what, 'Y', 0, enc("ldap://ok"), enc("cn=x"), c.bindpass, "NULL", "NULL",
                 ", `timeout`, `starttls`", ", NULL, NULL");
        stderr_capture err;
        load_ldapsettings(ldap, id);
        std::string log = err.text();
        EXPECT_STREQ(ldap.bindpass, "");
        EXPECT_STREQ(ldap.uris, "ldap://ok");
        EXPECT_STREQ(ldap.binddn, "cn=x");
        // NULL columns keep the defaults
        EXPECT_EQ(ldap.timeout, 10);
        EXPECT_EQ(ldap.starttls, 'N');
        if (*c.want_log) {
            // The log must end with the expected code.
            EXPECT_TRUE(log.size() >= strlen(c.want_log) &&
                        log.compare(log.size() - strlen(c.want_log), std::string::npos, c.want_log) == 0)
                << log;
            // The first "ERROR 73" in the log must be the bindpass code. That shows no other field
            // logged an error of that kind before it.
            EXPECT_EQ(log.find("ERROR 73", 0), log.find(c.want_log)) << "only the bindpass code: " << log;
        } else {
            EXPECT_EQ(log, "");
        }
        ++id;
    }
}

TEST_F(LdapSettings, LongValuesDecryptAndAreCutToTheirWidth)
{
    // four full RSA blocks: more stored text than 1023 characters
    std::string uris;
    // The loop appends until there are at least 856 characters (4 × 214). The resize then trims
    // the text to exactly 856, so it fills four chunks of 214.
    for (int i = 0; uris.size() < 4 * 214; ++i)
        uris += "ldaps://dc" + std::to_string(i) + ".directory.example.test:636 ";
    uris.resize(4 * 214);
    std::string basedn(400, 'b');
    std::string stored = encrypt_field(uris, 214);
    ASSERT_GT(stored.size(), 1023u);
    add_ldap(5, "long", 'Y', 0, sql_quote(stored), "NULL", "NULL", enc(basedn));

    stderr_capture err;
    load_ldapsettings(ldap, 5);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(std::string(ldap.uris), uris);
    // The 400-character basedn decrypts in full, but the field keeps only its first 255
    // characters. The uris must come back whole.
    EXPECT_EQ(std::string(ldap.basedn), basedn.substr(0, 255));
}

TEST_F(LdapSettings, FailedQueryEndsTheProcess)
{
    // The threadsafe style runs the test again from the start in the child, so the fixture
    // rebuilds the database before the table is dropped.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    db.exec(db.p("DROP TABLE `__PREFIX__ldap`"));
    // Once the table is gone the query fails. The process must exit with code 1, and the message
    // must show both the SELECT and the server's error naming kr_ldap.
    EXPECT_EXIT(load_ldapsettings(ldap, 0), ::testing::ExitedWithCode(1),
                "load_ldapsettings\\(\\): Query failed \\(SELECT .*Error: Table '.*kr_ldap' doesn't exist");
}

// ---- preferences -------------------------------------------------------------

class Preferences : public DbFixture {
protected:
    void add_pref(int user_id, const std::string &name, const std::string &value_sql)
    {
        // value_sql is pasted as an SQL literal, so "NULL" stores NULL and "''" stores an empty
        // string.
        db.exec(db.p("INSERT INTO `__PREFIX__preferences` (`user_id`, `name`, `value`) VALUES (" +
                     std::to_string(user_id) + ", " + sql_quote(name) + ", " + value_sql + ")"));
    }
    preferences_record prefs{};
};

void expect_defaults(const preferences_record &p)
{
    EXPECT_EQ(p.mexec_history, 100);
    EXPECT_EQ(p.default_group_id, 0);
    EXPECT_EQ(p.skip_group_menu, 'N');
    EXPECT_EQ(p.default_group_type, 'G');
    EXPECT_EQ(p.default_menu_mode, 'N');
    EXPECT_EQ(std::string({p.key_refresh, p.key_group_menu, p.key_help, p.key_mexec_parallel,
                           p.key_mexec_interactive, p.key_mcopy, p.key_rcopy, p.key_menu_mode, p.key_prev_menu,
                           p.key_about, p.key_exit, p.key_authkey, p.key_domain, p.key_create_tunnel}),
              "=_+*/%^,\\|!#][");
    EXPECT_EQ(p.show_custom_fields_krsh, 'N');
    EXPECT_STREQ(p.terminal_emulation, "vt102");
    EXPECT_STREQ(p.lang, "");
}

TEST_F(Preferences, NoRowsGiveTheDefaults)
{
    // A row for user 8 and an unprefixed row for user 7 must both be ignored.
    add_pref(8, "key_exit", "'q'");                          // another user
    db.exec("INSERT INTO `preferences` (`user_id`, `name`, `value`) VALUES (7, 'key_exit', 'x')");  // decoy
    // Filling the record with 0x33 shows that the loader writes every default even when it finds
    // no rows.
    memset(&prefs, 0x33, sizeof prefs);
    load_preferences(prefs, 7);
    expect_defaults(prefs);
}

TEST_F(Preferences, RowsOverrideTheirFields)
{
    // Each case uses a new user id, so only its own row applies. read pulls out the one field
    // under test as text.
    struct pref_case {
        const char *name;
        const char *value_sql;
        std::string (*read)(const preferences_record &);
        std::string want;
    } cases[] = {
        {"mexec_history", "'25'", [](const preferences_record &p) { return std::to_string(p.mexec_history); }, "25"},
        {"mexec_history", "'-3x'", [](const preferences_record &p) { return std::to_string(p.mexec_history); },
         "-3"},
        {"default_group_id", "'abc'",
         [](const preferences_record &p) { return std::to_string(p.default_group_id); }, "0"},
        {"skip_group_menu", "'Yes'", [](const preferences_record &p) { return std::string(1, p.skip_group_menu); },
         "Y"},
        {"key_exit", "''", [](const preferences_record &p) { return std::string(1, p.key_exit); },
         std::string(1, '\0')},
        {"key_help", "'?'", [](const preferences_record &p) { return std::string(1, p.key_help); }, "?"},
        {"key_exit", "NULL", [](const preferences_record &p) { return std::string(1, p.key_exit); }, "!"},
        {"show_custom_fields_krsh", "'Y'",
         [](const preferences_record &p) { return std::string(1, p.show_custom_fields_krsh); }, "Y"},
        {"terminal_emulation", "'xterm-256color-with-a-long-name'",
         [](const preferences_record &p) { return std::string(p.terminal_emulation); }, "xterm-256color-with"},
        {"terminal_emulation", "''", [](const preferences_record &p) { return std::string(p.terminal_emulation); },
         "vt102"},
        {"terminal_emulation", "'auto'",
         [](const preferences_record &p) { return std::string(p.terminal_emulation); }, "auto"},
        {"lang", "'de_DE.UTF-8'", [](const preferences_record &p) { return std::string(p.lang); }, "de_DE.UTF-"},
        {"lang", "''", [](const preferences_record &p) { return std::string(p.lang); }, ""},
        {"no_such_key", "'x'", [](const preferences_record &p) { return std::string(1, p.key_refresh); }, "="},
    };
    int user = 100;
    for (const pref_case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value_sql);
        add_pref(user, c.name, c.value_sql);
        load_preferences(prefs, user);
        EXPECT_EQ(c.read(prefs), c.want);
        ++user;
    }
}

// When two rows share a name, the value inserted later, 'b', is the one left in key_exit. The
// other rows still apply.
TEST_F(Preferences, LaterRowOfTheSameNameWins)
{
    add_pref(5, "key_exit", "'a'");
    add_pref(5, "lang", "'fr'");
    add_pref(5, "key_exit", "'b'");
    load_preferences(prefs, 5);
    EXPECT_EQ(prefs.key_exit, 'b');
    EXPECT_STREQ(prefs.lang, "fr");
}

// ---- function rights ---------------------------------------------------------

class FunctionRights : public DbFixture {
protected:
    void SetUp() override
    {
        // The base SetUp has to run first: it loads the keys and sets up the database that the
        // rows go into.
        DbFixture::SetUp();
        // id, module, name: every right in module 1 or 12, and copies of
        // some in other modules that must not count
        const char *rows =
            "(1, 1, 'krsh'), (2, 1, 'scp'), (3, 12, 'sftp'), (4, 1, 'mosh'), (5, 12, 'view'), "
            "(6, 1, 'view_encrypted_fields'), (7, 1, 'view_password'), (8, 1, 'view_privatekey_passphrase'), "
            "(9, 1, 'allow_mexec'), (10, 12, 'ssh_tunnel'), (11, 1, 'supergroups'), (12, 1, 'view_ip'), "
            "(13, 2, 'scp'), (14, 3, 'view_ip'), (15, 1, 'admin_panel')";
        db.exec(db.p("INSERT INTO `__PREFIX__acl_functions` (`id`, `module_id`, `name`) VALUES ") + rows);
        // the decoy grants everything to everyone
        db.exec(std::string("INSERT INTO `acl_functions` (`id`, `module_id`, `name`) VALUES ") + rows);
    }
};

// Rights in the record's order, as one string.
std::string flags_text(const acl_flags_record &f)
{
    // This is the order of the twelve ids, so each expected string can be read position by
    // position against them.
    return {f.krsh,        f.scp,           f.sftp,      f.mosh,        f.view,       f.view_encrypted_fields,
            f.view_password, f.view_privatekey_passphrase, f.allow_mexec, f.ssh_tunnel, f.supergroups, f.view_ip};
}

TEST_F(FunctionRights, GroupGrantsAndUserEntries)
{
    struct rights_case {
        const char *what;
        std::vector<int> group_funcs;
        std::vector<std::pair<int, const char *>> user_entries;  // func id, access SQL
        std::string want;
    } cases[] = {
        {"nothing granted", {}, {}, "NNNNNNNNNNNN"},
        {"group grants", {1, 2, 5}, {}, "YYNNYNNNNNNN"},
        {"all twelve by group", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {}, "YYYYYYYYYYYY"},
        {"user refuses what the group gives", {1, 5}, {{5, "'N'"}}, "YNNNNNNNNNNN"},
        {"user grants what the group lacks", {1}, {{9, "'Y'"}, {12, "'Y'"}}, "YNNNNNNNYNNY"},
        {"other modules ignored", {13, 14}, {{13, "'Y'"}, {14, "'Y'"}}, "NNNNNNNNNNNN"},
        {"unknown right ignored", {15}, {{15, "'Y'"}}, "NNNNNNNNNNNN"},
        {"NULL access skipped", {1, 2}, {{2, "NULL"}}, "YYNNNNNNNNNN"},
        {"other letter refuses", {3}, {{3, "'X'"}}, "NNXNNNNNNNNN"},
        {"empty access refuses", {4}, {{4, "''"}}, std::string("NNN") + '\0' + "NNNNNNNN"},
    };
    int id = 1;
    for (const rights_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own user id and group 100+id, so rows left by earlier cases do not
        // apply.
        int group = 100 + id;
        for (int f : c.group_funcs)
            db.exec(db.p("INSERT INTO `__PREFIX__usergroup_func_acls` (`usergroup_id`, `func_id`) VALUES (" +
                         std::to_string(group) + ", " + std::to_string(f) + ")"));
        for (auto &[f, access] : c.user_entries)
            db.exec(db.p("INSERT INTO `__PREFIX__user_func_acls` (`user_id`, `func_id`, `access`) VALUES (" +
                         std::to_string(id) + ", " + std::to_string(f) + ", " + access + ")"));
        // the decoy would grant everything
        db.exec("INSERT INTO `usergroup_func_acls` (`usergroup_id`, `func_id`) VALUES (" + std::to_string(group) +
                ", 1), (" + std::to_string(group) + ", 2), (" + std::to_string(group) + ", 12)");

        // The loader reads the user and group from current_user.
        current_user.id = id;
        current_user.usergroup_id = group;
        // Every flag starts as 'N', so any right that is not granted reads 'N'.
        memset(&acl_flags, 'N', sizeof acl_flags);
        load_acl_functions(acl_flags);
        EXPECT_EQ(flags_text(acl_flags), c.want);
        ++id;
    }
}

TEST_F(FunctionRights, AnotherUsersEntriesDoNotApply)
{
    // Group 7 grants krsh. User 3's entries, a refusal of krsh and a grant of scp, must not touch
    // user 4.
    db.exec(db.p("INSERT INTO `__PREFIX__usergroup_func_acls` (`usergroup_id`, `func_id`) VALUES (7, 1)"));
    db.exec(db.p("INSERT INTO `__PREFIX__user_func_acls` (`user_id`, `func_id`, `access`) VALUES (3, 1, 'N'), "
                 "(3, 2, 'Y')"));
    current_user.id = 4;
    current_user.usergroup_id = 7;
    memset(&acl_flags, 'N', sizeof acl_flags);
    load_acl_functions(acl_flags);
    EXPECT_EQ(flags_text(acl_flags), "YNNNNNNNNNNN");
}

TEST_F(FunctionRights, FailedQueryEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With the user entries table gone the query fails, and the process must exit with code 1.
    db.exec(db.p("DROP TABLE `__PREFIX__user_func_acls`"));
    current_user.id = 2;
    current_user.usergroup_id = 2;
    EXPECT_EXIT(load_acl_functions(acl_flags), ::testing::ExitedWithCode(1), "Query failed \\(SELECT");
}

}  // namespace
