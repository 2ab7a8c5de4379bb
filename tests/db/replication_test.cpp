// Keeping a second node in step: the rig's main server is this node's
// database, node2 the other node's; both hold the schema under one name.
#include "db_test_support.h"

#include "common/text.h"
#include "config/kr_conf.h"
#include "config/secrets.h"
#include "db/db.h"
#include "db/replication.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using dbtest::stderr_of;

class Replication : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig::available());
        // The key material from the config directory is what decrypts node_eskp in the settings
        // test.
        ASSERT_EQ(load_key_material_from((rig::get("CONF_DIR") + "/kr.keys").c_str()), 0);
        local_.use_socket();
        // The table exists on both nodes, so a statement can run on either one. peer_marks counts
        // what reached the other node.
        const char *table = "CREATE TABLE `kr_marks` (`v` MEDIUMTEXT) DEFAULT CHARSET=utf8mb4";
        local_.exec(table);
        peer_.exec(table);
        // counts every UPDATE of local_changes that reaches the table,
        // even one that leaves the value as it was
        local_.exec("CREATE TABLE `lc_updates` (`n` INT);\n"
                    "CREATE TRIGGER `lc_count` AFTER UPDATE ON `kr_settings` FOR EACH ROW "
                    "INSERT INTO `lc_updates` SELECT 1 FROM DUAL WHERE NEW.`name`='local_changes'");
    }

    // The cluster settings of this node.
    void set_node(const std::string &remote_ip, char connected, char local_changes, int port)
    {
        // Every setting is replaced. The port decides whether the other node is the real peer, a
        // listener, or a closed port.
        local_.exec("DELETE FROM kr_settings;\n"
                    "INSERT INTO kr_settings (`name`, `value`) VALUES "
                    "('remote_ip', '" + remote_ip + "'), ('remote_dbhost', '127.0.0.1'), "
                    "('remote_dbport', '" + std::to_string(port) + "'), "
                    "('connected', '" + std::string(1, connected) + "'), "
                    "('local_changes', '" + std::string(1, local_changes) + "')");
    }
    void set_port(int port)
    {
        local_.exec("UPDATE kr_settings SET `value`='" + std::to_string(port) + "' WHERE `name`='remote_dbport'");
    }
    std::string local_changes() { return local_.value("SELECT `value` FROM kr_settings WHERE `name`='local_changes'"); }
    int lc_update_count()
    {
        return std::stoi(local_.value("SELECT COUNT(*) FROM lc_updates"));
    }

    // The queued statements, read byte-exact through the shell's own
    // connection, in queue order.
    std::vector<std::string> queued()
    {
        // The queue is read through the shell's own db_connect and db_select, so the text is
        // compared as stored, with no client-side quoting.
        std::vector<std::string> out;
        db_conn conn;
        EXPECT_EQ(db_connect(conn, true), 0);
        db_result res = db_select(conn, "SELECT `qstring` FROM `kr_qlogs` ORDER BY `id`");
        while (db_row row = res.fetch())
            out.emplace_back(row.view(0));
        return out;
    }
    std::string peer_marks() { return peer_.value("SELECT COUNT(*) FROM kr_marks"); }

    // v is pasted in unescaped. Callers pass plain text, apart from the quote test that queues the
    // statement without running it.
    static std::string mark(const std::string &v) { return "INSERT INTO `kr_marks` (`v`) VALUES ('" + v + "')"; }

    rig::test_database local_{"kr_"};
    dbtest::peer_database peer_{local_};
    const int peer_port_ = rig::get_int("MYSQL2_PORT");
};

TEST_F(Replication, SingleNodeQueuesNothingAndContactsNoOne)
{
    // With remote_ip empty the node is alone. Nothing is queued, nothing is logged, and the
    // listener is never contacted.
    dbtest::loopback_port listener(true);
    set_node("", 'Y', 'N', listener.port());
    std::string err = stderr_of([] { replicate_statement("INSERT INTO `kr_marks` VALUES ('1')"); });
    EXPECT_EQ(err, "");
    EXPECT_FALSE(listener.was_contacted());
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(local_changes(), "N");
}

