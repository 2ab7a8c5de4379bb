// Connections to the rig's MariaDB servers (socket, TCP, TLS) and the
// statement builder, checked against what the server really stores.
#include "db_test_support.h"
#include "support/stall_proxy.h"

#include "common/text.h"
#include "config/kr_conf.h"
#include "db/db.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using dbtest::bounded_run;
using dbtest::run_bounded;
using dbtest::stderr_of;

// Runs the query and returns column 1 of the first row, so callers write "SELECT 1, X" to read X;
// for example "SELECT 1, DATABASE()" yields the database name. The two angle-bracket strings tell
// a failed statement apart from an empty result.
std::string one_value(db_conn &conn, const std::string &sql)
{
    db_result res = db_select(conn, sql);
    if (!res)
        return "<no result>";
    db_row row = res.fetch();
    return row ? std::string(row.view(1)) : "<no row>";
}

// SHOW STATUS rows have the variable name in column 0 and its value in column 1. No row gives an
// empty string, and the TLS tests read a non-empty value as an encrypted session.
std::string ssl_version(db_conn &conn)
{
    db_result res = db_select(conn, "SHOW SESSION STATUS LIKE 'Ssl_version'");
    db_row row = res.fetch();
    return row ? std::string(row.view(1)) : "";
}

TEST(DbConnect, ReachesTheServerBySocketOrTcp)
{
    ASSERT_TRUE(rig::available());
    rig::test_database db;
    // The setups are captureless lambdas, so they convert to plain function pointers. `transport`
    // is the text expected somewhere in mysql_get_host_info for that route.
    struct tcase {
        const char *name;
        void (*setup)(const rig::test_database &);
        const char *transport;
    } cases[] = {
        {"socket", [](const rig::test_database &d) { d.use_socket(); }, "UNIX socket"},
        {"tcp", [](const rig::test_database &d) { d.use_tcp(); }, "TCP/IP"},
        // a socket path wins over the port
        {"socket beats port",
         [](const rig::test_database &d) {
             d.use_socket();
             // This port is not the server's, so the case passes only if the socket path is chosen
             // over it.
             db_config.db_port = 1;
         },
         "UNIX socket"},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each setup changes the global db_config, and nothing resets it between cases, so each
        // setup sets everything its case depends on.
        c.setup(db);
        db_conn conn;
        // `true` asks for a soft connect, which returns -1 on failure; the death test below shows
        // that `false` ends the process instead.
        ASSERT_EQ(db_connect(conn, true), 0);
        EXPECT_TRUE(conn);
        EXPECT_NE(std::string(mysql_get_host_info(conn.get())).find(c.transport), std::string::npos)
            << mysql_get_host_info(conn.get());
        // The connection must come up with the utf8mb4 character set; the round-trip test below
        // relies on this for multi-byte text.
        EXPECT_EQ(one_value(conn, "SELECT 1, @@character_set_connection"), "utf8mb4");
        EXPECT_EQ(one_value(conn, "SELECT 1, DATABASE()"), db.name());
    }
}

TEST(DbConnect, SoftFailureReportsWithoutThePassword)
{
    ASSERT_TRUE(rig::available());
    rig::test_database db;
    db.use_tcp();
    set_field(db_config.db_pass, "Wrong-Secret-4711");
    db_conn conn;
    int rc = 0;
    // stderr_of returns what the lambda wrote to standard error while it ran.
    std::string err = stderr_of([&] { rc = db_connect(conn, true); });
    EXPECT_EQ(rc, -1);
    EXPECT_FALSE(conn);
    // rfind(prefix, 0) == 0 is a starts-with check: only the start of the server's message is
    // fixed.
    EXPECT_EQ(err.rfind("Failed to connect to database: Error: Access denied for user 'kr'", 0), 0u) << err;
    // The failure report must not echo the configured password anywhere.
    EXPECT_EQ(err.find("Wrong-Secret-4711"), std::string::npos);
}

