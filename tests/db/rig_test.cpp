// The test services and the schema that every other test builds on:
// the schema loads under a prefix and as an unprefixed decoy, strict mode
// accepts the rows the shell writes, the application accounts reach all
// three database servers, and the key material, mail capture and
// directory of the rig are usable.

#include "support/rig.h"
#include "support/testdb.h"

#include <gtest/gtest.h>

#include <mysql.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Deleter for mysql_ptr, so every early return from connect and every finished test closes its
// client handle.
struct mysql_closer {
    void operator()(MYSQL *m) const { mysql_close(m); }
};
using mysql_ptr = std::unique_ptr<MYSQL, mysql_closer>;

// Deleters for the OpenSSL objects held in unique_ptr further down; each calls the library's own
// free function for its type.
struct pkey_free {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct pkey_ctx_free {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
struct bio_free {
    void operator()(BIO *b) const { BIO_free(b); }
};

// Set by a test before connect: a non-empty socket takes precedence over host and port, and ca is
// only read when tls is true.
struct connect_options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string socket;
    std::string user;
    bool tls = false;
    std::string ca;
};

// Connects as an application would; on failure returns null and the
// client library's error text.
mysql_ptr connect(const connect_options &o, std::string *error)
{
    // A null handle has no error text to ask the library for, so the message is fixed here.
    mysql_ptr m(mysql_init(nullptr));
    if (!m) {
        *error = "mysql_init failed";
        return nullptr;
    }
    // With these three options the client refuses an unencrypted session and checks the server
    // certificate against the given CA file, so a connection that succeeds proves verified TLS.
    if (o.tls) {
        my_bool on = 1;
        mysql_options(m.get(), MYSQL_OPT_SSL_ENFORCE, &on);
        mysql_options(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
        mysql_options(m.get(), MYSQL_OPT_SSL_CA, o.ca.c_str());
    }
    // Every account the tests use shares the one rig password; only the user name differs between
    // the main and the TLS account.
    std::string pass = rig::get("MYSQL_PASS");
    // Over a socket the host must be "localhost" and the port 0; with any other host the client
    // library would connect over TCP instead.
    bool via_socket = !o.socket.empty();
    if (!mysql_real_connect(m.get(), via_socket ? "localhost" : o.host.c_str(), o.user.c_str(), pass.c_str(),
                            nullptr, via_socket ? 0 : o.port, via_socket ? o.socket.c_str() : nullptr, 0)) {
        *error = mysql_error(m.get());
        return nullptr;
    }
    return m;
}

// Returns the first column of the first row. A failed query or a missing result set comes back as
// text rather than a failure, so an EXPECT_EQ on the value prints the reason; no row and a NULL
// cell both give "".
std::string first_value(MYSQL *m, const std::string &sql)
{
    if (mysql_query(m, sql.c_str()) != 0)
        return "query failed: " + std::string(mysql_error(m));
    MYSQL_RES *res = mysql_store_result(m);
    if (!res)
        return "no result";
    MYSQL_ROW row = mysql_fetch_row(res);
    std::string v = row && row[0] ? row[0] : "";
    mysql_free_result(res);
    return v;
}

// Collects the first column of every row. A failed query is recorded as a test failure of its own
// and yields an empty list; NULL cells become "".
std::vector<std::string> all_values(MYSQL *m, const std::string &sql)
{
    std::vector<std::string> values;
    if (mysql_query(m, sql.c_str()) != 0) {
        ADD_FAILURE() << sql << ": " << mysql_error(m);
        return values;
    }
    MYSQL_RES *res = mysql_store_result(m);
    if (!res)
        return values;
    while (MYSQL_ROW row = mysql_fetch_row(res))
        values.emplace_back(row[0] ? row[0] : "");
    mysql_free_result(res);
    return values;
}

// Returns, in file order, each table name written after the __PREFIX__ placeholder in
// sql/schema.sql. A CREATE TABLE without the placeholder, or with characters other than lowercase
// letters, digits and underscores, is not matched, and the prefix tests then see it as an extra
// table.
std::vector<std::string> schema_tables()
{
    std::string schema = rig::read_all(std::string(KRSH_SOURCE_DIR) + "/sql/schema.sql");
    std::regex create("CREATE TABLE `__PREFIX__([a-z0-9_]+)`");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(schema.begin(), schema.end(), create); it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    return names;
}

// Names of all tables in the test database, read from information_schema into a set so lookups are
// by exact name.
std::set<std::string> tables_of(const rig::test_database &db)
{
    auto rows = db.rows("SELECT table_name FROM information_schema.tables WHERE table_schema='" + db.name() + "'");
    return {rows.begin(), rows.end()};
}

std::vector<unsigned char> base64_bytes(const std::string &text)
{
    // Room for three bytes per four characters plus three spare; for example, 8 characters give 6
    // + 3 = 9 bytes.
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size()));
    // EVP_DecodeBlock returns a negative count for characters outside the base64 alphabet, and the
    // whole text then decodes to an empty vector.
    if (n < 0)
        return {};
    // Worked example: "QQ==" decodes to a count of 3; both '=' are seen below, so the length
    // becomes 1.
    size_t len = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes
    if (text.size() >= 1 && text.back() == '=')
        --len;
    if (text.size() >= 2 && text[text.size() - 2] == '=')
        --len;
    out.resize(len);
    return out;
}

