// Activity and audit rows: what each writer stores, what it does when the
// write fails, and which writes reach the other node of a two-node
// installation.
#include "db_test_support.h"
#include "user_rows_support.h"
#include "support/stall_proxy.h"

#include "db/activity.h"
#include "db/db.h"
#include "db/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <tuple>
#include <string>
#include <vector>

using dbtest::bounded_run;
using dbtest::run_bounded;
using userrows::sql_quote;
using userrows::stderr_capture;

namespace {

// Texts that break naive statement building.
const std::vector<std::string> hostile_texts = {
    "it's",
    "back\\slash\\",
    "quote\"d \\' mixed",
    "'; DROP TABLE `kr_users`; -- ",
    "%s %d %u %P %% %r",
    "tab\there\nnew line",
    "ünï©ødé ✓ 漢字",
};

class Activity : public ::testing::Test {
protected:
    void SetUp() override
    {
        userrows::load_rig_keys();
        db.use_socket();
        site_settings.shell_activity_timeout = 0;
    }

    // The columns of the first row, read through the shell's own
    // connection so that every byte comes back as stored; NULL reads as
    // "<NULL>".
    std::vector<std::string> row_of(const std::string &sql)
    {
        std::vector<std::string> out;
        db_conn conn;
        EXPECT_EQ(db_connect(conn, true), 0);
        db_result res = db_store_result_of(conn, db.p(sql));
        if (!res)
            return out;
        db_row row = res.fetch();
        if (!row)
            return out;
        for (unsigned i = 0; i < field_count_; ++i)
            out.push_back(row.is_null(i) ? "<NULL>" : std::string(row.view(i)));
        return out;
    }
    std::string value_of(const std::string &sql)
    {
        auto r = row_of(sql);
        return r.empty() ? "<no row>" : r[0];
    }

