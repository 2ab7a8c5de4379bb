/*
 * Forwards a write that succeeded locally to the other node of a two-node installation.
 * replicate_statement reads the node settings from the settings table. It then either runs the
 * statement on the other node's database, or writes it into the local queue table and sets the
 * local_changes setting to 'Y'. It runs a statement directly only while connected is 'Y' and
 * local_changes is not, so a new statement never reaches the other node ahead of queued ones. The
 * settings record carries the decrypted node_eskp, so replicate_statement wipes it on every
 * return.
 */
#include "db/replication.h"

#include "common/i18n.h"
#include "common/term.h"
#include "common/text.h"
#include "config/secrets.h"
#include "db/db.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Wipes the record on every way out: it holds the decrypted cluster secret.
struct node_settings_wiper {
    node_settings &ns;
    // Runs at scope end, so each early return in replicate_statement wipes the record too.
    ~node_settings_wiper() { OPENSSL_cleanse(&ns, sizeof ns); }
};

// load_node_settings calls this before reading any row, so a setting with no row, or with a NULL
// value, keeps these values.
void set_node_defaults(node_settings &ns)
{
    memset(&ns, 0, sizeof ns);
    ns.timeout = 30;
    ns.node_ssh_port = 22;
    ns.remote_dbport = 3306;
    ns.local_changes = 'N';
    ns.connected = 'N';
    set_field(ns.node_su, "root");
}

// If decryption fails, node_eskp keeps its earlier text, which is empty after set_node_defaults,
// and only the error code is printed. The stored value is cut to 4095 characters before
// decryption.
void take_node_eskp(node_settings &ns, const char *value)
{
    char work[4096];
    char plain[sizeof ns.node_eskp];
    safe_strncpy(work, value, sizeof work);
    if (rsa_decrypt_field(work, plain, sizeof plain) < 0)
        fputs("ERROR 7210\n", stderr);
    else
        safe_strncpy(ns.node_eskp, plain, sizeof ns.node_eskp);
    // plain held the decrypted secret, so both buffers are wiped before the frame is left.
    OPENSSL_cleanse(plain, sizeof plain);
    OPENSSL_cleanse(work, sizeof work);
}

// Puts the statement into the local queue for the other node. Going on
// with a change that is neither on the other node nor queued would let the
// nodes drift apart silently, so every failure here ends the process.
void queue_statement(const char *stmt, char local_changes)
{
    db_conn conn;
    db_connect(conn, false);
    std::string insert = db_stmt(conn, "INSERT INTO `%Pqlogs` (`qstring`) VALUES ('%s')", {stmt},
                                 DB_STMT_QUEUE_SIZE);
    if (db_query(conn, insert) != 0)
        fatal_exit(1, nullptr);
    // Only the first statement queued while the flag is clear needs to set it; later ones skip
    // this update.
    if (local_changes != 'Y') {
        std::string update =
            db_stmt(conn, "UPDATE `%Psettings` SET `value`='Y' WHERE `name`='local_changes'", {});
        if (db_query(conn, update) != 0)
            fatal_exit(1, nullptr);
    }
}

// On failure, prints the statement with the server error and returns.
void run_on_other_node(db_conn &conn, const char *stmt)
{
    size_t len = strlen(stmt);
    if (mysql_real_query(conn.get(), stmt, static_cast<unsigned long>(len)) != 0) {
        fprintf(stderr, _("Remote query failed (%s): Error %d: %s\n"), stmt, mysql_errno(conn.get()),
                mysql_error(conn.get()));
        return;
    }
    // a statement with a result set must be read off before the close
    db_result res(mysql_store_result(conn.get()));
}

// name_tmpl carries one %s, which is filled with fp; a null fp writes an empty value. Returns 0,
// or -1 when the connection or the update fails.
int set_fingerprint(const char *name_tmpl, const char *fp)
{
    db_conn conn;
    if (db_connect(conn, true) != 0)
        return -1;
    std::string stmt = db_stmt(conn, name_tmpl, {fp ? fp : ""});
    return db_query(conn, stmt) == 0 ? 0 : -1;
}

}  // namespace

// Returns -1, with ns still at its defaults, when the connection or the select fails; otherwise
// returns 0. Names not matched below are ignored. For example, a row ('timeout','60') sets timeout
// to 60, while no such row keeps 30.
int load_node_settings(node_settings &ns)
{
    set_node_defaults(ns);

    db_conn conn;
    if (db_connect(conn, true) != 0)
        return -1;
    std::string stmt = db_stmt(
        conn,
        "SELECT `name`, `value` FROM `%Psettings` AS `settings` WHERE `name`='node_su' OR "
        "`name`='timeout' OR `name`='node_ssh_port' OR `name`='local_changes' OR "
        "`name`='connected' OR `name`='node_eskp' OR `name`='remote_ip' OR "
        "`name`='remote_dbhost' OR `name`='remote_dbport' OR `name`='remote_fp' OR "
        "`name`='local_fp'",
        {});
    db_result res = db_select(conn, stmt);
    if (!res)
        return -1;

    while (db_row row = res.fetch()) {
        if (row.is_null(1))
            continue;
        std::string_view name = row.view(0);
        std::string_view value = row.view(1);
        if (name == "timeout")
            ns.timeout = row.num(1);
        else if (name == "node_ssh_port")
            ns.node_ssh_port = row.num(1);
        else if (name == "remote_dbport")
            ns.remote_dbport = row.num(1);
        else if (name == "local_changes")
            ns.local_changes = row.flag(1);
        else if (name == "connected")
            ns.connected = row.flag(1);
        else if (name == "node_su")
            set_field(ns.node_su, value);
        else if (name == "remote_ip")
            set_field(ns.remote_ip, value);
        else if (name == "remote_dbhost")
            set_field(ns.remote_dbhost, value);
        else if (name == "remote_fp")
            set_field(ns.remote_fp, value);
        else if (name == "local_fp")
            set_field(ns.local_fp, value);
        else if (name == "node_eskp" && !value.empty())
            take_node_eskp(ns, row.str(1));
    }
    return 0;
}

void replicate_statement(const char *stmt)
{
    if (!stmt)
        return;
    node_settings ns;
    node_settings_wiper wipe{ns};

    // Settings that cannot be read say nothing about the other node:
    // queue the statement rather than lose it.
    if (load_node_settings(ns) != 0) {
        // load_node_settings set the defaults first, so local_changes is 'N' here and
        // queue_statement also writes the flag row.
        queue_statement(stmt, ns.local_changes);
        return;
    }
    // With no remote_ip, the statement is neither run elsewhere nor queued.
    if (ns.remote_ip[0] == '\0')
        return;

    if (ns.connected == 'Y' && ns.local_changes != 'Y') {
        db_conn remote;
        // A failed connection falls through to the queue below.
        if (db_connect_other_node(remote, ns.remote_dbhost, ns.remote_dbport) == 0) {
            run_on_other_node(remote, stmt);
            return;
        }
    }
    queue_statement(stmt, ns.local_changes);
}

int set_local_fingerprint(const char *fp)
{
    return set_fingerprint("UPDATE `%Psettings` SET `value`='%s' WHERE `name`='local_fp'", fp);
}

int set_remote_fingerprint(const char *fp)
{
    return set_fingerprint("UPDATE `%Psettings` SET `value`='%s' WHERE `name`='remote_fp'", fp);
}