// Parses "name value" lines: the name runs up to the first blank, and the value is the rest of the
// line, further blanks included. Lines starting with '#' and lines without a blank are skipped,
// and because the blank test comes first, an empty line never reads line[0]. A repeated name keeps
// its last value, and an unreadable file yields an empty map.
std::map<std::string, std::string> read_key_lines(const std::string &path)
{
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto blank = line.find(' ');
        if (blank != std::string::npos && line[0] != '#')
            values[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return values;
}

// Drops any run of trailing \n and \r, so "abc\r\n" becomes "abc"; other trailing whitespace
// stays.
std::string trim_newline(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// ---------------------------------------------------------------------------

TEST(RigSchema, LoadsUnderPrefixAndAsDecoy)
{
    auto names = schema_tables();
    // With no names found, every check below would pass without testing anything, hence the lower
    // bound.
    ASSERT_GE(names.size(), 30u) << "CREATE TABLE lines without the prefix placeholder?";
    // With the second argument true, the test expects each schema table twice: once as kr_<name>
    // and once under its bare name.
    rig::test_database db("kr_", true);
    auto have = tables_of(db);
    for (const auto &t : names) {
        EXPECT_TRUE(have.count("kr_" + t)) << "kr_" << t;
        EXPECT_TRUE(have.count(t)) << t;
    }
    // Any table that did not come from a placeholder name, in either copy, makes this count differ
    // from exactly twice the schema's tables.
    EXPECT_EQ(have.size(), 2 * names.size()) << "a table outside the placeholder scheme";
}

TEST(RigSchema, LoadsWithoutPrefix)
{
    auto names = schema_tables();
    rig::test_database db("");
    auto have = tables_of(db);
    // Without a prefix each table appears once under its bare name and nothing else exists.
    EXPECT_EQ(have.size(), names.size());
    for (const auto &t : names)
        EXPECT_TRUE(have.count(t)) << t;
}

// A row inserted with no columns at all must get an id in strict mode:
// otherwise a writer that leaves a NOT NULL column out would fail, or a
// loose server would store id 0.
TEST(RigSchema, EveryTableTakesABareRowInStrictMode)
{
    rig::test_database db("kr_");
    for (const auto &t : schema_tables()) {
        // Each table is new and empty, so its first auto-increment id must be 1. The session mode
        // is set in the same batch as the insert so it governs that statement.
        auto id = db.value("SET SESSION sql_mode='STRICT_ALL_TABLES,NO_ZERO_DATE';\n"
                           "INSERT INTO `kr_" + t + "` () VALUES ();\nSELECT LAST_INSERT_ID();");
        EXPECT_EQ(id, "1") << t;
    }
}

// Statements of the shape the shell writes, with the values that are easy
// to get wrong in a column type: "NA" ports, 64-bit times and byte counts,
// unsigned uids, formatted local times, long texts.
TEST(RigSchema, TakesTheShellsValuesInStrictMode)
{
    // One database serves all cases, run in order: the third case's UPDATE relies on the 'u1' row
    // inserted by the second, so reordering the cases breaks it.
    rig::test_database db("kr_");
    struct row_case {
        const char *what;
        std::string sql;
        std::string check;
        std::string expect;
    };
    // The checks read back LENGTH(), so a value cut short by its column shows up as a smaller
    // number than 50000 or 1000.
    const std::string long_statement(50000, 'q');
    const std::string long_reason(1000, 'r');
    // Boundary values: 4102444800 is above the signed 32-bit maximum 2147483647, so the sum
    // 8204889600 needs 64 bits; 5000000000 exceeds 2^32; 18446744073709551615 is 2^64-1 and
    // 4294967295 is 2^32-1.
    const row_case cases[] = {
        {"login row without address",
         "INSERT INTO `kr_gwactivity_logs` (`uid`, `remote_ip`, `remote_port`, `local_ip`, `local_port`, `status`, "
         "`login_time`) VALUES ('1000', 'NA', 'NA', 'NA', 'NA', 'FAILED', NOW())",
         "SELECT CONCAT(`remote_port`, '/', `local_port`) FROM `kr_gwactivity_logs`", "NA/NA"},
        {"last login",
         "INSERT INTO `kr_users` (`username`) VALUES ('u1'); UPDATE `kr_users` SET "
         "`last_login_at`='2031-02-03 04:05:06', `last_login_from`='127.0.0.1', last_login_type='s', "
         "last_activity='4102444800' WHERE `username`='u1'",
         "SELECT CONCAT(`last_login_at`, ' ', `last_activity`) FROM `kr_users`", "2031-02-03 04:05:06 4102444800"},
        {"web session end beyond 2038", "UPDATE `kr_users` SET `wse`='4102444800', `gac_ts`='4102444800'",
         "SELECT `wse` + `gac_ts` FROM `kr_users`", "8204889600"},
        {"copy of more than 4 GiB",
         "INSERT INTO `kr_scplogs` (`user_id`, `src_server_id`, `dst_server_id`, `gwactivity_id`, `src_file_path`, "
         "`dst_file_path`, `bytes`, `status`, `start_time`) VALUES ('1', '2', '0', '18446744073709551615', '/a', "
         "'/b', '5000000000', 'Started', NOW())",
         "SELECT CONCAT(`bytes`, ' ', `gwactivity_id`) FROM `kr_scplogs`", "5000000000 18446744073709551615"},
        {"audit row with an unsigned uid and a long reason",
         "INSERT INTO `kr_authlogs` SET `interface` = 'KRSH', `created` = NOW(), `uid` = 4294967295, `type` = "
         "'login', `status` = 'fail', `reason` = '" + long_reason + "'",
         "SELECT CONCAT(`uid`, ' ', LENGTH(`reason`), ' ', `user_id` IS NULL) FROM `kr_authlogs`",
         "4294967295 1000 1"},
        {"queued statement", "INSERT INTO `kr_qlogs` (`qstring`) VALUES ('" + long_statement + "')",
         "SELECT LENGTH(`qstring`) FROM `kr_qlogs`", "50000"},
        {"recording row",
         "INSERT INTO `kr_sshlogs` (`user_id`, `server_id`, `serveractivity_id`, `ssh_user`, `type`, `status`, "
         "`file`, `encryption`, `mexecid`, `created`) VALUES ('1', '2', '3', 'root', 'full', 'begin', '/var/x', "
         "'1', '', NOW())",
         "SELECT CONCAT(`type`, ' ', `status`, ' ', `encryption`) FROM `kr_sshlogs`", "full begin 1"},
        {"setting without value", "INSERT INTO `kr_settings` (`name`, `value`) VALUES ('motd', NULL)",
         "SELECT COUNT(*) FROM `kr_settings` WHERE `value` IS NULL", "1"},
    };
    for (const auto &c : cases) {
        // Strict mode is set again before each statement, so a value the column cannot hold makes
        // the statement fail instead of being clipped.
        db.exec("SET SESSION sql_mode='STRICT_ALL_TABLES,NO_ZERO_DATE';\n" + c.sql + ";");
        EXPECT_EQ(db.value(c.check), c.expect) << c.what;
    }
}

// The demo's sample data loads on the schema and gives the demo account a
// reachable server in every group.
TEST(RigSchema, DemoDataLoads)
{
    // The demo data must load both with a prefix and without one; each pass gets its own fresh
    // database.
    for (const char *prefix : {"kr_", ""}) {
        rig::test_database db(prefix);
        std::string demo = rig::read_all(std::string(KRSH_SOURCE_DIR) + "/sql/demo.sql");
        // The placeholders in demo.sql are filled in before loading; port 2222 is the value the
        // second query below looks for.
        demo = std::regex_replace(demo, std::regex("__DEMO_SSH_PORT__"), "2222");
        demo = std::regex_replace(demo, std::regex("__DEMO_ACCOUNT__"), "demo");
        db.exec(db.p(demo));
        EXPECT_EQ(db.value(db.p("SELECT CONCAT(`status`, ' ', `usergroup_id`) FROM `__PREFIX__users` "
                                "WHERE `username`='demo'")),
                  "1 1")
            << prefix;
        // Counts groups that lack a server on port 2222 with a main address. Any group without one
        // makes the count non-zero.
        EXPECT_EQ(db.value(db.p("SELECT COUNT(*) FROM `__PREFIX__servergroups` g WHERE NOT EXISTS "
                                "(SELECT 1 FROM `__PREFIX__servers` s JOIN `__PREFIX__ips` i ON i.`server_id`=s.`id` "
                                "AND i.`main`=1 WHERE s.`servergroup_id`=g.`id` AND s.`ssh_port`=2222)")),
                  "0")
            << prefix;
        // Usergroup 1 must hold exactly one ACL row for the function named krsh.
        EXPECT_EQ(db.value(db.p("SELECT COUNT(*) FROM `__PREFIX__acl_functions` f JOIN `__PREFIX__usergroup_func_acls` a "
                                "ON a.`func_id`=f.`id` WHERE a.`usergroup_id`=1 AND f.`name`='krsh'")),
                  "1")
            << prefix;
        // locate by domain finds exactly one server for each address
        EXPECT_EQ(db.value(db.p("SELECT COUNT(*) FROM (SELECT `ip` FROM `__PREFIX__ips` GROUP BY `ip` "
                                "HAVING COUNT(DISTINCT `server_id`) > 1) AS shared")),
                  "0")
            << prefix;
    }
}

// ---------------------------------------------------------------------------

struct server_case {
    const char *name;
    // The key is joined with suffixes to build rig.env names; for example, "MYSQL2_" gives
    // MYSQL2_PORT and MYSQL2_SOCK.
    const char *key;  // rig.env prefix
};
const server_case servers[] = {{"main", "MYSQL_"}, {"node2", "MYSQL2_"}, {"tls", "MYSQLTLS_"}};

TEST(RigServers, AppUserConnectsOverTcpAndSocket)
{
    // Each of the three servers is tried over TCP and over its socket: six connections, all as the
    // same application user.
    for (const auto &s : servers) {
        for (bool via_socket : {false, true}) {
            connect_options o;
            o.user = rig::get("MYSQL_USER");
            if (via_socket)
                o.socket = rig::get(std::string(s.key) + "SOCK");
            else
                o.port = rig::get_int(std::string(s.key) + "PORT");
            std::string error;
            auto m = connect(o, &error);
            ASSERT_TRUE(m) << s.name << (via_socket ? " socket: " : " tcp: ") << error;
            EXPECT_EQ(first_value(m.get(), "SELECT 1"), "1") << s.name;
            // rights on the rig's databases alone, none on every database
            auto grants = all_values(m.get(), "SHOW GRANTS");
            EXPECT_FALSE(grants.empty()) << s.name;
            // A grant on *.* passes only if it starts with "GRANT USAGE ON *.*"; rfind with
            // position 0 serves as a starts-with test.
            for (const auto &g : grants)
                EXPECT_TRUE(g.find(" ON *.*") == std::string::npos || g.rfind("GRANT USAGE ON *.*", 0) == 0)
                    << s.name << ": " << g;
        }
    }
}

TEST(RigServers, TlsAccountNeedsVerifiedTls)
{
    connect_options o;
    o.user = rig::get("MYSQL_TLS_USER");
    o.port = rig::get_int("MYSQLTLS_PORT");
    std::string error;
    // A plain connection as the TLS account must be refused with "Access denied", which shows that
    // the account itself demands TLS rather than the connection failing for another reason.
    EXPECT_FALSE(connect(o, &error)) << "plain connection accepted for the TLS account";
    EXPECT_NE(error.find("Access denied"), std::string::npos) << error;

    // Same options plus verified TLS. error is reused and only read if this attempt fails.
    o.tls = true;
    o.ca = rig::get("CA_PEM");
    auto m = connect(o, &error);
    ASSERT_TRUE(m) << error;
    // A non-empty cipher name shows that the session really is encrypted.
    const char *cipher = mysql_get_ssl_cipher(m.get());
    EXPECT_TRUE(cipher && *cipher);

    // the main server has no TLS account and asks for none
    connect_options plain;
    plain.user = rig::get("MYSQL_USER");
    plain.port = rig::get_int("MYSQL_PORT");
    auto p = connect(plain, &error);
    ASSERT_TRUE(p) << error;
    EXPECT_EQ(mysql_get_ssl_cipher(p.get()), nullptr);
}

TEST(RigServers, ProductDatabaseMatchesConfigFile)
{
    // db_port is compared with the socket path, not a number: with db_host "localhost" the product
    // connects through that socket.
    auto conf = read_key_lines(rig::get("CONF_DIR") + "/kr.conf");
    EXPECT_EQ(conf["db_host"], "localhost");
    EXPECT_EQ(conf["db_port"], rig::get("MYSQL_SOCK"));
    EXPECT_EQ(conf["db_user"], rig::get("MYSQL_USER"));
    EXPECT_EQ(conf["db_pass"], rig::get("MYSQL_PASS"));
    EXPECT_EQ(conf["db_name"], rig::get("KRSH_DB"));
    EXPECT_EQ(conf["db_prefix"], rig::get("KRSH_PREFIX"));
    EXPECT_EQ(conf["cver"], "1");

    connect_options o;
    o.user = conf["db_user"];
    // The connection uses the file's own values, so a wrong socket or user in kr.conf fails here.
    o.socket = conf["db_port"];
    std::string error;
    auto m = connect(o, &error);
    ASSERT_TRUE(m) << error;
    // The settings table must exist under the configured prefix in the configured database: count
    // 1.
    EXPECT_EQ(first_value(m.get(), "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='" +
                                       conf["db_name"] + "' AND table_name='" + conf["db_prefix"] + "settings'"),
              "1");
}

// ---------------------------------------------------------------------------

// The private key of kr.keys, opened with its pass phrase.
std::unique_ptr<EVP_PKEY, pkey_free> field_private_key()
{
    // The field_private_key entry is base64 of a whole PEM file. The decoded bytes are parsed in
    // memory, and with no callback PEM_read_bio_PrivateKey takes the last argument as the pass
    // phrase. A bad encoding or a wrong pass phrase returns null, which callers assert against.
    auto keys = read_key_lines(rig::get("CONF_DIR") + "/kr.keys");
    auto pem = base64_bytes(keys["field_private_key"]);
    // The memory BIO reads pem's buffer in place, so pem must stay alive until the key has been
    // read.
    std::unique_ptr<BIO, bio_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    std::string pass = keys["field_key_passphrase"];
    return std::unique_ptr<EVP_PKEY, pkey_free>(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char *>(pass.c_str())));
}

TEST(RigKeys, KeyMaterialFileHasItsSixItems)
{
    auto keys = read_key_lines(rig::get("CONF_DIR") + "/kr.keys");
    // Exactly six names; an extra line with a new name changes the count.
    EXPECT_EQ(keys.size(), 6u);
    EXPECT_EQ(base64_bytes(keys["config_key"]).size(), 16u);
    EXPECT_EQ(keys["log_passphrase"], rig::get("LOG_PASSPHRASE"));
    EXPECT_EQ(keys["log_salt"], rig::get("LOG_SALT"));
    EXPECT_GE(keys["log_salt"].size(), 8u);
    EXPECT_LT(keys["log_passphrase"].size(), 40u);
    EXPECT_EQ(keys["field_key_passphrase"], rig::get("FIELD_PASSPHRASE"));
    EXPECT_EQ(keys["node_name"], "node1");
    // one line of base64 holding the PEM file itself
    auto pem = base64_bytes(keys["field_private_key"]);
    EXPECT_EQ(std::string(pem.begin(), pem.end()), rig::read_all(rig::get("FIELD_PRIVKEY")));
    auto key = field_private_key();
    ASSERT_TRUE(key);
    // A 2048-bit key means 256-byte RSA blocks, the size the next test splits the ciphertext into.
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
}

TEST(RigKeys, EncryptFieldMakesOneBlockPer214Bytes)
{
    auto key = field_private_key();
    ASSERT_TRUE(key);
    const std::string piece = "it's a \"secret\" with blanks, \xc3\xa9 and $HOME ";
    // Lengths sit on both sides of the 214-byte block limit and its double; 0 must give an empty
    // field. The piece holds quotes, blanks, $HOME and a two-byte sequence, so it also checks that
    // shell quoting passes the bytes through unchanged.
    for (size_t len : {0u, 1u, 213u, 214u, 215u, 428u, 429u, 1700u}) {
        std::string text;
        while (text.size() < len)
            text += piece;
        // The cut may split the two-byte sequence; comparison is byte-wise, so the round trip must
        // still match.
        text.resize(len);
        std::string out;
        int rc = rig::run(std::string(KRSH_SOURCE_DIR) + "/scripts/rig/encrypt-field " + rig::shell_quote(rig::dir()) +
                              " " + rig::shell_quote(text),
                          &out);
        ASSERT_EQ(rc, 0) << len;
        std::string field = trim_newline(out);
        ASSERT_EQ(field.find('\n'), std::string::npos) << len;
        auto cipher = base64_bytes(field);
        // There is one 256-byte block per started 214 bytes of text: 214 gives 1 block of 256
        // bytes, 215 gives 512, 429 gives 768, and 0 gives no bytes. 214 is the OAEP limit with
        // SHA-1 for a 256-byte key: 256 - 2*20 - 2.
        ASSERT_EQ(cipher.size(), 256 * ((len + 213) / 214)) << len;

        std::string plain;
        for (size_t at = 0; at < cipher.size(); at += 256) {
            // A fresh context per block; each block decrypts on its own, and the plaintexts are
            // appended in order.
            std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
            ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
            ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING), 1);
            unsigned char buf[256];
            size_t n = sizeof buf;
            ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), buf, &n, cipher.data() + at, 256), 1) << len << " block " << at;
            plain.append(reinterpret_cast<char *>(buf), n);
        }
        EXPECT_EQ(plain, text) << len;
    }
}