TEST_F(Replication, BothUpRunsTheStatementOnTheOtherNode)
{
    // Both nodes are up, so the statement runs on the peer directly. Nothing is queued and
    // local_changes is never updated.
    set_node("127.0.0.2", 'Y', 'N', peer_port_);
    std::string err = stderr_of([] { replicate_statement(mark("both").c_str()); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(peer_.value("SELECT `v` FROM kr_marks"), "both");
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(local_changes(), "N");
    EXPECT_EQ(lc_update_count(), 0);
}

TEST_F(Replication, StatementFailingOnTheOtherNodeIsOnlyLogged)
{
    set_node("127.0.0.2", 'Y', 'N', peer_port_);
    const std::string stmt = "INSERT INTO `kr_missing` VALUES (1)";
    std::string err = stderr_of([&] { replicate_statement(stmt.c_str()); });
    // 1146 is the server's missing-table error. A failure on the other node is logged with the
    // statement, but it is not queued.
    EXPECT_EQ(err.rfind("Remote query failed (" + stmt + "): Error 1146: ", 0), 0u) << err;
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(local_changes(), "N");
}

TEST_F(Replication, OtherNodeDownQueuesAndLaterWritesFollowWithoutAProbe)
{
    dbtest::loopback_port closed(false);
    // The port is closed, so the write logs "Other node down", is queued, and sets local_changes
    // to 'Y'.
    set_node("127.0.0.2", 'Y', 'N', closed.port());
    const std::string first = mark("while down");
    std::string err = stderr_of([&] { replicate_statement(first.c_str()); });
    EXPECT_EQ(err, "Other node down\n");
    EXPECT_EQ(queued(), std::vector<std::string>{first});
    EXPECT_EQ(local_changes(), "Y");

    // The other node answers again, but the queue must be replayed first:
    // no probe, no connect, the statement goes behind the first.
    dbtest::loopback_port listener(true);
    set_port(listener.port());
    const std::string second = mark("after");
    err = stderr_of([&] { replicate_statement(second.c_str()); });
    EXPECT_EQ(err, "");
    EXPECT_FALSE(listener.was_contacted());
    EXPECT_EQ(queued(), (std::vector<std::string>{first, second}));
    EXPECT_EQ(peer_marks(), "0");
    // One update in total shows that the second write did not set local_changes again.
    EXPECT_EQ(lc_update_count(), 1);
}

TEST_F(Replication, NotConnectedQueuesEveryStatementAndMarksOnce)
{
    // With connected 'N' each statement goes straight to the queue. local_changes is updated once,
    // on the first write.
    set_node("127.0.0.2", 'N', 'N', peer_port_);
    const std::vector<std::string> stmts = {mark("a"), mark("b"), mark("c")};
    for (const std::string &s : stmts)
        EXPECT_EQ(stderr_of([&] { replicate_statement(s.c_str()); }), "");
    EXPECT_EQ(queued(), stmts);
    EXPECT_EQ(local_changes(), "Y");
    EXPECT_EQ(lc_update_count(), 1);
    EXPECT_EQ(peer_marks(), "0");
}

TEST_F(Replication, QueuedStatementsAreStoredExactly)
{
    // local_changes is already 'Y', so queuing must not update it even once.
    set_node("127.0.0.2", 'N', 'Y', peer_port_);
    // The statements cover quotes, backslashes, printf-like % text, control characters and UTF-8
    // bytes. They are stored verbatim. NOW() is kept as text and not evaluated.
    const std::vector<std::string> stmts = {
        "UPDATE `kr_users` SET `name`='O''Brien' WHERE `id`='1'",
        "INSERT INTO `kr_marks` VALUES ('back\\\\slash \\' quote')",
        "INSERT INTO `kr_marks` VALUES (\"dq\"), ('%s %d %%')",
        "INSERT INTO `kr_marks` VALUES ('line\nbreak\ttab \xc3\xa4\xf0\x9f\x98\x80')",
        "UPDATE `kr_users` SET `last_login`=NOW() WHERE `id`='2'",
    };
    for (const std::string &s : stmts)
        replicate_statement(s.c_str());
    EXPECT_EQ(queued(), stmts);
    EXPECT_EQ(lc_update_count(), 0) << "already marked: no update";
}

TEST_F(Replication, LongStatementQueuedWholeOrRefusedWhole)
{
    set_node("127.0.0.2", 'N', 'Y', peer_port_);
    // Escaping doubles every quote; such a statement still fits the queue.
    const std::string quoted = mark(std::string(30000, '\''));
    replicate_statement(quoted.c_str());
    EXPECT_EQ(queued(), std::vector<std::string>{quoted});

    // One that can never fit is refused and ends the process rather than
    // going on with a change the other node will never see.
    const std::string huge = mark(std::string(DB_STMT_QUEUE_SIZE, 'x'));
    GTEST_FLAG_SET(death_test_style, "fast");
    // The message shows the query template with %P and %s still in it, and Error 0.
    EXPECT_EXIT(replicate_statement(huge.c_str()), testing::ExitedWithCode(1),
                "Query failed \\(INSERT INTO `%Pqlogs` \\(`qstring`\\) VALUES \\('%s'\\)\\): Error 0: ");
    // The refused statement ran in the child, against the same database, and still left only the
    // first entry. Nothing of it was stored.
    EXPECT_EQ(queued().size(), 1u);
}

TEST_F(Replication, UnreadableNodeSettingsStillQueue)
{
    // The settings point at the real peer.
    set_node("127.0.0.2", 'Y', 'N', peer_port_);
    // An account that may update and queue but not read the values back.
    const std::string user = "krq" + std::to_string(getpid());
    const std::string db = "`" + local_.name() + "`";
    // The account may insert into the queue, read setting names and update values, but it may not
    // read the values. The shell's connection then switches to it.
    local_.exec("CREATE USER '" + user + "'@'localhost' IDENTIFIED BY 'Kq-pass1';\n"
                "GRANT INSERT ON " + db + ".`kr_qlogs` TO '" + user + "'@'localhost';\n"
                "GRANT SELECT (`name`), UPDATE (`value`) ON " + db + ".`kr_settings` TO '" + user + "'@'localhost';");
    set_field(db_config.db_user, user);
    set_field(db_config.db_pass, "Kq-pass1");

    const std::string stmt = mark("unreadable");
    std::string err = stderr_of([&] { replicate_statement(stmt.c_str()); });
    local_.exec("DROP USER '" + user + "'@'localhost'");
    local_.use_socket();

    // Reading the settings fails and is logged. Even so, the statement is queued, local_changes
    // becomes 'Y', and nothing reaches the peer.
    EXPECT_EQ(err.rfind("Query failed (SELECT `name`, `value` FROM `kr_settings`", 0), 0u) << err;
    EXPECT_EQ(queued(), std::vector<std::string>{stmt});
    EXPECT_EQ(local_changes(), "Y");
    EXPECT_EQ(peer_marks(), "0");
}

TEST_F(Replication, SilentPeerCannotHoldTheWriter)
{
    // accepts TCP (the kernel completes the handshake) and never answers
    dbtest::loopback_port silent(true);
    set_node("127.0.0.2", 'Y', 'N', silent.port());
    const std::string stmt = mark("silent");
    std::string err = stderr_of([&] { replicate_statement(stmt.c_str()); });
    // The connect attempt has to give up with an error. The statement is then queued and
    // local_changes is set.
    EXPECT_EQ(err.rfind("Failed to connect to remote database: Error: ", 0), 0u) << err;
    EXPECT_EQ(queued(), std::vector<std::string>{stmt});
    EXPECT_EQ(local_changes(), "Y");
}

TEST_F(Replication, NodeSettingsAreReadWithTheirDefaults)
{
    const std::string secret = dbtest::encrypt_field("cluster-secret");
    struct tcase {
        const char *name;
        std::string rows;
        int remote_dbport;
        char connected;
        std::string node_su, remote_dbhost, node_eskp, log;
    } cases[] = {
        {"no rows", "", 3306, 'N', "root", "", "", ""},
        {"values",
         "('remote_dbport','3307x'),('connected','Yes'),('node_su','admin'),('remote_dbhost','db2'),"
         "('node_eskp','" + secret + "'),('timeout',NULL)",
         3307, 'Y', "admin", "db2", "cluster-secret", ""},
        {"secret that does not decrypt", "('node_eskp','not base64!')", 3306, 'N', "root", "", "",
         "ERROR 3190: data error\nERROR 7210\n"},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        local_.exec("DELETE FROM kr_settings");
        if (!c.rows.empty())
            local_.exec("INSERT INTO kr_settings (`name`, `value`) VALUES " + c.rows);
        node_settings ns;
        // Filling the record with 'z' shows that every checked field is written, even the ones no
        // row sets, such as remote_ip and node_ssh_port.
        memset(&ns, 'z', sizeof ns);
        int rc = -2;
        std::string err = stderr_of([&] { rc = load_node_settings(ns); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(err, c.log);
        EXPECT_EQ(ns.timeout, 30);
        EXPECT_EQ(ns.node_ssh_port, 22);
        EXPECT_EQ(ns.remote_dbport, c.remote_dbport);
        EXPECT_EQ(ns.local_changes, 'N');
        EXPECT_EQ(ns.connected, c.connected);
        EXPECT_STREQ(ns.node_su, c.node_su.c_str());
        EXPECT_STREQ(ns.remote_ip, "");
        EXPECT_STREQ(ns.remote_dbhost, c.remote_dbhost.c_str());
        EXPECT_STREQ(ns.node_eskp, c.node_eskp.c_str());
    }
}

TEST_F(Replication, FingerprintsAreStoredAsGiven)
{
    local_.exec("INSERT INTO kr_settings (`name`, `value`) VALUES ('local_fp', ''), ('remote_fp', '')");
    // The fingerprint contains quotes, and it must be stored exactly as given.
    const std::string fp = "aa:bb' OR '1'='1";
    EXPECT_EQ(set_local_fingerprint(fp.c_str()), 0);
    EXPECT_EQ(set_remote_fingerprint("cc:dd"), 0);
    EXPECT_EQ(local_.value("SELECT `value` FROM kr_settings WHERE `name`='local_fp'"), fp);
    EXPECT_EQ(local_.value("SELECT `value` FROM kr_settings WHERE `name`='remote_fp'"), "cc:dd");

    dbtest::loopback_port closed(false);
    // With the shell's database connection pointed at a closed TCP port, storing a fingerprint
    // fails and returns -1.
    local_.use_tcp();
    db_config.db_port = closed.port();
    int rc = 0;
    stderr_of([&] { rc = set_local_fingerprint("x"); });
    EXPECT_EQ(rc, -1);
}

}  // namespace
