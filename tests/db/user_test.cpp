// The user record loader and the two single-column lookups, against the
// rig's MariaDB with prefixed tables and an unprefixed decoy copy.
#include "user_rows_support.h"

#include "db/user.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using userrows::encrypt_field;
using userrows::sql_quote;
using userrows::stderr_capture;

namespace {

class UserRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        userrows::load_rig_keys();
        db.use_socket();
    }

    // Inserts a users row (prefixed table) with the given column list and
    // values; the decoy copy gets a different row under the same name.
    void add_user(const std::string &columns, const std::string &values)
    {
        db.exec(db.p("INSERT INTO `__PREFIX__users` (" + columns + ") VALUES (" + values + ")"));
    }

    rig::test_database db{"kr_", true};
};

TEST_F(UserRecord, MissingOrDuplicatedUserReadsAsNoUser)
{
    add_user("`id`, `username`, `usergroup_id`, `status`, `email`", "7, 'dup', 3, 1, 'a@x'");
    add_user("`id`, `username`, `usergroup_id`, `status`, `email`", "8, 'dup', 3, 1, 'b@x'");
    // the unprefixed decoy holds the name that the prefixed table lacks
    db.exec("INSERT INTO `users` (`id`, `username`, `status`) VALUES (9, 'ghost', 1)");
    db.exec(db.p("INSERT INTO `__PREFIX__usergroups` (`id`, `force_tfa`) VALUES (3, 'N')"));

    for (const char *name : {"ghost", "dup", "", "' OR '1'='1"}) {
        SCOPED_TRACE(name);
        memset(&current_user, 0x5a, sizeof current_user);
        load_user(name);
        EXPECT_EQ(current_user.id, 0);
        EXPECT_EQ(current_user.jail, 1);
        EXPECT_EQ(current_user.ip_enable, 'Y');
        EXPECT_EQ(current_user.command_guard_type, 'A');
        EXPECT_EQ(current_user.user_pass_through, 'S');
        EXPECT_EQ(current_user.force_tfa, 'N');
        EXPECT_EQ(current_user.usergroup_id, 0);
        EXPECT_EQ(current_user.status, 0);
        EXPECT_EQ(current_user.expire_ts, 0);
        EXPECT_EQ(current_user.lpwc_ts, 0);
        EXPECT_STREQ(current_user.email, "");
        EXPECT_STREQ(current_user.esc, "");
        EXPECT_STREQ(current_user.ssh_private_key, "");
        EXPECT_STREQ(current_user.ews, "");
    }
}