// ---------------------------------------------------------------------------

TEST(RigMail, StubKeepsEachMessageWithItsArguments)
{
    const std::string spool = rig::get("MAIL_SPOOL");
    // The process id in the marker tells this run's messages apart from others already in the
    // shared spool.
    const std::string marker = "rig-mail-" + std::to_string(getpid());
    for (int i = 0; i < 2; ++i) {
        std::string msg = "TO: a@example.test\r\nSUBJECT: " + marker + "-" + std::to_string(i) + "\r\n\r\nbody\r\n";
        // The stub is called with -t -i, and the first stored line must repeat exactly those
        // arguments.
        ASSERT_EQ(rig::run("printf %s " + rig::shell_quote(msg) + " | " + rig::get("SENDMAIL") + " -t -i"), 0);
    }
    int found = 0;
    DIR *d = opendir(spool.c_str());
    ASSERT_TRUE(d);
    while (dirent *e = readdir(d)) {
        std::string path = spool + "/" + e->d_name;
        std::string text = rig::read_all(path);
        // Only spool entries holding this run's marker count; everything else is skipped.
        if (text.find(marker) == std::string::npos)
            continue;
        ++found;
        // Each kept message starts with the stub's argument header and then the message exactly as
        // sent, its CRLF line ends intact.
        EXPECT_EQ(text.rfind("X-Stub-Args: -t -i\nTO: a@example.test\r\n", 0), 0u) << text;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        // beside it: where the program ran, then its environment
        std::string context = rig::read_all(spool + "/ctx." + std::string(e->d_name).substr(4));
        char cwd[4096] = "";
        ASSERT_TRUE(getcwd(cwd, sizeof cwd));
        EXPECT_EQ(context.rfind("cwd " + std::string(cwd) + "\n", 0), 0u) << context;
        EXPECT_NE(context.find("\nPATH="), std::string::npos) << context;
    }
    closedir(d);
    // Exactly two: one per message sent, none lost or stored twice.
    EXPECT_EQ(found, 2);
}