    rig::test_database db{"kr_", true};

private:
    db_result db_store_result_of(db_conn &conn, const std::string &sql)
    {
        if (db_query(conn, sql) != 0)
            return db_result();
        MYSQL_RES *res = mysql_store_result(conn.get());
        field_count_ = res ? mysql_num_fields(res) : 0;
        return db_result(res);
    }
    unsigned field_count_ = 0;
};

TEST_F(Activity, InsertsStoreTextsExactlyAndReturnTheirRow)
{
    for (const std::string &t : hostile_texts) {
        SCOPED_TRACE(t);
        row_id gw = insert_gwactivity(1001, t.c_str(), "NA", "127.0.0.1", "22");
        ASSERT_NE(gw, 0u);
        EXPECT_EQ(row_of("SELECT `uid`, `remote_ip`, `remote_port`, `local_ip`, `local_port`, `status`, "
                         "`login_time` IS NOT NULL FROM `__PREFIX__gwactivity_logs` WHERE `id`=" +
                         std::to_string(gw)),
                  (std::vector<std::string>{"1001", t, "NA", "127.0.0.1", "22", "FAILED", "1"}));

        row_id sa = insert_serveractivity(gw, 7, 12, "SHELL");
        ASSERT_NE(sa, 0u);
        EXPECT_EQ(row_of("SELECT `gwactivity_id`, `user_id`, `server_id`, `type`, `status` FROM "
                         "`__PREFIX__serveractivity_logs` WHERE `id`=" +
                         std::to_string(sa)),
                  (std::vector<std::string>{std::to_string(gw), "7", "12", "SHELL", "FAILED"}));

        row_id ssh = insert_sshlog(sa, 7, 12, "root", "input", ("/var/log/" + t).c_str(), 1, t.c_str());
        ASSERT_NE(ssh, 0u);
        EXPECT_EQ(row_of("SELECT `serveractivity_id`, `user_id`, `server_id`, `ssh_user`, `type`, `status`, `file`, "
                         "`encryption`, `mexecid` FROM `__PREFIX__sshlogs` WHERE `id`=" +
                         std::to_string(ssh)),
                  (std::vector<std::string>{std::to_string(sa), "7", "12", "root", "input", "begin", "/var/log/" + t,
                                            "1", t}));

        row_id scp = insert_scplog(gw, 7, 12, 13, t.c_str(), (t + ".dst").c_str(), 5000000000UL);
        ASSERT_NE(scp, 0u);
        EXPECT_EQ(row_of("SELECT `gwactivity_id`, `user_id`, `src_server_id`, `dst_server_id`, `src_file_path`, "
                         "`dst_file_path`, `bytes`, `status` FROM `__PREFIX__scplogs` WHERE `id`=" +
                         std::to_string(scp)),
                  (std::vector<std::string>{std::to_string(gw), "7", "12", "13", t, t + ".dst", "5000000000",
                                            "Started"}));
    }
    // nothing reached the unprefixed copy, and the DROP text did no harm
    EXPECT_EQ(db.value("SELECT (SELECT COUNT(*) FROM `gwactivity_logs`) + (SELECT COUNT(*) FROM `sshlogs`)"), "0");
    EXPECT_EQ(db.value(db.p("SELECT COUNT(*) FROM `__PREFIX__users`")), "0");
}

TEST_F(Activity, UpdatesChangeOnlyTheirRow)
{
    row_id gw = insert_gwactivity(1, "a", "b", "c", "d");
    row_id other_gw = insert_gwactivity(2, "a", "b", "c", "d");
    row_id sa = insert_serveractivity(gw, 1, 1, "SCP");
    row_id ssh = insert_sshlog(sa, 1, 1, "u", "full", "/f", 0, "");
    row_id scp = insert_scplog(gw, 1, 1, 0, "s", "d", 0);
    ASSERT_TRUE(gw && other_gw && sa && ssh && scp);

    for (const std::string &t : hostile_texts) {
        SCOPED_TRACE(t);
        update_gwactivity_status(gw, 42, t.c_str());
        EXPECT_EQ(row_of("SELECT `user_id`, `status` FROM `__PREFIX__gwactivity_logs` WHERE `id`=" + std::to_string(gw)),
                  (std::vector<std::string>{"42", t}));
        update_serveractivity_status(sa, t.c_str());
        EXPECT_EQ(value_of("SELECT `status` FROM `__PREFIX__serveractivity_logs` WHERE `id`=" + std::to_string(sa)),
                  t);
        update_scplog_status(scp, t.c_str());
        EXPECT_EQ(value_of("SELECT `status` FROM `__PREFIX__scplogs` WHERE `id`=" + std::to_string(scp)), t);
    }

    update_gwactivity_idle_time(gw, 75);
    update_gwactivity_remote_time(gw, 3600);
    update_serveractivity_idle_times(sa, 5, 9);
    update_scplog_bytes(scp, 6000000000UL);
    end_sshlog(ssh);
    EXPECT_EQ(row_of("SELECT `idle_time`, `remote_time` FROM `__PREFIX__gwactivity_logs` WHERE `id`=" +
                     std::to_string(gw)),
              (std::vector<std::string>{"75", "3600"}));
    EXPECT_EQ(row_of("SELECT `input_idle_time`, `output_idle_time` FROM `__PREFIX__serveractivity_logs` WHERE `id`=" +
                     std::to_string(sa)),
              (std::vector<std::string>{"5", "9"}));
    EXPECT_EQ(value_of("SELECT `bytes` FROM `__PREFIX__scplogs` WHERE `id`=" + std::to_string(scp)), "6000000000");
    EXPECT_EQ(value_of("SELECT `status` FROM `__PREFIX__sshlogs` WHERE `id`=" + std::to_string(ssh)), "end");
    EXPECT_EQ(row_of("SELECT `user_id`, `status`, `idle_time` FROM `__PREFIX__gwactivity_logs` WHERE `id`=" +
                     std::to_string(other_gw)),
              (std::vector<std::string>{"0", "FAILED", "0"}));
}

TEST_F(Activity, UpdatesOfRowZeroMakeNoConnection)
{
    rig::temp_dir tmp;
    userrows::use_dead_database(tmp);  // a connect attempt would end the process
    const std::vector<std::pair<const char *, std::function<void()>>> updates = {
        {"gwactivity status", [] { update_gwactivity_status(0, 1, "x"); }},
        {"gwactivity idle", [] { update_gwactivity_idle_time(0, 1); }},
        {"gwactivity remote", [] { update_gwactivity_remote_time(0, 1); }},
        {"serveractivity status", [] { update_serveractivity_status(0, "x"); }},
        {"serveractivity idle", [] { update_serveractivity_idle_times(0, 1, 2); }},
        {"sshlog end", [] { end_sshlog(0); }},
        {"scplog status", [] { update_scplog_status(0, "x"); }},
        {"scplog bytes", [] { update_scplog_bytes(0, 1); }},
    };
    for (auto &[what, call] : updates) {
        SCOPED_TRACE(what);
        stderr_capture err;
        call();
        EXPECT_EQ(err.text(), "");
    }
}

TEST_F(Activity, FailedActivityWritesAreOnlyReported)
{
    for (const char *table : {"gwactivity_logs", "serveractivity_logs", "sshlogs", "scplogs", "authlogs"})
        db.exec(db.p(std::string("DROP TABLE `__PREFIX__") + table + "`"));

    const std::vector<std::tuple<const char *, std::function<row_id()>, const char *>> writes = {
        {"gwactivity", [] { return insert_gwactivity(1, "a", "b", "c", "d"); }, "INSERT INTO `kr_gwactivity_logs`"},
        {"serveractivity", [] { return insert_serveractivity(1, 1, 1, "SHELL"); },
         "INSERT INTO `kr_serveractivity_logs`"},
        {"sshlog", [] { return insert_sshlog(1, 1, 1, "u", "input", "/f", 0, ""); }, "INSERT INTO `kr_sshlogs`"},
        {"scplog", [] { return insert_scplog(1, 1, 1, 2, "s", "d", 0); }, "INSERT INTO `kr_scplogs`"},
        {"gwactivity update", [] { update_gwactivity_status(5, 1, "x"); return row_id{0}; },
         "UPDATE `kr_gwactivity_logs`"},
        {"authlog",
         [] {
             insert_authlog(1, "u", 1, 1, "e", "login", "fail", "r", "m", "c", "s", "n", "ns", 0);
             return row_id{0};
         },
         "INSERT INTO `kr_authlogs`"},
    };
    for (auto &[what, write, stmt_start] : writes) {
        SCOPED_TRACE(what);
        stderr_capture err;
        EXPECT_EQ(write(), 0u);
        std::string log = err.text();
        EXPECT_EQ(log.rfind(std::string("Query failed (") + stmt_start, 0), 0u) << log;
        EXPECT_NE(log.find("): Error 1146: "), std::string::npos) << log;
    }
}

TEST_F(Activity, LastLoginAndLastActivity)
{
    db.exec(db.p("INSERT INTO `__PREFIX__users` (`id`, `username`) VALUES (5, 'u5'), (6, 'u6')"));
    for (const std::string &addr : {std::string("127.0.0.9"), std::string("it's \\ ::1")}) {
        SCOPED_TRACE(addr);
        time_t before = time(nullptr);
        update_last_login(addr.c_str(), 5);
        time_t after = time(nullptr);
        auto r = row_of("SELECT `last_login_from`, `last_login_type`, `last_activity`, "
                        "UNIX_TIMESTAMP(`last_login_at`) = `last_activity` FROM `__PREFIX__users` WHERE `id`=5");
        ASSERT_EQ(r.size(), 4u);
        EXPECT_EQ(r[0], addr);
        EXPECT_EQ(r[1], "s");
        EXPECT_GE(std::stoll(r[2]), before);
        EXPECT_LE(std::stoll(r[2]), after);
        EXPECT_EQ(r[3], "1") << "last_login_at is the same moment in local time";
    }

    db.exec(db.p("UPDATE `__PREFIX__users` SET `last_activity` = 10 WHERE `id` = 6"));
    time_t before = time(nullptr);
    update_last_activity(6);
    time_t after = time(nullptr);
    long long stored = std::stoll(value_of("SELECT `last_activity` FROM `__PREFIX__users` WHERE `id`=6"));
    EXPECT_GE(stored, before);
    EXPECT_LE(stored, after);
    EXPECT_EQ(value_of("SELECT `last_login_at` IS NULL FROM `__PREFIX__users` WHERE `id`=6"), "1");
}

TEST_F(Activity, FailedUserWriteEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    db.exec(db.p("ALTER TABLE `__PREFIX__users` DROP COLUMN `last_activity`"));
    EXPECT_EXIT(update_last_activity(1), ::testing::ExitedWithCode(1), "Query failed \\(UPDATE `kr_users`");
    EXPECT_EXIT(update_last_login("127.0.0.1", 1), ::testing::ExitedWithCode(1), "Query failed \\(UPDATE `kr_users`");
}

// The writes that close a row wait for a database that stalls (stopped,
// or a black hole on the way) for longer than a connect may take, up to
// their own bound, and then give up as every write does; other writes give
// up at the first failed connect.
TEST_F(Activity, ClosingWritesWaitForAStalledDatabase)
{
    db.exec(db.p("INSERT INTO `__PREFIX__sshlogs` (`id`, `status`) VALUES (7, 'begin');"
                 "INSERT INTO `__PREFIX__serveractivity_logs` (`id`, `status`) VALUES (8, 'SUCCESS')"));
    struct closing_case {
        const char *name;
        std::function<void()> write;  // in the child
        unsigned closing_s;
        bool answers_again;  // after the second failed connect
        int status;
        bool waited;
        const char *check;  // a query, and what it reads afterwards
        const char *reads;
    };
    const closing_case cases[] = {
        {"the end of a recording", [] { end_sshlog(7); }, 30, true, 0, true,
         "SELECT `status` FROM `__PREFIX__sshlogs` WHERE `id`=7", "end"},
        {"a session's end and the logout row in a closing scope",
         [] {
             closing_writes closing;
             update_serveractivity_status(8, "SUCCESS: done");
             insert_authlog(1, "u", 1, 1, nullptr, "logout", "success", nullptr, "m", "c", "s", "n", "ns", 1);
         },
         30, true, 0, true,
         "SELECT CONCAT(`status`, ' ', (SELECT COUNT(*) FROM `__PREFIX__authlogs` WHERE `type`='logout')) FROM "
         "`__PREFIX__serveractivity_logs` WHERE `id`=8",
         "SUCCESS: done 1"},
        {"a database that does not come back within the bound", [] { end_sshlog(7); }, 3, false, 1, true,
         "SELECT `status` FROM `__PREFIX__sshlogs` WHERE `id`=7", "begin"},
        {"a status outside a closing scope", [] { update_serveractivity_status(8, "other"); }, 30, true, 1, false,
         "SELECT `status` FROM `__PREFIX__serveractivity_logs` WHERE `id`=8", "SUCCESS"},
    };
    for (const closing_case &c : cases) {
        SCOPED_TRACE(c.name);
        db.exec(db.p("UPDATE `__PREFIX__sshlogs` SET `status`='begin'; UPDATE `__PREFIX__serveractivity_logs` SET "
                     "`status`='SUCCESS'; DELETE FROM `__PREFIX__authlogs`"));
        db.use_tcp();
        rig::stall_proxy proxy(db.port());
        db_config.db_port = proxy.port();
        proxy.stall(true);
        set_test_db_time_limits({1, 2, c.closing_s});
        const std::string failed = "Failed to connect to database: Error: ";
        bounded_run r = run_bounded(
            [&] {
                c.write();
                return 0;
            },
            60,
            [&](const std::string &err) {
                size_t first = err.find(failed);
                if (c.answers_again && first != std::string::npos && err.find(failed, first + 1) != std::string::npos)
                    proxy.stall(false);
            });
        set_test_db_time_limits({0, 0});
        db.use_socket();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.find("Database not answering") != std::string::npos, c.waited) << r.err;
        if (c.status != 0) {
            EXPECT_GE(r.seconds, c.waited ? c.closing_s : 1) << r.err;
        }
        EXPECT_EQ(value_of(c.check), c.reads);
    }
}