TEST(DbConnectDeathTest, HardFailureEndsTheProcessWithStatusOne)
{
    // a forked child shares the parent's database and leaves it to the parent
    GTEST_FLAG_SET(death_test_style, "fast");
    ASSERT_TRUE(rig::available());
    rig::test_database db;
    db.use_tcp();
    // A bound but not listening socket, so its port refuses connections.
    dbtest::loopback_port closed(false);
    db_config.db_port = closed.port();
    // The block runs in a child; a hard connect must exit with code 1, and its standard error must
    // match the message as a regex.
    EXPECT_EXIT(
        {
            db_conn conn;
            db_connect(conn, false);
        },
        testing::ExitedWithCode(1), "Failed to connect to database: Error: ");
}

// A database that accepts connections and answers nothing (stopped, or
// a black hole on the way) fails the connect or the statement after the
// time limits, with the message of any failed connect or statement: a
// hard connect ends the process, a soft one and a statement report.
TEST(DbConnect, StalledServerFailsWithinTheTimeLimits)
{
    ASSERT_TRUE(rig::available());
    rig::test_database db;
    db.use_tcp();
    // These are short limits, so a stalled server fails within seconds. They are set back to {0,
    // 0} after the loop.
    set_test_db_time_limits({1, 2});
    struct tcase {
        const char *name;
        // When true, the relay stalls before the connect. When false, the connect goes through and
        // only the statement meets the stall.
        bool stalled_from_the_start;
        // runs in the child; the relay's stall flag is shared with it
        std::function<int(rig::stall_proxy &)> op;
        int status;
        const char *message;
    } cases[] = {
        {"soft connect", true,
         [](rig::stall_proxy &) {
             db_conn conn;
             return db_connect(conn, true) == -1 ? 3 : 0;
         },
         3, "Failed to connect to database: Error: "},
        {"hard connect", true,
         [](rig::stall_proxy &) {
             db_conn conn;
             // A hard connect that fails exits with status 1 inside db_connect, so the return
             // below is reached only if the connect succeeds.
             db_connect(conn, false);
             return 0;
         },
         1, "Failed to connect to database: Error: "},
        {"statement", false,
         [](rig::stall_proxy &proxy) {
             db_conn conn;
             if (db_connect(conn, true) != 0)
                 return 4;
             // The stall starts only after the handshake, so the connect succeeds and only the
             // query hangs.
             proxy.stall(true);
             // 2013 is the client library's lost-connection code, which the expected message
             // carries.
             return db_query(conn, "SELECT 1") == -1 ? 3 : 0;
         },
         3, "Query failed (SELECT 1): Error 2013: "},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh relay per case forwards to the server's real port, and the client is pointed at
        // the relay instead.
        rig::stall_proxy proxy(db.port());
        db_config.db_port = proxy.port();
        proxy.stall(c.stalled_from_the_start);
        // The child is killed after 20 s, which records status -1. Both the status check and the
        // 10 s bound below would then fail, so a hang cannot pass.
        bounded_run r = run_bounded([&] { return c.op(proxy); }, 20);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_LT(r.seconds, 10) << r.err;
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    }
    // Restores the limits for tests that run later in the same process.
    set_test_db_time_limits({0, 0});
}

// Certificate and key file paths; an empty string leaves that setting blank.
struct tls_files {
    std::string key, cert, ca, capath;
};

// Switches encryption on and overwrites every TLS field, including clearing the cipher, so no
// value survives from an earlier case.
void use_tls(const tls_files &f, char verify)
{
    db_config.mysql_encrypt = 'y';
    db_config.mysql_ssl_verify = verify;
    set_field(db_config.mysql_ssl_key, f.key);
    set_field(db_config.mysql_ssl_cert, f.cert);
    set_field(db_config.mysql_ssl_ca, f.ca);
    set_field(db_config.mysql_ssl_capath, f.capath);
    set_field(db_config.mysql_ssl_cipher, "");
}