TEST(RigLdap, BindsOverStartTlsAndLdaps)
{
    const std::string base = rig::get("LDAP_BASE");
    // Put in front of each command so the LDAP tools verify the server certificate against the rig
    // CA.
    const std::string env = "LDAPTLS_CACERT=" + rig::shell_quote(rig::get("CA_PEM")) + " ";
    struct bind_case {
        const char *what;
        std::string uri;
        const char *tls_flag;
        const char *uid;
        const char *password;
        int rc;
        const char *expect;
    };
    // 49 is the LDAP invalidCredentials result code; the bind error text is also expected in the
    // captured output.
    const bind_case cases[] = {
        {"StartTLS", rig::get("LDAP_URI"), "-ZZ", "alice", "Alice-ldap1", 0, "mail: alice@example.test"},
        {"ldaps", rig::get("LDAPS_URI"), "", "bob", "Bob-ldap1", 0, "mail: bob@example.test"},
        {"wrong password", rig::get("LDAP_URI"), "-ZZ", "alice", "Bob-ldap1", 49, "Invalid credentials"},
    };
    for (const auto &c : cases) {
        std::string out;
        // Binds as uid=<uid>,ou=people,<base> and searches for that entry's mail attribute; -ZZ
        // makes the command fail if StartTLS cannot be set up.
        int rc = rig::run(env + "ldapsearch -x -LLL " + c.tls_flag + " -H " + rig::shell_quote(c.uri) + " -D " +
                              rig::shell_quote(std::string("uid=") + c.uid + ",ou=people," + base) + " -w " +
                              rig::shell_quote(c.password) + " -b " + rig::shell_quote(base) + " " +
                              rig::shell_quote(std::string("(uid=") + c.uid + ")") + " mail",
                          &out, true);
        EXPECT_EQ(rc, c.rc) << c.what << ": " << out;
        EXPECT_NE(out.find(c.expect), std::string::npos) << c.what << ": " << out;
    }
    // the administrator may change entries
    std::string out;
    // The administrator bind reads its password from a file via -y and must exit 0.
    EXPECT_EQ(rig::run("ldapwhoami -x -H " + rig::shell_quote(rig::get("LDAP_URI")) + " -D " +
                           rig::shell_quote(rig::get("LDAP_ADMIN_DN")) + " -y " +
                           rig::shell_quote(rig::get("LDAP_ADMIN_PW_FILE")),
                       &out, true),
              0)
        << out;
}

}  // namespace