// ---- authlogs ------------------------------------------------------------

const char *authlog_columns = "`interface`, `created` IS NOT NULL, `uid`, `username`, `user_id`, `usergroup_id`, "
                              "`email`, `type`, `status`, `expiry`, `reason`, `mode`, `client_addr`, "
                              "`server_addr`, `node`, `nodestate`";

TEST_F(Activity, AuthlogWritesOnlyTheGivenColumns)
{
    struct authlog_case {
        const char *what;
        unsigned uid;
        const char *username;
        int user_id, usergroup_id;
        const char *email, *reason, *client, *server;
        std::vector<std::string> want;
    } cases[] = {
        {"everything given", 1001, "alice", 42, 3, "a@x", "bad code", "10.0.0.1", "10.0.0.2",
         {"KRSH", "1", "1001", "alice", "42", "3", "a@x", "login", "fail", "<NULL>", "bad code", "tfa",
          "10.0.0.1", "10.0.0.2", "node1", "master"}},
        {"unknown user", 1001, "ghost", 0, 0, nullptr, "no user", "10.0.0.1", "10.0.0.2",
         {"KRSH", "1", "1001", "ghost", "<NULL>", "<NULL>", "<NULL>", "login", "fail", "<NULL>", "no user", "tfa",
          "10.0.0.1", "10.0.0.2", "node1", "master"}},
        {"no account, no addresses", 0, nullptr, 0, 0, nullptr, "bad option", nullptr, nullptr,
         {"KRSH", "1", "<NULL>", "<NULL>", "<NULL>", "<NULL>", "<NULL>", "login", "fail", "<NULL>", "bad option",
          "tfa", "<NULL>", "<NULL>", "node1", "master"}},
        {"empty texts are given", 7, "", 1, 0, "", "", "", "",
         {"KRSH", "1", "7", "", "1", "<NULL>", "", "login", "fail", "<NULL>", "", "tfa", "", "", "node1",
          "master"}},
    };
    for (const authlog_case &c : cases) {
        SCOPED_TRACE(c.what);
        db.exec(db.p("DELETE FROM `__PREFIX__authlogs`"));
        insert_authlog(c.uid, c.username, c.user_id, c.usergroup_id, c.email, "login", "fail", c.reason, "tfa",
                       c.client, c.server, "node1", "master", 1);
        EXPECT_EQ(row_of(std::string("SELECT ") + authlog_columns + " FROM `__PREFIX__authlogs`"), c.want);
    }
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM `authlogs`"), "0");
}

