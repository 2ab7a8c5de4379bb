// The details loader and the lookups: stored secrets and their markers,
// defaults for missing values, the load modes, saved keys and the
// control-panel address.
#include "access_support.h"

#include "common/text.h"
#include "db/servers.h"
#include "db/ssh_users.h"

using namespace accesstest;

namespace {

// Every test starts with server group 1 'web' visible to usergroup 10, plus a decoy row with the
// same id in the unprefixed servergroups table.
class ServerDetails : public access_db {
protected:
    void SetUp() override
    {
        access_db::SetUp();
        // The decoy sits under the bare table name, so a query that left out the prefix would find
        // 'decoy' instead of 'web'.
        exec("INSERT INTO `__PREFIX__servergroups` (`id`, `name`) VALUES (1,'web');"
             "INSERT INTO `__PREFIX__usergroup_servergroup_acls` (`usergroup_id`,`servergroup_id`) VALUES (10,1);"
             "INSERT INTO `servergroups` (`id`, `name`) VALUES (1,'decoy');");
    }

    // Server 1 "alpha" at 10.1.0.1 with the given column values (SQL text).
    void add_server(const std::string &columns, const std::string &values, int id = 1,
                    const std::string &name = "alpha")
    {
        // With no extra columns sep is empty, so the statement gets no dangling comma.
        std::string sep = columns.empty() ? "" : ", ";
        // Every server joins group 1 and gets one main address 10.1.0.<id>; for example, id 3 gets
        // 10.1.0.3.
        exec("INSERT INTO `__PREFIX__servers` (`id`, `name`, `servergroup_id`" + sep + columns + ") VALUES (" +
             std::to_string(id) + ", " + q(name) + ", 1" + sep + values + ");"
             "INSERT INTO `__PREFIX__ips` (`server_id`, `ip`, `main`) VALUES (" + std::to_string(id) +
             ", '10.1.0." + std::to_string(id) + "', 1);");
    }