TEST(DbTls, EncryptsWhenAskedAndVerifiesTheServer)
{
    ASSERT_TRUE(rig::available());
    rig::test_database db("kr_", false, rig::db_server::tls);
    const std::string key = rig::get("CLIENT_KEY"), cert = rig::get("CLIENT_CERT"), ca = rig::get("CA_PEM");
    struct tcase {
        const char *name;
        bool socket;
        std::string user;
        char encrypt;
        tls_files files;
        char verify;
        // The expected result: whether the session reports a non-empty SSL version.
        bool encrypted;
    } cases[] = {
        {"key, cert and CA, verified", false, "kr", 'y', {key, cert, ca, ""}, 'y', true},
        {"CA only, verified", false, "kr", 'y', {"", "", ca, ""}, 'y', true},
        {"account that requires TLS", false, rig::get("MYSQL_TLS_USER"), 'y', {key, cert, ca, ""}, 'y', true},
        {"over the socket", true, "kr", 'y', {"", "", ca, ""}, 'n', true},
        {"TLS off ignores every TLS field", false, "kr", 'n', {"/nonexistent/key", "", "", "/nonexistent"}, 'y',
         false},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.socket)
            db.use_socket();
        else
            db.use_tcp();
        set_field(db_config.db_user, c.user);
        use_tls(c.files, c.verify);
        // This must follow use_tls, which always sets encryption to 'y'. The last case turns it
        // back off here, and its nonexistent paths would fail the connect if they were read.
        db_config.mysql_encrypt = c.encrypt;
        db_conn conn;
        std::string err;
        int rc = 0;
        err = stderr_of([&] { rc = db_connect(conn, true); });
        ASSERT_EQ(rc, 0) << err;
        // An empty Ssl_version counts as a plain connection.
        EXPECT_EQ(!ssl_version(conn).empty(), c.encrypted) << ssl_version(conn);
    }
}

TEST(DbTls, WrongCertificateAuthorityFailsTheConnect)
{
    ASSERT_TRUE(rig::available());
    rig::test_database db("kr_", false, rig::db_server::tls);
    rig::temp_dir dir;
    std::string other_ca = dir.file("other_ca.pem");
    // Creates a fresh self-signed CA that did not sign the server's certificate; rig::run
    // returning 0 means openssl succeeded.
    ASSERT_EQ(rig::run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Other CA' -keyout " +
                       rig::shell_quote(dir.file("other_ca.key")) + " -out " + rig::shell_quote(other_ca) +
                       " 2>/dev/null"),
              0);
    // The connect is expected to fail whether verification is asked for ('y') or not ('n').
    for (char verify : {'y', 'n'}) {
        SCOPED_TRACE(verify);
        db.use_tcp();
        use_tls({"", "", other_ca, ""}, verify);
        db_conn conn;
        int rc = 0;
        std::string err = stderr_of([&] { rc = db_connect(conn, true); });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err.rfind("Failed to connect to database: Error: ", 0), 0u) << err;
    }
}

TEST(DbTls, IncompleteConfigurationRefusedLocallyAndOnlyWarnedForTheOtherNode)
{
    ASSERT_TRUE(rig::available());
    rig::test_database db("kr_", false, rig::db_server::tls);
    const std::string key = rig::get("CLIENT_KEY"), cert = rig::get("CLIENT_CERT"), ca = rig::get("CA_PEM");
    // a CA directory in the library's hashed form, so that it alone can
    // verify the server where it is used
    rig::temp_dir cadir;
    std::string hash;
    // openssl prints the subject hash of the CA; a hashed CA directory finds a certificate under
    // the name "<hash>.0".
    ASSERT_EQ(rig::run("openssl x509 -hash -noout -in " + rig::shell_quote(ca), &hash), 0);
    // Strips the trailing newline so the hash can be used as a file name.
    hash.erase(hash.find_last_not_of("\n") + 1);
    cadir.write(hash + ".0", rig::read_all(ca));
    const std::string capath = cadir.path();
    const std::string key_cert = "Encryption enabled but key and/or cert not specified";
    const std::string nothing = "Encryption enabled but neither key and cert nor ca specified";
    struct tcase {
        const char *name;
        tls_files files;
        std::string reason;
    } cases[] = {
        {"key without certificate", {key, "", ca, ""}, key_cert},
        {"certificate without key", {"", cert, ca, ""}, key_cert},
        {"CA directory alone", {"", "", "", capath}, nothing},
        {"nothing at all", {"", "", "", ""}, nothing},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        db.use_tcp();
        // Verification is off, so only the completeness of the configuration decides whether the
        // connect goes ahead.
        use_tls(c.files, 'n');

        db_conn local;
        int rc = 0;
        std::string err = stderr_of([&] { rc = db_connect(local, true); });
        EXPECT_EQ(rc, -1);
        // Locally the reason is fatal to the connect and is printed in full, with the standard
        // prefix and a newline.
        EXPECT_EQ(err, "Failed to connect to database: Error: " + c.reason + "\n");

        db_conn other;
        // The same server, reached over TCP on loopback, stands in for the other node.
        err = stderr_of([&] { rc = db_connect_other_node(other, "127.0.0.1", db.port()); });
        // For the other node the same reason is printed bare, with no prefix and no newline, and
        // the connect still goes ahead.
        EXPECT_EQ(err, c.reason);
        // ASSERT rather than EXPECT, because the query below needs a working connection.
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(one_value(other, "SELECT 1, DATABASE()"), db.name());
    }
}