TEST_F(Activity, AuthlogValuesAreCutBeforeEscaping)
{
    // ", `reason` = '" and "'" leave 1008 bytes of the 1023 for the value
    const size_t room = 1023 - strlen(", `reason` = ''");
    ASSERT_EQ(room, 1008u);
    struct cut_case {
        const char *what;
        std::string reason, want;
    } cases[] = {
        {"hostile, short", "it's \\ \"q\" %s ü", "it's \\ \"q\" %s ü"},
        {"exactly the room", std::string(room, 'r'), std::string(room, 'r')},
        {"over the room", std::string(2000, 'r'), std::string(room, 'r')},
        // escaping doubles these: the cut must still keep the closing quote
        {"quotes and backslashes", std::string(700, '\'') + std::string(700, '\\'),
         std::string(700, '\'') + std::string(room - 700, '\\')},
        {"backslash at the cut", std::string(room - 1, 'a') + "\\\\\\", std::string(room - 1, 'a') + "\\"},
        // a character that straddles the cut is left out whole
        {"2-byte character across the cut", std::string(room - 1, 'a') + "éé", std::string(room - 1, 'a')},
        {"3-byte character across the cut", std::string(room - 2, 'a') + "€€", std::string(room - 2, 'a')},
        {"4-byte character across the cut", std::string(room - 1, 'a') + "😀", std::string(room - 1, 'a')},
        {"character ending at the cut", std::string(room - 2, 'a') + "éx", std::string(room - 2, 'a') + "é"},
    };
    for (const cut_case &c : cases) {
        SCOPED_TRACE(c.what);
        db.exec(db.p("DELETE FROM `__PREFIX__authlogs`"));
        stderr_capture err;
        insert_authlog(1, "u", 1, 1, "e@x", "login", "fail", c.reason.c_str(), "m", "c", "s", "n", "ns", 1);
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(value_of("SELECT `reason` FROM `__PREFIX__authlogs`"), c.want);
        EXPECT_EQ(value_of("SELECT `mode` FROM `__PREFIX__authlogs`"), "m") << "the pieces after it are intact";
    }
}

