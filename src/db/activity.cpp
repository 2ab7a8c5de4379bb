/*
 * Writes the gateway's activity and audit rows: sessions, server sessions, recordings, copies,
 * users' login times, authlogs and blogs. Activity inserts and updates go through activity_write,
 * which connects afresh for each write, builds the statement with db_stmt and returns the new id
 * or 0. An update skips row 0, which is what a failed insert returns. Closing updates open a
 * closing_writes scope, so that a lost connection is tried again within db_closing_wait_ms.
 * insert_authlog builds its row piece by piece and passes the finished text to replicate_statement
 * once the local write has succeeded.
 */
#include "db/activity.h"

#include "common/clock.h"
#include "common/i18n.h"
#include "common/term.h"
#include "db/db.h"
#include "db/replication.h"
#include "db/settings.h"
#include "db/user.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

using u64 = unsigned long long;

// One write to an activity table: a failure is reported by the database
// layer and otherwise ignored. Returns the new row's id for an insert.
// An update that closes a row (closing_writes) whose connection was lost
// on the way is made again on a new one, within the closing writes' wait:
// it sets the same values however often it runs. An insert is not: it
// may have been made before its answer was lost.
row_id activity_write(const char *tmpl, std::initializer_list<db_arg> args, bool insert)
{
    // Taken once before the loop, so the wait bound covers every attempt, its connect time
    // included.
    const long long start = clock_ms();
    for (;;) {
        // A fresh connection on each pass, because the previous one was lost. A hard connect ends
        // the process on failure, or waits first inside a closing_writes scope.
        db_conn conn;
        db_connect(conn, false);
        std::string stmt = db_stmt(conn, tmpl, args);
        if (db_query(conn, stmt) == 0)
            return insert ? db_insert_id(conn) : 0;
        // Tries again only for an update inside closing_writes whose connection was lost, while
        // time is left. With closing_s 30 the bound is 30000 ms: a loss at 29 s tries again, and
        // one at 30 s gives up with 0.
        if (insert || !in_closing_writes() || !db_connection_lost(mysql_errno(conn.get())) ||
            clock_ms() - start >= db_closing_wait_ms())
            return 0;
    }
}