    // A new record with only the id set, the input the loader reads that server's row by.
    static std::unique_ptr<server_record> record(int id = 1)
    {
        auto s = std::make_unique<server_record>();
        s->id = id;
        return s;
    }
};

// stored is an SQL literal. details and details_log are what load_server_details leaves in
// password and on stderr; lookup is the password both find functions return; by_ip_log and
// by_name_log are their stderr output.
struct secret_case {
    const char *name;
    std::string stored;  // SQL value of the column
    std::string details;
    std::string details_log;
    std::string lookup;
    std::string by_ip_log;
    std::string by_name_log;
};

TEST_F(ServerDetails, PasswordMarkersPerLoader)
{
    // 300 bytes need two 214-byte blocks, one more than a password field takes.
    const std::string two_blocks(300, 'p');
    // The loader leaves an empty secret as "", while both lookups mark it "{EMPTY}". A failed
    // decrypt gives "{ERROR}" in all three with the same cause line, followed by a code per
    // caller: 7410 for the loader, 7430 by address, 7440 by name.
    const std::vector<secret_case> cases = {
        {"NULL", "NULL", "", "", "{EMPTY}", "", ""},
        {"empty", "''", "", "", "{EMPTY}", "", ""},
        {"one block", q(encrypt("s3cr'et")), "s3cr'et", "", "s3cr'et", "", ""},
        {"foreign key", q(foreign_ciphertext()), "{ERROR}", "ERROR 4193: key error\nERROR 7410\n", "{ERROR}",
         "ERROR 4193: key error\nERROR 7430\n", "ERROR 4193: key error\nERROR 7440\n"},
        {"line break", q("QUJD\nREVG"), "{ERROR}", "ERROR 3190: data error\nERROR 7410\n", "{ERROR}",
         "ERROR 3190: data error\nERROR 7430\n", "ERROR 3190: data error\nERROR 7440\n"},
        // a password field holds one block's plaintext only
        {"two blocks", q(encrypt(two_blocks)), "{ERROR}", "ERROR 4199: space error\nERROR 7410\n", "{ERROR}",
         "ERROR 4199: space error\nERROR 7430\n", "ERROR 4199: space error\nERROR 7440\n"},
    };
    int id = 1;
    for (const secret_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server srvN at 10.1.0.N, so rows from earlier cases never match.
        add_server("`password`", c.stored, id, "srv" + std::to_string(id));

        auto d = record(id);
        // stderr_of returns what the call wrote to stderr; the return-value check runs inside the
        // lambda.
        std::string log = stderr_of([&] { EXPECT_EQ(load_server_details(*d, 'N', site_settings), 0); });
        EXPECT_EQ(d->password, c.details);
        EXPECT_EQ(log, c.details_log);

        auto a = std::make_unique<server_record>();
        std::string address = "10.1.0." + std::to_string(id);
        log = stderr_of([&] { EXPECT_EQ(find_server_by_ip(*a, address.c_str()), 1); });
        EXPECT_EQ(a->password, c.lookup);
        EXPECT_EQ(log, c.by_ip_log);

        auto n = std::make_unique<server_record>();
        std::string name = "srv" + std::to_string(id);
        log = stderr_of([&] { EXPECT_EQ(find_server_by_name(*n, name.c_str()), 1); });
        EXPECT_EQ(n->password, c.lookup);
        EXPECT_EQ(log, c.by_name_log);
        ++id;
    }
}

TEST_F(ServerDetails, OtherSecretsOfTheDetailsLoader)
{
    // More than 600 bytes span several blocks, which ssh_key accepts although password does not.
    const std::string long_key = "-----BEGIN KEY-----\n" + std::string(600, 'k') + "\n-----END KEY-----\n";
    struct other_case {
        const char *name;
        std::string switch_pass, ssh_key, passphrase;
        std::string want_switch, want_key, want_phrase;
        std::string log;
    };
    const std::string bad = q(foreign_ciphertext());
    // When nothing decrypts, only the switch password becomes "{ERROR}" with a 7420 line; the key
    // and phrase become "" and log only their cause line.
    const std::vector<other_case> cases = {
        {"all decrypt", q(encrypt("su-pw")), q(encrypt(long_key)), q(encrypt("phrase")), "su-pw", long_key, "phrase",
         ""},
        {"all empty", "''", "NULL", "''", "", "", "", ""},
        {"none decrypts", bad, bad, bad, "{ERROR}", "", "",
         "ERROR 4193: key error\nERROR 7420\nERROR 4193: key error\nERROR 4193: key error\n"},
    };
    int id = 1;
    for (const other_case &c : cases) {
        SCOPED_TRACE(c.name);
        add_server("`switch_pass`, `ssh_key`, `passphrase`", c.switch_pass + "," + c.ssh_key + "," + c.passphrase, id,
                   "srv" + std::to_string(id));
        auto d = record(id);
        std::string log = stderr_of([&] { EXPECT_EQ(load_server_details(*d, 'N', site_settings), 0); });
        EXPECT_EQ(d->switch_password, c.want_switch);
        EXPECT_EQ(d->ssh_key, c.want_key);
        EXPECT_EQ(d->passphrase, c.want_phrase);
        EXPECT_EQ(log, c.log);
        ++id;
    }
}

TEST_F(ServerDetails, WrongKeyPassPhraseMarksEverySecret)
{
    add_server("`password`, `ssh_key`, `passphrase`, `switch_pass`",
               q(encrypt("pw")) + "," + q(encrypt("key")) + "," + q(encrypt("phrase")) + "," + q(encrypt("su")));
    // With the in-memory pass phrase changed, every secret fails with 4192 instead of the foreign
    // key's 4193. The log runs password, switch password, key, phrase.
    set_field(log_key_material.field_key_passphrase, "not the pass phrase");

    auto d = record();
    std::string log = stderr_of([&] { load_server_details(*d, 'N', site_settings); });
    EXPECT_STREQ(d->password, "{ERROR}");
    EXPECT_STREQ(d->switch_password, "{ERROR}");
    EXPECT_STREQ(d->ssh_key, "");
    EXPECT_STREQ(d->passphrase, "");
    EXPECT_EQ(log, "ERROR 4192: key error\nERROR 7410\nERROR 4192: key error\nERROR 7420\n"
                   "ERROR 4192: key error\nERROR 4192: key error\n");

    auto a = std::make_unique<server_record>();
    // The address lookup fails the same way, with its own 7430 code.
    log = stderr_of([&] { EXPECT_EQ(find_server_by_ip(*a, "10.1.0.1"), 1); });
    EXPECT_STREQ(a->password, "{ERROR}");
    EXPECT_EQ(log, "ERROR 4192: key error\nERROR 7430\n");
}

TEST_F(ServerDetails, SshPortDefaults)
{
    struct port_case {
        const char *stored;
        int site_default;
        int expected;
    };
    // A stored port above 0 wins; otherwise the site default is used if above 0; otherwise 22. For
    // example, "0" with 2200 gives 2200, and "-1" with -3 gives 22.
    const port_case cases[] = {
        {"2222", 2200, 2222}, {"NULL", 2200, 2200}, {"0", 2200, 2200},
        {"-5", 2200, 2200},   {"NULL", 0, 22},      {"-1", -3, 22},
    };
    int id = 1;
    for (const port_case &c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " / " + std::to_string(c.site_default));
        add_server("`ssh_port`", c.stored, id, "srv" + std::to_string(id));
        // Set before loading, because both the loader and the lookup read it.
        site_settings.default_ssh_port = c.site_default;
        auto d = record(id);
        load_server_details(*d, 'N', site_settings);
        EXPECT_EQ(d->ssh_port, c.expected);
        auto a = std::make_unique<server_record>();
        std::string address = "10.1.0." + std::to_string(id);
        ASSERT_EQ(find_server_by_ip(*a, address.c_str()), 1);
        EXPECT_EQ(a->ssh_port, c.expected);
        ++id;
    }
}

