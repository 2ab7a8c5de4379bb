// Whose credentials a server is used with: the server's own, an SSH user's
// assigned to the user or to the user's group, or the user's own.
#include "access_support.h"

#include "common/text.h"
#include "db/servers.h"
#include "db/ssh_users.h"

using namespace accesstest;

namespace {

// Table names use __PREFIX__, which the failure logs show as kr_. Server 1 (alpha) has full
// credentials of its own, server 2 (beta) ignores SSH users, and server 3 (gamma) has only a user
// name. The group links are: 10 gives group 1 user 6 and group 2 user 0, 20 gives NULL, 30 gives
// user 7, and 40 gives group 2 user 6. The unprefixed tables assign user 8 to every usergroup from
// 1 to 60 and add credentials for users 1 to 8 on servers 1 to 3. A lookup that read them would
// therefore find matches where the prefixed tables have none.
class SshUserMapping : public access_db {
protected:
    void SetUp() override
    {
        access_db::SetUp();
        // This ciphertext fails to decrypt, as the "{ERROR}" results and logged lines of user 7
        // show.
        const std::string bad = q(foreign_ciphertext());
        exec("INSERT INTO `__PREFIX__servergroups` (`id`, `name`) VALUES (1,'web'),(2,'db');"
             "INSERT INTO `__PREFIX__servers` (`id`, `name`, `servergroup_id`, `ignore_subssh`, `ssh_user`, "
             "`password`, `ssh_key`, `passphrase`) VALUES "
             "(1,'alpha',1,'N','root'," + q(encrypt("root-pw")) + "," + q(encrypt("root-key")) + "," +
             q(encrypt("root-phrase")) + "),"
             "(2,'beta',2,'Y','beta-user'," + q(encrypt("beta-pw")) + ",NULL,NULL),"
             "(3,'gamma',2,'N','gamma-user',NULL,NULL,NULL);"
             "INSERT INTO `__PREFIX__ips` (`server_id`, `ip`, `main`) VALUES (1,'10.1.0.1',1),(2,'10.1.0.2',1),"
             "(3,'10.1.0.3',1);"
             "INSERT INTO `__PREFIX__ssh_users` (`id`, `username`, `password`, `ssh_private_key`, `ssh_passphrase`, "
             "`unmanaged`) VALUES "
             "(5,'deploy'," + q(encrypt("deploy-pw")) + "," + q(encrypt("deploy-key")) + "," +
             q(encrypt("deploy-phrase")) + ",'Y'),"
             "(6,'managed'," + q(encrypt("never-used")) + ",NULL,NULL,'N'),"
             "(7,'bare','',NULL," + bad + ",'Y');"
             "INSERT INTO `__PREFIX__ssh_user_credentials` (`ssh_user_id`, `server_id`, `password`, "
             "`ssh_private_key`, `ssh_public_key`, `ssh_passphrase`) VALUES "
             "(6,1," + q(encrypt("m-pw")) + "," + q(encrypt("m-key")) + ",'ssh-ed25519 AAAA'," +
             q(encrypt("m-phrase")) + ");"
             "INSERT INTO `__PREFIX__usergroup_servergroup_sshuser` (`usergroup_id`, `servergroup_id`, "
             "`ssh_user_id`) VALUES (10,1,6),(10,2,0),(20,1,NULL),(30,1,7),(40,2,6);"
             // the decoy assigns an SSH user everywhere
             "INSERT INTO `ssh_users` (`id`, `username`, `unmanaged`) VALUES (5,'decoy','Y'),(6,'decoy','Y'),"
             "(7,'decoy','Y'),(8,'decoy','Y');"
             "INSERT INTO `usergroup_servergroup_sshuser` (`usergroup_id`, `servergroup_id`, `ssh_user_id`)"
             " SELECT u.`seq`, g.`seq`, 8 FROM `seq_1_to_60` u JOIN `seq_1_to_3` g;"
             "INSERT INTO `ssh_user_credentials` (`ssh_user_id`, `server_id`, `password`)"
             " SELECT u.`seq`, s.`seq`, '' FROM `seq_1_to_8` u JOIN `seq_1_to_3` s;");
        // These are the current user's own secrets, which pass-through (mode 2) puts into the
        // server record.
        set_field(current_user.epw, "user-pw");
        set_field(current_user.ssh_private_key, "user-key");
        set_field(current_user.ssh_passphrase, "user-phrase");
    }
};

// result is what map_ssh_user returns and mode is ssh_user_mode afterwards. The four credential
// strings are what the server record ends up with. The actual_ fields keep the server's own user
// and password when other credentials replace them.
struct mapping_case {
    const char *name;
    int usergroup_id;
    int ssh_user_id;    // the user's personal SSH user
    char pass_through;  // the user's choice
    char site_pass_through;
    int server;
    int result;
    int mode;
    std::string ssh_user, password, ssh_key, passphrase;
    std::string actual_ssh_user, actual_password;
    std::string log;
};

TEST_F(SshUserMapping, Cases)
{
    // If gateway_account is null this is empty. The pass-through cases expect it as the SSH user.
    const std::string me = gateway_account ? gateway_account->pw_name : "";
    // Result 1 goes with mode 0, where the server's own credentials stay in place. Result 0 goes
    // with a mapping made (mode 1 or 2), and -1 with a failed load, which still leaves mode 1.
    // Group 10 on server 3 is linked to user 0, which cannot be loaded. A user choice of 'S'
    // follows the site setting, while 'N' and 'x' both keep the server's credentials.
    const std::vector<mapping_case> cases = {
        {"server ignores SSH users", 20, 5, 'Y', 'Y', 2, 1, 0, "beta-user", "beta-pw", "", "", "", "", ""},
        {"personal unmanaged SSH user", 20, 5, 'N', 'N', 1, 0, 1, "deploy", "deploy-pw", "deploy-key", "deploy-phrase",
         "root", "root-pw", ""},
        {"personal SSH user before the group's", 10, 5, 'N', 'N', 1, 0, 1, "deploy", "deploy-pw", "deploy-key",
         "deploy-phrase", "root", "root-pw", ""},
        {"group's managed SSH user", 10, 0, 'Y', 'Y', 1, 0, 1, "managed", "m-pw", "m-key", "m-phrase", "root",
         "root-pw", ""},
        {"managed SSH user without credentials for the server", 40, 0, 'N', 'N', 3, -1, 1, "managed", "", "", "",
         "gamma-user", "", "Unable to load Sub-SSH user credentials\n"},
        {"group assignment of SSH user 0", 10, 0, 'Y', 'Y', 3, -1, 1, "", "", "", "", "gamma-user", "",
         "Unable to load Sub-SSH user\n"},
        {"SSH user with empty and broken secrets", 30, 0, 'N', 'N', 1, 0, 1, "bare", "{EMPTY}", "{EMPTY}", "{ERROR}",
         "root", "root-pw", "ERROR 4193: key error\nERROR 8412\n"},
        {"assignment without SSH user, pass-through always", 20, 0, 'Y', 'N', 1, 0, 2, me, "user-pw", "user-key",
         "user-phrase", "root", "root-pw", ""},
        {"pass-through as the site says: yes", 50, 0, 'S', 'Y', 1, 0, 2, me, "user-pw", "user-key", "user-phrase",
         "root", "root-pw", ""},
        {"pass-through as the site says: no", 50, 0, 'S', 'N', 1, 1, 0, "root", "root-pw", "root-key", "root-phrase",
         "", "", ""},
        {"pass-through never", 50, 0, 'N', 'Y', 1, 1, 0, "root", "root-pw", "root-key", "root-phrase", "", "", ""},
        {"pass-through, other value", 50, 0, 'x', 'Y', 1, 1, 0, "root", "root-pw", "root-key", "root-phrase", "", "",
         ""},
    };
    for (const mapping_case &c : cases) {
        SCOPED_TRACE(c.name);
        current_user.usergroup_id = c.usergroup_id;
        current_user.ssh_user_id = c.ssh_user_id;
        current_user.user_pass_through = c.pass_through;
        site_settings.user_pass_through = c.site_pass_through;

        // A fresh record for each case, so only load_server_details and map_ssh_user decide its
        // content.
        auto s = std::make_unique<server_record>();
        s->id = c.server;
        s->ignore_subssh = c.server == 2 ? 'Y' : 'N';  // as the server list fills it
        ASSERT_EQ(load_server_details(*s, 'N', site_settings), 0);
        int rc = 0;
        std::string log = stderr_of([&] { rc = map_ssh_user(*s, gateway_login_name()); });
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(s->ssh_user_mode, c.mode);
        EXPECT_EQ(s->ssh_user, c.ssh_user);
        EXPECT_EQ(s->password, c.password);
        EXPECT_EQ(s->ssh_key, c.ssh_key);
        EXPECT_EQ(s->passphrase, c.passphrase);
        EXPECT_EQ(s->actual_ssh_user, c.actual_ssh_user);
        EXPECT_EQ(s->actual_password, c.actual_password);
        EXPECT_EQ(log, c.log);

        // the next details load restores the server's own credentials
        ASSERT_EQ(load_server_details(*s, 'N', site_settings), 0);
        // A mode of 0 after reloading shows that a mapping does not carry over into the next load
        // of the same record.
        EXPECT_EQ(s->ssh_user_mode, 0);
    }
}

// Group 50 has no assignment rows, so the user's 'Y' alone picks pass-through. Empty own secrets
// are still copied across, and credential_usable rejects the empty password.
TEST_F(SshUserMapping, PassThroughWithoutOwnSecrets)
{
    current_user.usergroup_id = 50;
    current_user.user_pass_through = 'Y';
    set_field(current_user.epw, "");
    set_field(current_user.ssh_private_key, "");
    auto s = std::make_unique<server_record>();
    s->id = 1;
    ASSERT_EQ(load_server_details(*s, 'N', site_settings), 0);
    EXPECT_EQ(map_ssh_user(*s, gateway_login_name()), 0);
    EXPECT_EQ(s->ssh_user_mode, 2);
    EXPECT_STREQ(s->password, "");
    EXPECT_STREQ(s->ssh_key, "");
    EXPECT_FALSE(credential_usable(s->password));
}

TEST_F(SshUserMapping, LoadSshUser)
{
    // The name contains a quote, which checks that lookup by name escapes it. Both of its secrets
    // fail to decrypt.
    exec("INSERT INTO `__PREFIX__ssh_users` (`id`, `username`, `password`, `ssh_private_key`, `unmanaged`) VALUES "
         "(9,'o''brien'," + q(foreign_ciphertext()) + "," + q(foreign_ciphertext()) + ",'N');");
    struct load_case {
        const char *name;
        int id;
        const char *username;
        int result;
        int got_id;
        const char *got_name, *password, *key;
        char unmanaged;
        std::string log;
    };
    // An id of -1 selects lookup by name. An id of 0, or a negative id with no name, fails. A name
    // that exists only in the unprefixed table also fails. Each failure returns -1.
    const load_case cases[] = {
        {"by id", 5, nullptr, 0, 5, "deploy", "deploy-pw", "deploy-key", 'Y', ""},
        {"by name", -1, "deploy", 0, 5, "deploy", "deploy-pw", "deploy-key", 'Y', ""},
        {"by name with a quote", -1, "o'brien", 0, 9, "o'brien", "{ERROR}", "{ERROR}", 'N',
         "ERROR 4193: key error\nERROR 8410\nERROR 4193: key error\nERROR 8411\n"},
        {"no such id", 99, nullptr, -1, 77, "before", "", "", 0, ""},
        {"id 0", 0, nullptr, -1, 77, "before", "", "", 0, ""},
        {"negative id and no name", -1, nullptr, -1, 77, "before", "", "", 0, ""},
        {"name only in the decoy", -1, "decoy", -1, 77, "before", "", "", 0, ""},
        {"empty and broken secrets", 7, nullptr, 0, 7, "bare", "{EMPTY}", "{EMPTY}", 'Y',
         "ERROR 4193: key error\nERROR 8412\n"},
    };
    for (const load_case &c : cases) {
        SCOPED_TRACE(c.name);
        auto u = std::make_unique<ssh_user_record>();
        // The marker values 77 and "before" show whether a failed load leaves the record
        // untouched, which every -1 case expects.
        u->id = 77;
        set_field(u->username, "before");
        int rc = 0;
        std::string log = stderr_of([&] { rc = load_ssh_user(*u, c.id, c.username); });
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(u->id, c.got_id);
        EXPECT_STREQ(u->username, c.got_name);
        EXPECT_STREQ(u->password, c.password);
        EXPECT_STREQ(u->ssh_private_key, c.key);
        EXPECT_EQ(u->unmanaged, c.unmanaged);
        EXPECT_EQ(log, c.log);
    }
}

TEST_F(SshUserMapping, LoadCredentials)
{
    // A 400-char key checks that a long secret decrypts in full.
    const std::string two_block_key = std::string(400, 'K');
    // This adds a row for user 6 on server 3 with a broken password, a NULL public key and an
    // empty passphrase. The NULL and the empty value both read as "{EMPTY}".
    exec("INSERT INTO `__PREFIX__ssh_user_credentials` (`ssh_user_id`, `server_id`, `password`, `ssh_private_key`, "
         "`ssh_public_key`, `ssh_passphrase`) VALUES (6,3," + q(foreign_ciphertext()) + "," +
         q(encrypt(two_block_key)) + ",NULL,'');");
    struct cred_case {
        const char *name;
        int ssh_user_id, server_id, result;
        std::string encrypted, password, key, public_key, passphrase, log;
    };
    const std::string broken = foreign_ciphertext();
    // User 6 has no row for server 2. User 8 has rows only in the unprefixed table, so both of
    // those lookups return -1.
    const std::vector<cred_case> cases = {
        {"decrypted", 6, 1, 0, "", "m-pw", "m-key", "ssh-ed25519 AAAA", "m-phrase", ""},
        {"broken password, two-block key, empty public key", 6, 3, 0, broken, "{ERROR}", two_block_key, "{EMPTY}",
         "{EMPTY}", "ERROR 4193: key error\nERROR 7410\n"},
        {"no row for the server", 6, 2, -1, "", "", "", "", "", ""},
        {"row only in the decoy", 8, 1, -1, "", "", "", "", "", ""},
    };
    for (const cred_case &c : cases) {
        SCOPED_TRACE(c.name);
        auto cr = std::make_unique<ssh_credentials>();
        int rc = 0;
        std::string log = stderr_of([&] { rc = load_ssh_user_credentials(*cr, c.ssh_user_id, c.server_id); });
        EXPECT_EQ(rc, c.result);
        // The ids are checked only on success. On -1, the text fields are still compared with
        // empty strings, as a fresh record has them.
        if (rc == 0) {
            EXPECT_EQ(cr->ssh_user_id, c.ssh_user_id);
            EXPECT_EQ(cr->server_id, c.server_id);
            EXPECT_GT(cr->id, 0);
            if (!c.encrypted.empty()) {
                // encrypted_password keeps the stored ciphertext even when decrypting it fails.
                EXPECT_EQ(cr->encrypted_password, c.encrypted);
            }
        }
        EXPECT_EQ(cr->password, c.password);
        EXPECT_EQ(cr->ssh_private_key, c.key);
        EXPECT_EQ(cr->ssh_public_key, c.public_key);
        EXPECT_EQ(cr->ssh_passphrase, c.passphrase);
        EXPECT_EQ(log, c.log);
    }
}

}  // namespace