TEST_F(UserRecord, FullRowIsReadWithDecryptedSecrets)
{
    const std::string key_text = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + std::string(600, 'k') +
                                 "\n-----END OPENSSH PRIVATE KEY-----\n";
    const std::string hostile = "it's \"q\" \\n\\ ü";
    add_user("`id`, `username`, `usergroup_id`, `priv`, `status`, `ip_enable`, `esc`, `jail`, `expiry`, "
             "`commandgroup_id`, `command_guard_type`, `eak`, `egs`, `eyk`, `gac_last`, `gac_ts`, "
             "`last_activity`, `last_tfa`, `lpwc_ts`, `created`, `eyk2`, `saml_auth`, `last_login_from`, "
             "`set_duo`, `email`, `ews`, `user_pass_through`, `ssh_private_key`, `ssh_passphrase`, `epw`, "
             "`ldap_id`, `ssh_user_id`, `change_pw`",
             "42, 'alice', 5, 2, 1, 'Y', 'hashed-esc', '0', FROM_UNIXTIME(2000000000), 9, 'D', 'enc-eak', "
             "'enc-egs', 'enc-eyk', 'abcdef0123', 1700000000, 1700000100, 3, 1690000000, "
             "FROM_UNIXTIME(1600000000), 'enc-eyk2', 'enc-saml', '127.0.0.9', 1, 'alice@example.test', "
             "'enc-ews', 'Y', " +
                 sql_quote(encrypt_field(key_text)) + ", " + sql_quote(encrypt_field("key pass")) + ", " +
                 sql_quote(encrypt_field(hostile)) + ", 4, 11, '1'");
    db.exec(db.p("INSERT INTO `__PREFIX__usergroups` (`id`, `force_tfa`) VALUES (5, 'Y')"));
    db.exec("INSERT INTO `users` (`id`, `username`, `status`, `email`) VALUES (42, 'alice', 7, 'decoy')");

    load_user("alice");
    const user_record &u = current_user;
    EXPECT_EQ(u.id, 42);
    EXPECT_EQ(u.usergroup_id, 5);
    EXPECT_EQ(u.priv, 2);
    EXPECT_EQ(u.status, 1);
    EXPECT_EQ(u.ip_enable, 'Y');
    EXPECT_STREQ(u.esc, "hashed-esc");
    EXPECT_EQ(u.jail, 0);
    EXPECT_EQ(u.expire_ts, 2000000000);
    EXPECT_EQ(u.commandgroup_id, 9);
    EXPECT_EQ(u.command_guard_type, 'D');
    EXPECT_STREQ(u.eak, "enc-eak");
    EXPECT_STREQ(u.egs, "enc-egs");
    EXPECT_STREQ(u.eyk, "enc-eyk");
    EXPECT_STREQ(u.eyk2, "enc-eyk2");
    EXPECT_STREQ(u.saml_auth, "enc-saml");
    EXPECT_STREQ(u.ews, "enc-ews");
    EXPECT_STREQ(u.gac_last, "abcdef0123");
    EXPECT_EQ(u.gac_ts, 1700000000);
    EXPECT_EQ(u.last_activity, 1700000100);
    EXPECT_EQ(u.last_tfa, 3);
    EXPECT_EQ(u.lpwc_ts, 1690000000);
    EXPECT_STREQ(u.last_login_from, "127.0.0.9");
    EXPECT_EQ(u.set_duo, 1);
    EXPECT_STREQ(u.email, "alice@example.test");
    EXPECT_EQ(u.user_pass_through, 'Y');
    EXPECT_EQ(std::string(u.ssh_private_key), key_text);
    EXPECT_STREQ(u.ssh_passphrase, "key pass");
    EXPECT_EQ(std::string(u.epw), hostile);
    EXPECT_EQ(u.ldap_id, 4);
    EXPECT_EQ(u.ssh_user_id, 11);
    EXPECT_EQ(u.change_pw, 1);
    EXPECT_EQ(u.force_tfa, 'Y');
}

TEST_F(UserRecord, HostileLoginNameIsMatchedExactly)
{
    const std::string name = "o'br\\ien\"";
    add_user("`id`, `username`, `status`", "3, " + sql_quote(name) + ", 1");
    add_user("`id`, `username`, `status`", "4, 'obrien', 1");
    load_user(name.c_str());
    EXPECT_EQ(current_user.id, 3);
    load_user("o'br");
    EXPECT_EQ(current_user.id, 0);
}

TEST_F(UserRecord, SecretsThatFailOrAreEmptyStayEmpty)
{
    rig::temp_dir tmp;
    const std::string other = userrows::foreign_pubkey(tmp);
    struct secret_case {
        const char *what;
        std::string stored;  // SQL value
    } cases[] = {
        {"NULL", "NULL"},
        {"empty", "''"},
        {"not base64", "'%%% not base64 %%%'"},
        {"another key", sql_quote(encrypt_field("secret", 200, other))},
        // two blocks do not fit a 257-wide field
        {"too long for the field", sql_quote(encrypt_field(std::string(300, 'p')))},
    };
    int id = 100;
    for (const secret_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "u" + std::to_string(id);
        add_user("`id`, `username`, `epw`, `ssh_passphrase`, `ssh_private_key`",
                 std::to_string(id) + ", '" + name + "', " + c.stored + ", " + c.stored + ", " + c.stored);
        load_user(name.c_str());
        EXPECT_EQ(current_user.id, id);
        EXPECT_STREQ(current_user.epw, "");
        EXPECT_STREQ(current_user.ssh_passphrase, "");
        if (std::string(c.what) != "too long for the field") {
            EXPECT_STREQ(current_user.ssh_private_key, "");
        }
        ++id;
    }
}