// Columns that the web panel never leaves NULL still must not break a load.
TEST_F(ServerDetails, NullColumns)
{
    exec("INSERT INTO `__PREFIX__servers` (`id`, `name`, `servergroup_id`, `enable_ssh`, `keep_password`, "
         "`switch_sudo`, `use_dns`) VALUES (1, 'alpha', NULL, NULL, NULL, NULL, NULL);"
         "INSERT INTO `__PREFIX__ips` (`server_id`, `ip`, `main`) VALUES (1, '10.1.0.1', 1);");
    auto d = record();
    // Mode 'Y' loads the most fields, so every nullable column is read.
    ASSERT_EQ(load_server_details(*d, 'Y', site_settings), 0);
    EXPECT_EQ(d->enable_ssh, 'N');
    EXPECT_EQ(d->switch_sudo, 'N');
    EXPECT_EQ(d->use_dns, 'S');
    EXPECT_EQ(d->servergroup_id, -1);
    EXPECT_EQ(d->ssh_private_key_id, 0);
    EXPECT_EQ(d->ssh_port, 22);
    EXPECT_STREQ(d->ssh_user, "");
    EXPECT_STREQ(d->fingerprint, "");
    EXPECT_STREQ(d->comments, "");
    EXPECT_STREQ(d->rack_id, "");
    EXPECT_STREQ(d->cp_url, "");
    EXPECT_NE(d->keep_password, 'O');
    // the lookup by name needs the group; by address it finds the server
    auto a = std::make_unique<server_record>();
    // -1 because the server has no group.
    EXPECT_EQ(find_server_by_name(*a, "alpha"), -1);
}