TEST(DbConnectOtherNode, DownPortIsReportedWithoutAConnect)
{
    ASSERT_TRUE(rig::available());
    rig::test_database db;
    db.use_socket();
    dbtest::loopback_port closed(false);
    db_conn conn;
    int rc = 0;
    // The closed loopback port stands in for a node that is down.
    std::string err = stderr_of([&] { rc = db_connect_other_node(conn, "127.0.0.1", closed.port()); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, "Other node down\n");
    // The connection object stays empty after the refusal.
    EXPECT_FALSE(conn);
}

// db_ is declared before conn_, so the database exists before SetUp connects to it through the
// socket.
class DbStatement : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig::available());
        db_.use_socket();
        // The table has a MEDIUMTEXT column for long texts, plus a signed and an unsigned BIGINT
        // column for the integer extremes.
        db_.exec("CREATE TABLE `kr_t` (`id` INT AUTO_INCREMENT PRIMARY KEY, `v` MEDIUMTEXT, "
                 "`n` BIGINT, `u` BIGINT UNSIGNED) DEFAULT CHARSET=utf8mb4");
        ASSERT_EQ(db_connect(conn_, true), 0);
    }
    // Counts rows through db_, not through conn_, and returns the count as text.
    std::string count() { return db_.value("SELECT COUNT(*) FROM kr_t"); }

    rig::test_database db_{"kr_", true};
    db_conn conn_;
};

TEST_F(DbStatement, TextsRoundTripByteExact)
{
    // The values cover quotes, backslashes, control bytes, format-like sequences, an injection
    // attempt, multi-byte text and one long run of quotes. The NUL value is built with an explicit
    // length of 10 so the byte inside is kept.
    const std::vector<std::string> values = {
        "",
        "O'Brien",
        "''",
        "back\\slash at the end\\",
        "\\'",
        "\"double\" and `backtick`",
        "line\nbreak\r\tand tab",
        std::string("nul\0inside", 10),
        "ctrl-z \x1a",
        "percent %s %d %P %% stays",
        "x'); DROP TABLE kr_t; --",
        "\xc3\xa4\xc3\xb6\xc3\xbc \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
        std::string(5000, '\''),
    };
    for (const std::string &v : values) {
        // The trace is cut to 40 characters so the 5000-quote case stays readable.
        SCOPED_TRACE(v.substr(0, 40));
        // %P expands to the table prefix ("kr_") and %s inserts the escaped value. An empty return
        // would mean the statement was refused.
        std::string ins = db_stmt(conn_, "INSERT INTO `%Pt` (`v`) VALUES ('%s')", {v});
        ASSERT_FALSE(ins.empty());
        ASSERT_EQ(db_query(conn_, ins), 0);
        // A nonzero AUTO_INCREMENT id shows the row was really inserted, and the select below
        // reads that same row back.
        unsigned long long id = db_insert_id(conn_);
        ASSERT_NE(id, 0u);

        db_result res = db_select(conn_, db_stmt(conn_, "SELECT `v` FROM `%Pt` WHERE `id`='%u'", {id}));
        ASSERT_TRUE(res);
        db_row row = res.fetch();
        ASSERT_TRUE(row);
        // view compares bytes with their length, so the embedded NUL and the trailing bytes count.
        EXPECT_EQ(row.view(0), v);
    }
}