TEST_F(Activity, AuthlogExpiryOfSuccessfulLogins)
{
    struct expiry_case {
        const char *type, *status;
        int timeout;
        bool want_expiry;
    } cases[] = {
        {"login", "success", 3600, true},
        {"login", "success", 0, false},
        {"login", "success", -5, false},
        {"logout", "success", 3600, false},
        {"login", "fail", 3600, false},
        {"login", "Success", 3600, false},
        {"login", "succ", 3600, false},
        {"login", "successful", 3600, true},    // the first five characters count
        {"login_saml", "success", 600, true},  // so does the type's beginning
        {"log", "success", 3600, false},
    };
    for (const expiry_case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + "/" + c.status + "/" + std::to_string(c.timeout));
        db.exec(db.p("DELETE FROM `__PREFIX__authlogs`"));
        site_settings.shell_activity_timeout = c.timeout;
        insert_authlog(1, "u", 1, 1, nullptr, c.type, c.status, nullptr, "m", "c", "s", "n", "ns", 1);
        std::string expiry = value_of("SELECT `expiry` FROM `__PREFIX__authlogs`");
        if (!c.want_expiry) {
            EXPECT_EQ(expiry, "<NULL>");
            continue;
        }
        ASSERT_NE(expiry, "<NULL>");
        // stored as local time: now plus the time-out, give or take the
        // seconds between the two clocks being read
        long long gap = std::stoll(
            value_of("SELECT TIMESTAMPDIFF(SECOND, `created`, `expiry`) FROM `__PREFIX__authlogs`"));
        EXPECT_NEAR(gap, c.timeout, 60);
    }
    site_settings.shell_activity_timeout = 0;
}