namespace {

// A statement that fails does not end the process here: the mapping goes
// on without the group's SSH user, the SSH-user loaders and the lookups
// report failure.
TEST_F(SshUserMapping, FailedStatementsAreReported)
{
    // drop names the table that is renamed away. log_start must begin the output, and log_end must
    // end it; an empty log_end matches any output.
    struct failure_case {
        const char *name;
        const char *drop;
        int usergroup_id, ssh_user_id;
        char pass_through;
        int result, mode;
        const char *log_start;
        const char *log_end;
    };
    // Even without the group table, pass-through 'Y' still gives mode 2 and 'N' keeps the server's
    // own credentials. A missing ssh_users table or credentials table fails the mapping with -1 in
    // mode 1.
    const failure_case cases[] = {
        {"group lookup fails: pass-through still applies", "usergroup_servergroup_sshuser", 10, 0, 'Y', 0, 2,
         "Query failed (SELECT `ssh_user_id` FROM `kr_usergroup_servergroup_sshuser`", ""},
        {"group lookup fails: own credentials", "usergroup_servergroup_sshuser", 10, 0, 'N', 1, 0,
         "Query failed (SELECT `ssh_user_id`", ""},
        {"SSH user unreadable", "ssh_users", 20, 5, 'N', -1, 1, "Query failed (SELECT `id`, `username`",
         "Unable to load Sub-SSH user\n"},
        {"credentials unreadable", "ssh_user_credentials", 10, 0, 'N', -1, 1,
         "Query failed (SELECT `id`, `server_id`, `ssh_user_id`", "Unable to load Sub-SSH user credentials\n"},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The table is renamed rather than dropped, so the rename back at the end of the loop
        // restores its rows for the next case.
        exec(std::string("RENAME TABLE `__PREFIX__") + c.drop + "` TO `__PREFIX__" + c.drop + "_away`;");
        current_user.usergroup_id = c.usergroup_id;
        current_user.ssh_user_id = c.ssh_user_id;
        current_user.user_pass_through = c.pass_through;
        auto s = std::make_unique<server_record>();
        s->id = 1;
        ASSERT_EQ(load_server_details(*s, 'N', site_settings), 0);
        int rc = 0;
        std::string log = stderr_of([&] { rc = map_ssh_user(*s, gateway_login_name()); });
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(s->ssh_user_mode, c.mode);
        // rfind starting at position 0 can only match at the start, which makes it a prefix test.
        EXPECT_EQ(log.rfind(c.log_start, 0), 0u) << log;
        // The length check comes first, so the suffix comparison never starts before the beginning
        // of the log.
        EXPECT_TRUE(log.size() >= strlen(c.log_end) && log.compare(log.size() - strlen(c.log_end), std::string::npos,
                                                                   c.log_end) == 0)
            << log;
        exec(std::string("RENAME TABLE `__PREFIX__") + c.drop + "_away` TO `__PREFIX__" + c.drop + "`;");
    }

    // With the ips table gone, both lookups return -2. stderr_of swallows what they print.
    exec("RENAME TABLE `__PREFIX__ips` TO `__PREFIX__ips_away`;");
    auto s = std::make_unique<server_record>();
    stderr_of([&] {
        EXPECT_EQ(find_server_by_ip(*s, "10.1.0.1"), -2);
        EXPECT_EQ(find_server_by_name(*s, "alpha"), -2);
    });
}

}  // namespace