TEST_F(DbStatement, PrefixSelectsTheTables)
{
    ASSERT_EQ(db_query(conn_, db_stmt(conn_, "INSERT INTO `%Pqlogs` (`qstring`) VALUES ('%s')", {"x"})), 0);
    EXPECT_EQ(db_.value("SELECT COUNT(*) FROM kr_qlogs"), "1");
    // The unprefixed table must get nothing, which shows %P chose the target.
    EXPECT_EQ(db_.value("SELECT COUNT(*) FROM qlogs"), "0");
}

TEST_F(DbStatement, NumbersAndPlaceholders)
{
    struct tcase {
        const char *tmpl;
        std::vector<db_arg> args;
        std::string expected;
    } cases[] = {
        {"SELECT '%d'", {db_arg(INT_MIN)}, "SELECT '-2147483648'"},
        {"SELECT '%ld', %lld", {db_arg(-5L), db_arg(LLONG_MAX)}, "SELECT '-5', 9223372036854775807"},
        {"SELECT '%u', '%llu'", {db_arg(UINT64_MAX), db_arg(7u)}, "SELECT '18446744073709551615', '7'"},
        {"SELECT '%lu'", {db_arg(42UL)}, "SELECT '42'"},
        {"SELECT * FROM `%Pt` WHERE %r", {db_raw("`id` IN (1,2)")}, "SELECT * FROM `kr_t` WHERE `id` IN (1,2)"},
        {"SELECT '100%%'", {}, "SELECT '100%'"},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.tmpl);
        std::string s;
        // db_stmt takes a braced argument list, so each argument count is spelled out. No case has
        // more than two arguments, so default covers exactly two.
        switch (c.args.size()) {
        case 0:
            s = db_stmt(conn_, c.tmpl, {});
            break;
        case 1:
            s = db_stmt(conn_, c.tmpl, {c.args[0]});
            break;
        default:
            s = db_stmt(conn_, c.tmpl, {c.args[0], c.args[1]});
            break;
        }
        EXPECT_EQ(s, c.expected);
    }

    // the extremes reach the server unchanged
    ASSERT_EQ(db_query(conn_, db_stmt(conn_, "INSERT INTO `%Pt` (`n`, `u`) VALUES ('%d', '%u')",
                                      {LLONG_MIN, static_cast<unsigned long long>(UINT64_MAX)})),
              0);
    // CONCAT returns both numbers as text, so no client-side conversion can hide a change in the
    // stored values.
    EXPECT_EQ(db_.value("SELECT CONCAT(n, ' ', u) FROM kr_t"), "-9223372036854775808 18446744073709551615");
}

TEST_F(DbStatement, WrongArgumentsAreProgrammingErrors)
{
    // Each line breaks one rule: a number for %s, text for %d, plain text for %r, a missing
    // argument, an extra argument, and an unknown conversion.
    EXPECT_THROW(db_stmt(conn_, "SELECT '%s'", {42}), std::logic_error);
    EXPECT_THROW(db_stmt(conn_, "SELECT '%d'", {"42"}), std::logic_error);
    EXPECT_THROW(db_stmt(conn_, "SELECT %r", {"1"}), std::logic_error);
    EXPECT_THROW(db_stmt(conn_, "SELECT '%s'", {}), std::logic_error);
    EXPECT_THROW(db_stmt(conn_, "SELECT 1", {"extra"}), std::logic_error);
    EXPECT_THROW(db_stmt(conn_, "SELECT '%x'", {1}), std::logic_error);
}