// "%Y-%m-%d %H:%M:%S" in local time, or "" when t cannot be converted.
std::string local_time_text(time_t t)
{
    // localtime_r need not read TZ itself, so tzset makes it use the current zone.
    tzset();
    struct tm tm;
    char buf[32];
    if (!localtime_r(&t, &tm) || strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        return std::string();
    return buf;
}

// Cuts text to at most max bytes without splitting a UTF-8 character, so
// the database never receives a broken sequence (which a utf8mb4 column
// refuses, losing the whole row).
std::string_view cut_text(std::string_view text, size_t max)
{
    if (text.size() <= max)
        return text;
    size_t n = max;
    // Steps back at most three continuation bytes to the character's lead byte. Example: max 10,
    // with a three-byte character in bytes 9 to 11. Byte 10 is a continuation, so n goes to 9, the
    // lead byte. Nine bytes are kept and the character is left out whole.
    for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++back)
        --n;
    // Still on a continuation byte after three steps means there is no lead byte within reach.
    if ((static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        n = max;  // not UTF-8 at all: plain byte cut
    return text.substr(0, n);
}

// Appends ", `column` = '<value>'": the raw value is cut first so that the
// piece fits its width, and only then escaped, so the quotes always close.
void append_text_piece(std::string &stmt, db_conn &conn, const char *tmpl, const char *value)
{
    if (value == nullptr)
        return;
    // Example: ", `email` = '%s'" is 16 bytes, so the frame is 14 and the value is cut to 1024 - 1
    // - 14 = 1009 bytes.
    size_t frame = strlen(tmpl) - 2;  // the template without its "%s"
    // Escaping afterwards may lengthen the value, but it never cuts through a quote or a backslash
    // pair.
    stmt += db_stmt(conn, tmpl, {cut_text(value, AUTHLOG_PIECE_WIDTH - 1 - frame)});
}

}  // namespace

row_id insert_gwactivity(unsigned uid, const char *client_ip, const char *client_port, const char *server_ip,
                         const char *server_port)
{
    // The row starts with the translated FAILED status, so a session that never reports back stays
    // failed. update_gwactivity_status sets the outcome later.
    return activity_write("INSERT INTO `%Pgwactivity_logs` (`uid`, `remote_ip`, `remote_port`, `local_ip`, "
                          "`local_port`, `status`, `login_time`) VALUES ('%u', '%s', '%s', '%s', '%s', '%s', NOW())",
                          {u64{uid}, client_ip, client_port, server_ip, server_port, _("FAILED")}, true);
}

void update_gwactivity_status(row_id id, int user_id, const char *status)
{
    // Row 0 comes from a failed insert: nothing to update and no connection made.
    if (id == 0)
        return;
    activity_write("UPDATE `%Pgwactivity_logs` SET `user_id`='%d', `status`='%s' WHERE `id`='%llu'",
                   {user_id, status, id}, false);
}

void update_gwactivity_idle_time(row_id id, int seconds)
{
    if (id == 0)
        return;
    activity_write("UPDATE `%Pgwactivity_logs` SET `idle_time`='%d' WHERE `id`='%llu'", {seconds, id}, false);
}

void update_gwactivity_remote_time(row_id id, int seconds)
{
    if (id == 0)
        return;
    activity_write("UPDATE `%Pgwactivity_logs` SET `remote_time`='%d' WHERE `id`='%llu'", {seconds, id}, false);
}

row_id insert_serveractivity(row_id gwactivity_id, int user_id, int server_id, const char *type)
{
    return activity_write("INSERT INTO `%Pserveractivity_logs` (`user_id`, `server_id`, `gwactivity_id`, `type`, "
                          "`status`, `login_time`) VALUES ('%d', '%d', '%llu', '%s', 'FAILED', NOW())",
                          {user_id, server_id, gwactivity_id, type}, true);
}

void update_serveractivity_status(row_id id, const char *status)
{
    if (id == 0)
        return;
    activity_write("UPDATE `%Pserveractivity_logs` SET `status`='%s' WHERE `id`='%llu'", {status, id}, false);
}

namespace {
// Shared by the hard and soft idle-time updates, so both write the same columns.
constexpr const char *idle_times_update =
    "UPDATE `%Pserveractivity_logs` SET `input_idle_time`='%d', `output_idle_time`='%d' WHERE `id`='%llu'";
}

void update_serveractivity_idle_times(row_id id, int input_idle, int output_idle)
{
    if (id == 0)
        return;
    activity_write(idle_times_update, {input_idle, output_idle, id}, false);
}

void update_serveractivity_idle_times_soft(row_id id, int input_idle, int output_idle)
{
    if (id == 0)
        return;
    // A soft connect returns -1 instead of ending the process. A failed query is only reported,
    // and nothing is tried again.
    db_conn conn;
    if (db_connect(conn, true) != 0)
        return;
    db_query(conn, db_stmt(conn, idle_times_update, {input_idle, output_idle, id}));
}

row_id insert_sshlog(row_id serveractivity_id, int user_id, int server_id, const char *ssh_user, const char *type,
                     const char *file, int encryption, const char *run_id)
{
    return activity_write("INSERT INTO `%Psshlogs` (`user_id`, `server_id`, `serveractivity_id`, `ssh_user`, `type`, "
                          "`status`, `file`, `encryption`, `mexecid`, `created`) VALUES ('%d', '%d', '%llu', '%s', "
                          "'%s', 'begin', '%s', '%d', '%s', NOW())",
                          {user_id, server_id, serveractivity_id, ssh_user, type, file, encryption, run_id}, true);
}

void end_sshlog(row_id id)
{
    // row 0 does not exist: nothing to end, and no reason to connect
    if (id == 0)
        return;
    // This scope makes db_connect wait for the database and lets activity_write retry a lost
    // connection for this update.
    closing_writes closing;
    activity_write("UPDATE `%Psshlogs` SET `status` = 'end' WHERE id='%llu'", {id}, false);
}

row_id insert_scplog(row_id gwactivity_id, int user_id, int src_server_id, int dst_server_id, const char *src_path,
                     const char *dst_path, unsigned long bytes)
{
    return activity_write("INSERT INTO `%Pscplogs` (`user_id`, `src_server_id`, `dst_server_id`, `gwactivity_id`, "
                          "`src_file_path`, `dst_file_path`, `bytes`, `status`, `start_time`) VALUES ('%d', '%d', "
                          "'%d', '%llu', '%s', '%s', '%lu', 'Started', NOW())",
                          {user_id, src_server_id, dst_server_id, gwactivity_id, src_path, dst_path, bytes}, true);
}

void update_scplog_status(row_id id, const char *status)
{
    if (id == 0)
        return;
    closing_writes closing;
    activity_write("UPDATE `%Pscplogs` SET `status`='%s' WHERE `id`='%llu'", {status, id}, false);
}

void update_scplog_bytes(row_id id, unsigned long bytes)
{
    if (id == 0)
        return;
    closing_writes closing;
    activity_write("UPDATE `%Pscplogs` SET `bytes`='%lu' WHERE `id`='%llu'", {bytes, id}, false);
}

void update_last_login(const char *client_addr, int user_id)
{
    // The same moment is stored twice: last_login_at as local time text, and last_activity as
    // epoch seconds. If the time cannot be converted, the text is "".
    time_t now = time(nullptr);
    std::string at = local_time_text(now);
    user_write("UPDATE `%Pusers` SET `last_login_at`='%s', `last_login_from`='%s', last_login_type='s', "
               "last_activity='%lu' WHERE `id`='%d'",
               {at, client_addr, static_cast<u64>(now), user_id});
}

void update_last_activity(int user_id)
{
    user_write("UPDATE `%Pusers` SET last_activity='%lu' WHERE `id`='%d'",
               {static_cast<u64>(time(nullptr)), user_id});
}

void insert_authlog(unsigned uid, const char *username, int user_id, int usergroup_id, const char *email,
                    const char *type, const char *status, const char *reason, const char *mode,
                    const char *client_addr, const char *server_addr, const char *node, const char *nodestate,
                    int no_replication)
{
    // Declared outside the block, so the finished text outlives the local connection and can be
    // replicated after it closes.
    std::string stmt;
    {
        db_conn conn;
        db_connect(conn, false);
        stmt = db_stmt(conn, "INSERT INTO `%Pauthlogs` SET `interface` = 'KRSH', `created` = NOW()", {});
        // A zero number leaves its column out, as does a null text in append_text_piece.
        if (uid != 0)
            stmt += db_stmt(conn, ", `uid` = %u", {u64{uid}});
        append_text_piece(stmt, conn, ", `username` = '%s'", username);
        if (user_id != 0)
            stmt += db_stmt(conn, ", `user_id` = %d", {user_id});
        if (usergroup_id != 0)
            stmt += db_stmt(conn, ", `usergroup_id` = %d", {usergroup_id});
        append_text_piece(stmt, conn, ", `email` = '%s'", email);
        append_text_piece(stmt, conn, ", `type` = '%s'", type);
        append_text_piece(stmt, conn, ", `status` = '%s'", status);
        // Only the first five bytes are compared. Any status starting "succe" with a type starting
        // "login" gets an expiry.
        if (status && type && strncmp(status, "success", 5) == 0 && strncmp(type, "login", 5) == 0) {
            // the watchdog may be reloading the settings meanwhile
            int timeout = settings_copy().shell_activity_timeout;
            if (timeout > 0) {
                // The expiry is the login time plus the timeout. A timeout of 900 puts it 15
                // minutes ahead, in local time.
                time_t t = time(nullptr) + timeout;
                struct tm tm;
                char expiry[32];
                tzset();
                if (!localtime_r(&t, &tm))
                    perror("localtime");
                else if (strftime(expiry, sizeof expiry, "%Y-%m-%d %H:%M:%S", &tm) == 0)
                    fputs("strftime returned 0", stderr);
                else
                    stmt += db_stmt(conn, ", `expiry` = '%s'", {expiry});
            }
        }
        append_text_piece(stmt, conn, ", `reason` = '%s'", reason);
        append_text_piece(stmt, conn, ", `mode` = '%s'", mode);
        append_text_piece(stmt, conn, ", `client_addr` = '%s'", client_addr);
        append_text_piece(stmt, conn, ", `server_addr` = '%s'", server_addr);
        append_text_piece(stmt, conn, ", `node` = '%s'", node);
        append_text_piece(stmt, conn, ", `nodestate` = '%s'", nodestate);
        // A failed local write returns before replication, so the other node never gets a row that
        // this node lacks.
        if (db_query(conn, stmt) != 0)
            return;
    }
    // The other node receives the statement already escaped on this node's connection.
    if (no_replication != 1)
        replicate_statement(stmt.c_str());
}

int insert_blog(const char *object, const char *action, const char *param)
{
    // A soft connect: a connect or query failure returns -1 instead of ending the process. Blog
    // rows are not replicated.
    db_conn conn;
    if (db_connect(conn, true) != 0)
        return -1;
    std::string stmt = db_stmt(conn, "INSERT INTO `%Pblogs` (`object`, `action`, `param`) VALUES ('%s','%s','%s')",
                               {object, action, param});
    return db_query(conn, stmt) == 0 ? 0 : -1;
}