TEST_F(ServerDetails, ModesDecideWhatIsLoaded)
{
    exec("INSERT INTO `__PREFIX__datacenters` (`id`, `name`) VALUES (4, 'dc-north');");
    add_server("`comments`, `rackid`, `machineid`, `tunnel_host`, `datacenter_id`, `ssh_user`, `fingerprint`, "
               "`prompt1`, `switch_user`, `switch_sudo`, `keep_password`",
               "'notes', 'r12', 'ct-101', 'jump.example', 4, 'root', 'abcd', '$ ', 'admin', 'Y', 'O'");
    add_server("", "", 2, "host");
    // Server 1 points at server 2, named "host", whose name mode 'Y' must fetch.
    exec("UPDATE `__PREFIX__servers` SET `host_id` = 2 WHERE `id` = 1;");

    struct mode_case {
        char mode;
        const char *name, *ip, *tunnel, *comments, *rack, *machine, *datacenter, *host_name;
    };
    // "keep" means the field was left untouched. 'N' touches none of these; 'C' fills name,
    // address and tunnel; 'Y' fills comments, rack, machine, the datacenter name via id 4 and the
    // host name via host_id, and empties cp_url.
    const mode_case cases[] = {
        {'N', "keep", "keep", "keep", "keep", "keep", "keep", "keep", "keep"},
        {'C', "alpha", "10.1.0.1", "jump.example", "keep", "keep", "keep", "keep", "keep"},
        {'Y', "keep", "keep", "keep", "notes", "r12", "ct-101", "dc-north", "host"},
    };
    for (const mode_case &c : cases) {
        SCOPED_TRACE(c.mode);
        auto d = record();
        d->host_id = 2;
        // Each text field is preset, so a field the mode does not load stays visibly "keep".
        for (char *f : {d->name, d->ip_address, d->tunnel_host, d->comments, d->rack_id, d->machine_id,
                        d->datacenter, d->host_name, d->cp_url})
            strcpy(f, "keep");
        // Preset to 2; every mode must reset it to 0.
        d->ssh_user_mode = 2;
        ASSERT_EQ(load_server_details(*d, c.mode, site_settings), 0);
        EXPECT_STREQ(d->name, c.name);
        EXPECT_STREQ(d->ip_address, c.ip);
        EXPECT_STREQ(d->tunnel_host, c.tunnel);
        EXPECT_STREQ(d->comments, c.comments);
        EXPECT_STREQ(d->rack_id, c.rack);
        EXPECT_STREQ(d->machine_id, c.machine);
        EXPECT_STREQ(d->datacenter, c.datacenter);
        EXPECT_STREQ(d->host_name, c.host_name);
        EXPECT_STREQ(d->cp_url, c.mode == 'Y' ? "" : "keep");
        // connection fields in every mode
        EXPECT_EQ(d->ssh_user_mode, 0);
        EXPECT_STREQ(d->ssh_user, "root");
        EXPECT_STREQ(d->fingerprint, "abcd");
        EXPECT_STREQ(d->prompt1, "$ ");
        EXPECT_STREQ(d->switch_user, "admin");
        EXPECT_EQ(d->switch_sudo, 'Y');
        EXPECT_EQ(d->keep_password, 'O');
        EXPECT_EQ(d->servergroup_id, 1);
    }
}

TEST_F(ServerDetails, MissingServerOrMainAddress)
{
    // Server 1 has only a non-main address in the prefixed tables, while the decoy tables hold
    // main addresses for it and for a server 2.
    exec("INSERT INTO `__PREFIX__servers` (`id`, `name`, `servergroup_id`, `ssh_user`) VALUES (1,'alpha',1,'root');"
         "INSERT INTO `__PREFIX__ips` (`server_id`, `ip`, `main`) VALUES (1, '10.1.0.1', 0);"
         "INSERT INTO `servers` (`id`, `name`, `servergroup_id`) VALUES (2,'decoy',1);"
         "INSERT INTO `ips` (`server_id`, `ip`, `main`) VALUES (1, '10.1.0.1', 1), (2, '10.1.0.2', 1);");
    for (int id : {1, 2}) {
        SCOPED_TRACE(id);
        auto d = record(id);
        strcpy(d->ssh_user, "keep");
        d->ssh_user_mode = 1;
        // For both ids the loader returns -1 and leaves ssh_user as it was, yet still resets
        // ssh_user_mode to 0.
        EXPECT_EQ(load_server_details(*d, 'Y', site_settings), -1);
        EXPECT_STREQ(d->ssh_user, "keep");
        EXPECT_EQ(d->ssh_user_mode, 0);
    }
    auto a = std::make_unique<server_record>();
    // The test expects -1 for an address present only as a non-main address, 0 for an address
    // found only in the decoy tables, and -1 by name.
    EXPECT_EQ(find_server_by_ip(*a, "10.1.0.1"), -1);
    EXPECT_EQ(find_server_by_ip(*a, "10.1.0.2"), 0);
    EXPECT_EQ(find_server_by_name(*a, "alpha"), -1);
}