TEST_F(UserRecord, NullColumnsReadAsEmptyOrTheirDefaults)
{
    // The web panel keeps most of these NOT NULL; a damaged row must still
    // load without harm.
    db.exec(db.p("ALTER TABLE `__PREFIX__users` MODIFY `usergroup_id` INT NULL, MODIFY `email` VARCHAR(255) NULL, "
                 "MODIFY `status` INT NULL, MODIFY `priv` INT NULL, MODIFY `ip_enable` CHAR(1) NULL, "
                 "MODIFY `jail` VARCHAR(8) NULL, MODIFY `change_pw` VARCHAR(8) NULL, "
                 "MODIFY `commandgroup_id` INT NULL, MODIFY `command_guard_type` CHAR(1) NULL, "
                 "MODIFY `gac_last` VARCHAR(1024) NULL, MODIFY `gac_ts` BIGINT NULL, MODIFY `set_duo` INT NULL"));
    add_user("`id`, `username`, `usergroup_id`, `email`, `status`, `priv`, `ip_enable`, `jail`, `change_pw`, "
             "`commandgroup_id`, `command_guard_type`, `gac_last`, `gac_ts`, `set_duo`, `expiry`, `created`, "
             "`lpwc_ts`, `ldap_id`, `ssh_user_id`, `user_pass_through`, `esc`, `eak`, `egs`, `eyk`, `eyk2`, "
             "`ews`, `saml_auth`, `last_tfa`, `last_login_from`, `last_activity`, `epw`, `ssh_private_key`, "
             "`ssh_passphrase`",
             "12, 'nully', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
             "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL");

    stderr_capture err;
    load_user("nully");
    std::string log = err.text();
    const user_record &u = current_user;
    EXPECT_EQ(u.id, 12);
    EXPECT_EQ(u.usergroup_id, 0);
    EXPECT_EQ(u.status, 0);
    EXPECT_EQ(u.jail, 1);
    EXPECT_EQ(u.change_pw, 0);
    EXPECT_EQ(u.ip_enable, '\0');
    EXPECT_EQ(u.user_pass_through, 'S');
    EXPECT_EQ(u.last_tfa, 0);
    EXPECT_EQ(u.ldap_id, 0);
    EXPECT_EQ(u.ssh_user_id, 0);
    EXPECT_EQ(u.expire_ts, 0);
    EXPECT_EQ(u.lpwc_ts, 0);
    EXPECT_EQ(u.last_activity, 0);
    EXPECT_EQ(u.gac_ts, 0);
    EXPECT_STREQ(u.email, "");
    EXPECT_STREQ(u.esc, "");
    EXPECT_STREQ(u.last_login_from, "");
    // no usergroups row for group 0
    EXPECT_EQ(u.force_tfa, 'Y');
    EXPECT_NE(log.find("ERROR: User has not set a security code\n"), std::string::npos) << log;
}