TEST_F(DbStatement, OverlongStatementIsRefusedAndNotRun)
{
    const std::string tmpl = "INSERT INTO `%Pt` (`v`) VALUES ('%s')";
    // frame is 36 characters. With limit 64, 27 'a's make a 63-character statement that fits, and
    // 28 make 64, which is refused. Thirteen quotes escape to 26 characters, giving 62, which
    // fits; fourteen give 64, which is refused.
    const size_t frame = std::string("INSERT INTO `kr_t` (`v`) VALUES ('')").size();
    // an escaped quote takes two characters, so the limit is met by the
    // escaped form, not by the raw text
    struct tcase {
        std::string value;
        size_t limit;
        bool fits;
    } cases[] = {
        {std::string(63 - frame, 'a'), 64, true},
        {std::string(64 - frame, 'a'), 64, false},
        {std::string((63 - frame) / 2, '\''), 64, true},
        {std::string((63 - frame) / 2 + 1, '\''), 64, false},
        {std::string(DB_STMT_SIZE - 1 - frame, 'b'), DB_STMT_SIZE, true},
        {std::string(DB_STMT_SIZE, 'b'), DB_STMT_SIZE, false},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(std::to_string(c.value.size()) + " of " + std::to_string(c.limit));
        std::string before = count();
        // The fourth argument caps the statement size; an empty result means it was refused.
        std::string s = db_stmt(conn_, tmpl.c_str(), {c.value}, c.limit);
        EXPECT_EQ(s.empty(), !c.fits);
        int rc = 0;
        // Only the empty string is passed here, yet the failure message names the template rather
        // than an expanded statement.
        std::string err = stderr_of([&] { rc = db_query(conn_, s); });
        if (c.fits) {
            EXPECT_EQ(rc, 0) << err;
            EXPECT_LT(s.size(), c.limit);
            // Exactly one row is added when the statement fits, and none when it is refused.
            EXPECT_EQ(std::stoi(count()), std::stoi(before) + 1);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err, "Query failed (" + tmpl + "): Error 0: statement too long for its buffer, not run\n");
            EXPECT_EQ(count(), before);
        }
    }

    // the read path refuses the same way
    std::string s = db_stmt(conn_, "SELECT '%s'", {std::string(100, 'c')}, 50);
    db_result res;
    std::string err = stderr_of([&] { res = db_select(conn_, s); });
    EXPECT_FALSE(res);
    EXPECT_EQ(err, "Query failed (SELECT '%s'): Error 0: statement too long for its buffer, not run\n");
}

TEST_F(DbStatement, FailuresNameTheStatementAndTheServerError)
{
    int rc = 0;
    // 1054 is the server's unknown-column error, copied into the message after the statement text.
    std::string err = stderr_of([&] { rc = db_query(conn_, "SELECT nope FROM kr_t"); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err.rfind("Query failed (SELECT nope FROM kr_t): Error 1054: Unknown column 'nope' in ", 0), 0u) << err;

    ASSERT_EQ(db_query(conn_, "DELETE FROM kr_t"), 0);
    db_result res;
    // DELETE returns no result set, so asking for one fails with error 0 and an empty message, and
    // leaves no result.
    err = stderr_of([&] { res = db_use_result(conn_, "DELETE FROM kr_t"); });
    EXPECT_FALSE(res);
    EXPECT_EQ(err, "Result failed (DELETE FROM kr_t): Error 0: \n");
}

TEST_F(DbStatement, RowsReadNullsAndNumbersSafely)
{
    // Six columns cover NULL, empty text, a number followed by text, text before a digit, a
    // negative number and a word.
    db_result res = db_select(conn_, "SELECT NULL, '', '42abc', 'x7', '-3', 'Yes'");
    ASSERT_TRUE(res);
    db_row row = res.fetch();
    ASSERT_TRUE(row);
    EXPECT_TRUE(row.is_null(0));
    EXPECT_STREQ(row.str(0), "");
    // NULL reads as an empty string, 0 and '\0', so callers need no null check.
    EXPECT_EQ(row.num(0), 0);
    EXPECT_EQ(row.flag(0), '\0');
    EXPECT_EQ(row.view(0), "");
    EXPECT_FALSE(row.is_null(1));
    EXPECT_EQ(row.flag(1), '\0');
    // num takes only leading digits: "42abc" gives 42, "x7" gives 0 and "-3" gives -3.
    EXPECT_EQ(row.num(2), 42);
    EXPECT_EQ(row.num(3), 0);
    EXPECT_EQ(row.num(4), -3);
    // flag returns the first character, and an empty string gives '\0'.
    EXPECT_EQ(row.flag(5), 'Y');
    // Valid indices are 0 to 5, so index 6 is past the end.
    EXPECT_TRUE(row.is_null(6)) << "a column past the end reads as NULL";
    EXPECT_STREQ(row.str(6), "");
    // The query yields exactly one row, so a second fetch comes back empty.
    EXPECT_FALSE(res.fetch());
}

}  // namespace