TEST_F(ServerDetails, SavedKeyReplacesTheServersOwn)
{
    // Saved key 1 decrypts; key 2 is under a foreign key.
    exec("INSERT INTO `__PREFIX__ssh_private_keys` (`id`, `name`, `ssh_key`, `passphrase`) VALUES "
         "(1, 'good', " + q(encrypt("saved-key")) + ", " + q(encrypt("saved-phrase")) + "),"
         "(2, 'broken', " + q(foreign_ciphertext()) + ", " + q(foreign_ciphertext()) + ");");
    struct saved_case {
        int key_id;
        const char *key, *phrase;
        std::string log;
    };
    // Id 0 keeps the server's own pair and 1 replaces both. Id 2 keeps the own pair and logs each
    // failed decrypt; 9 has no row, so the own pair stays and the failed query is logged with its
    // id.
    const saved_case cases[] = {
        {0, "own-key", "own-phrase", ""},
        {1, "saved-key", "saved-phrase", ""},
        {2, "own-key", "own-phrase",
         "ERROR 4193: key error\nSaved SSH Private Key decryption failed\n"
         "ERROR 4193: key error\nSaved SSH Private Key Passphrase decryption failed\n"},
        {9, "own-key", "own-phrase",
         "Row failed (SELECT `name`, `ssh_key`, `passphrase` FROM `kr_ssh_private_keys` WHERE `id`='9'): "
         "Error 0: \n"},
    };
    int id = 1;
    for (const saved_case &c : cases) {
        SCOPED_TRACE(c.key_id);
        add_server("`ssh_key`, `passphrase`, `ssh_private_key_id`",
                   q(encrypt("own-key")) + "," + q(encrypt("own-phrase")) + "," + std::to_string(c.key_id), id,
                   "srv" + std::to_string(id));
        auto d = record(id);
        std::string log = stderr_of([&] { load_server_details(*d, 'N', site_settings); });
        EXPECT_STREQ(d->ssh_key, c.key);
        EXPECT_STREQ(d->passphrase, c.phrase);
        EXPECT_EQ(log, c.log);
        ++id;
    }
}

TEST_F(ServerDetails, ControlPanelAddress)
{
    struct cp_case {
        const char *name;
        std::string panel;  // protocol, port, request_uri, request_method, user_field, username, passwd_field, extra
        std::string server_password;
        char site_use_dns;
        std::string url;
    };
    // The & and = characters and the blank are encoded as %26, %3D and %20, and the bytes \xc3\xbc
    // as %C3%BC.
    const std::string pw = q(encrypt("p&w=1 \xc3\xbc"));
    const std::vector<cp_case> cases = {
        {"GET with extra values", "'https','8443','/login.php','GET','user','admin x','pass','lang=en'", pw, 'N',
         "https://10.1.0.1:8443/login.php?user=admin%20x&pass=p%26w%3D1%20%C3%BC&lang=en"},
        {"no extra values", "'http','80','/','GET','u','root','p',''", pw, 'N',
         "http://10.1.0.1:80/?u=root&p=p%26w%3D1%20%C3%BC"},
        {"method NULL counts as GET", "'http','80','/',NULL,'u','root','p',''", pw, 'N',
         "http://10.1.0.1:80/?u=root&p=p%26w%3D1%20%C3%BC"},
        {"host by name", "'http','80','/a','GET','u','root','p','x=1'", pw, 'Y',
         "http://alpha:80/a?u=root&p=p%26w%3D1%20%C3%BC&x=1"},
        {"POST", "'http','80','/','POST','u','root','p',''", pw, 'N', ""},
        {"method other than exactly GET", "'http','80','/','get','u','root','p',''", pw, 'N', ""},
        {"extra values NULL", "'http','80','/','GET','u','root','p',NULL", pw, 'N', ""},
        {"protocol NULL", "NULL,'80','/','GET','u','root','p',''", pw, 'N', ""},
        {"password that does not decrypt", "'http','80','/','GET','u','root','p',''", q(foreign_ciphertext()), 'N',
         "http://10.1.0.1:80/?u=root&p="},
    };
    int id = 1;
    for (const cp_case &c : cases) {
        SCOPED_TRACE(c.name);
        exec("INSERT INTO `__PREFIX__controlpanels` (`id`, `protocol`, `port`, `request_uri`, `request_method`, "
             "`user_field`, `username`, `passwd_field`, `extra_vars`) VALUES (" + std::to_string(id) + "," + c.panel +
             ");");
        add_server("`password`, `controlpanel_id`", c.server_password + "," + std::to_string(id), id,
                   id == 1 ? "alpha" : "srv" + std::to_string(id));
        // With 'Y' the host part is the server name instead of its address.
        site_settings.use_dns = c.site_use_dns;
        auto d = record(id);
        // Mode 'Y' does not overwrite name or address, so these presets become the host part of
        // the URL.
        set_field(d->name, "alpha");
        set_field(d->ip_address, "10.1.0.1");
        stderr_of([&] { ASSERT_EQ(load_server_details(*d, 'Y', site_settings), 0); });
        EXPECT_EQ(d->cp_url, c.url);
        ++id;
    }
}