// ---- the other node --------------------------------------------------------

class ActivityTwoNodes : public Activity {
protected:
    void SetUp() override
    {
        Activity::SetUp();
        for (const std::string &sql : {db.p("INSERT INTO `__PREFIX__users` (`id`, `username`) VALUES (5, 'u5')")}) {
            db.exec(sql);
            peer.exec(sql);
        }
    }
    void set_node(char connected)
    {
        db.exec(db.p("DELETE FROM `__PREFIX__settings`; INSERT INTO `__PREFIX__settings` (`name`, `value`) VALUES "
                     "('remote_ip', '127.0.0.2'), ('remote_dbhost', '127.0.0.1'), ('remote_dbport', '" +
                     std::to_string(rig::get_int("MYSQL2_PORT")) + "'), ('connected', '" +
                     std::string(1, connected) + "'), ('local_changes', 'N')"));
    }
    // One of each write: the users and authlogs writes are replicated
    // (unless asked not to), the activity rows never.
    void write_one_of_each()
    {
        db.exec(db.p("UPDATE `__PREFIX__users` SET `last_activity` = 1 WHERE `id` = 5"));
        insert_gwactivity(1001, "c", "1", "s", "2");
        update_last_activity(5);
        insert_authlog(1001, "u5", 5, 1, nullptr, "login", "fail", "replicated it's", "m", "c", "s", "n", "ns", 0);
        insert_authlog(1001, "u5", 5, 1, nullptr, "logout", "timeout", "local only", "m", "c", "s", "n", "ns", 1);
    }

    dbtest::peer_database peer{db};
};

TEST_F(ActivityTwoNodes, ConnectedNodeGetsTheReplicatedWrites)
{
    set_node('Y');
    stderr_capture err;
    write_one_of_each();
    EXPECT_EQ(err.text(), "");

    EXPECT_EQ(peer.value(db.p("SELECT `last_activity` > 1 FROM `__PREFIX__users` WHERE `id` = 5")), "1");
    EXPECT_EQ(peer.value(db.p("SELECT GROUP_CONCAT(`reason`) FROM `__PREFIX__authlogs`")), "replicated it's");
    EXPECT_EQ(peer.value(db.p("SELECT COUNT(*) FROM `__PREFIX__gwactivity_logs`")), "0");
    EXPECT_EQ(value_of("SELECT COUNT(*) FROM `__PREFIX__qlogs`"), "0");
    EXPECT_EQ(value_of("SELECT `value` FROM `__PREFIX__settings` WHERE `name`='local_changes'"), "N");
    // both authlogs rows are here
    EXPECT_EQ(value_of("SELECT COUNT(*) FROM `__PREFIX__authlogs`"), "2");
}

TEST_F(ActivityTwoNodes, DisconnectedNodeGetsTheWritesQueued)
{
    set_node('N');
    write_one_of_each();

    EXPECT_EQ(peer.value(db.p("SELECT `last_activity` FROM `__PREFIX__users` WHERE `id` = 5")), "NULL");
    EXPECT_EQ(peer.value(db.p("SELECT COUNT(*) FROM `__PREFIX__authlogs`")), "0");
    std::vector<std::string> queued;
    {
        db_conn conn;
        ASSERT_EQ(db_connect(conn, true), 0);
        db_result res = db_select(conn, db.p("SELECT `qstring` FROM `__PREFIX__qlogs` ORDER BY `id`"));
        while (db_row row = res.fetch())
            queued.emplace_back(row.view(0));
    }
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].rfind("UPDATE `kr_users` SET last_activity='", 0), 0u) << queued[0];
    EXPECT_EQ(queued[1].rfind("INSERT INTO `kr_authlogs` SET `interface` = 'KRSH', `created` = NOW(), `uid` = 1001", 0),
              0u)
        << queued[1];
    EXPECT_NE(queued[1].find("`reason` = 'replicated it\\'s'"), std::string::npos) << queued[1];
    EXPECT_EQ(value_of("SELECT `value` FROM `__PREFIX__settings` WHERE `name`='local_changes'"), "Y");

    // the queued statement replays on the other node as it ran here
    peer.exec(queued[1]);
    EXPECT_EQ(peer.value(db.p("SELECT `reason` FROM `__PREFIX__authlogs`")), "replicated it's");
}

}  // namespace