TEST_F(UserRecord, FlagAndTimeColumnRules)
{
    struct flag_case {
        const char *jail, *change_pw;
        int want_jail, want_change_pw;
    } flags[] = {
        {"0", "0", 0, 0}, {"1", "1", 1, 1}, {"2", "10", 1, 1}, {"Y", "Y", 1, 0},
        {"01", "01", 0, 0}, {"", "", 1, 0},
    };
    int id = 200;
    for (const flag_case &c : flags) {
        SCOPED_TRACE(std::string("jail=") + c.jail + " change_pw=" + c.change_pw);
        std::string name = "f" + std::to_string(id);
        add_user("`id`, `username`, `jail`, `change_pw`",
                 std::to_string(id) + ", '" + name + "', " + sql_quote(c.jail) + ", " + sql_quote(c.change_pw));
        load_user(name.c_str());
        EXPECT_EQ(current_user.jail, c.want_jail);
        EXPECT_EQ(current_user.change_pw, c.want_change_pw);
        ++id;
    }

    struct time_case {
        const char *lpwc_ts, *created, *expiry;
        time_t want_lpwc, want_expire;
    } times[] = {
        {"1690000000", "FROM_UNIXTIME(1600000000)", "NULL", 1690000000, 0},
        {"0", "FROM_UNIXTIME(1600000000)", "FROM_UNIXTIME(1800000000)", 1600000000, 1800000000},
        {"NULL", "FROM_UNIXTIME(1600000000)", "NULL", 1600000000, 0},
        {"NULL", "NULL", "NULL", 0, 0},
        // past 2038: kept in 64 bits
        {"4102444800", "NULL", "NULL", 4102444800, 0},
    };
    for (const time_case &c : times) {
        SCOPED_TRACE(std::string("lpwc_ts=") + c.lpwc_ts + " created=" + c.created + " expiry=" + c.expiry);
        std::string name = "t" + std::to_string(id);
        add_user("`id`, `username`, `lpwc_ts`, `created`, `expiry`",
                 std::to_string(id) + ", '" + name + "', " + c.lpwc_ts + ", " + c.created + ", " + c.expiry);
        load_user(name.c_str());
        EXPECT_EQ(current_user.lpwc_ts, c.want_lpwc);
        EXPECT_EQ(current_user.expire_ts, c.want_expire);
        ++id;
    }
}

TEST_F(UserRecord, WebSessionEnd)
{
    add_user("`id`, `username`, `wse`", "21, 'web', 1700000500");
    add_user("`id`, `username`, `wse`", "22, 'noweb', NULL");
    db.exec("INSERT INTO `users` (`id`, `username`, `wse`) VALUES (23, 'gone', 1700000999)");

    struct {
        int id;
        time_t want;
    } cases[] = {{21, 1700000500}, {22, 0}, {23, 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.id);
        current_user.id = c.id;
        EXPECT_EQ(load_web_session_end(), c.want);
    }
    // a row deleted after login
    db.exec(db.p("DELETE FROM `__PREFIX__users` WHERE `id` = 21"));
    current_user.id = 21;
    EXPECT_EQ(load_web_session_end(), 0);
}

TEST_F(UserRecord, EmailLookupKeepsTheWholeAddress)
{
    const std::string long_mail = std::string(40, 'm') + "@" + std::string(60, 'd') + ".example.test";
    add_user("`id`, `username`, `email`", "31, 'm1', " + sql_quote(long_mail));
    add_user("`id`, `username`, `email`", "32, 'm2', 'o''hara@example.test'");

    char buf[USER_EMAIL_WIDTH];
    struct {
        int id;
        std::string want;
    } cases[] = {{31, long_mail}, {32, "o'hara@example.test"}, {99, ""}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.id);
        strcpy(buf, "stale");
        load_user_email(c.id, buf, sizeof buf);
        EXPECT_EQ(std::string(buf), c.want);
    }

    // a smaller buffer takes what fits
    char small[33];
    load_user_email(31, small, sizeof small);
    EXPECT_EQ(std::string(small), long_mail.substr(0, 32));
}

TEST_F(UserRecord, EmailLookupWithoutBufferOpensNoConnection)
{
    rig::temp_dir tmp;
    userrows::use_dead_database(tmp);
    load_user_email(31, nullptr, USER_EMAIL_WIDTH);  // would end the process if it connected
    SUCCEED();
}

TEST_F(UserRecord, FailedStatementEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    add_user("`id`, `username`, `usergroup_id`", "51, 'grp', 2");
    db.exec(db.p("DROP TABLE `__PREFIX__usergroups`"));
    EXPECT_EXIT(load_user("grp"), ::testing::ExitedWithCode(1), "Query failed \\(SELECT `force_tfa`");
}

}  // namespace