TEST_F(ServerDetails, ControlPanelAddressOnlyWithTheServersOwnCredentials)
{
    // SSH user 5 'deploy', the target of the mapped case.
    exec("INSERT INTO `__PREFIX__controlpanels` (`id`, `protocol`, `port`, `request_uri`, `request_method`, "
         "`user_field`, `username`, `passwd_field`, `extra_vars`) VALUES (1,'http','80','/','GET','u','root','p','');"
         "INSERT INTO `__PREFIX__ssh_users` (`id`, `username`, `password`, `unmanaged`) VALUES (5, 'deploy', " +
         q(encrypt("deploy-pw")) + ", 'Y');");
    add_server("`password`, `controlpanel_id`, `ssh_user`", q(encrypt("own-pw")) + ", 1, 'root'");
    struct mapping_case {
        const char *name;
        int ssh_user_id;
        char pass_through;
        int mode;
        const char *url;
    };
    // The address survives only when map_ssh_user leaves mode 0; a mapped user (1) or pass-through
    // (2) leaves cp_url empty.
    const mapping_case cases[] = {
        {"own credentials", 0, 'N', 0, "http://10.1.0.1:80/?u=root&p=own-pw"},
        {"mapped SSH user", 5, 'N', 1, ""},
        {"pass-through", 0, 'Y', 2, ""},
    };
    for (const mapping_case &c : cases) {
        SCOPED_TRACE(c.name);
        // These two settings are what differ between cases and choose the mapping result.
        current_user.ssh_user_id = c.ssh_user_id;
        current_user.user_pass_through = c.pass_through;
        auto d = record();
        set_field(d->ip_address, "10.1.0.1");
        ASSERT_EQ(load_server_details(*d, 'Y', site_settings), 0);
        // The address is built during the load; the mapping runs afterwards and decides whether it
        // remains.
        map_ssh_user(*d, gateway_login_name());
        EXPECT_EQ(d->ssh_user_mode, c.mode);
        EXPECT_STREQ(d->cp_url, c.url);
    }
}

TEST_F(ServerDetails, SecondaryRowsThatDoNotExist)
{
    // Datacenter 7, control panel 8 and, below, host 99 have no rows.
    add_server("`datacenter_id`, `controlpanel_id`", "7, 8");
    auto d = record();
    d->host_id = 99;
    // The load still returns 0; each missing row leaves its field "" and logs a "Row failed" line
    // naming the query.
    std::string log = stderr_of([&] { ASSERT_EQ(load_server_details(*d, 'Y', site_settings), 0); });
    EXPECT_STREQ(d->cp_url, "");
    EXPECT_STREQ(d->datacenter, "");
    EXPECT_STREQ(d->host_name, "");
    EXPECT_NE(log.find("Row failed (SELECT `name` FROM `kr_datacenters` WHERE `id`='7'): Error 0: \n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Row failed (SELECT `name` FROM `kr_servers` WHERE `id`='99'): Error 0: \n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("`kr_controlpanels` WHERE `id`='8'): Error 0: \n"), std::string::npos) << log;
}

}  // namespace
