/*
 * Loads the gateway user into current_user and reads or writes single columns of a user's row.
 * load_user resets the record to a restrictive default, fills it from exactly one users row, and
 * then reads force_tfa from the user's group. Writes run through user_write or change_priv, which
 * open their own connection and then pass the statement text to replicate_statement.
 * count_tfa_failure raises and uncount_tfa_failure lowers the priv column in one statement each,
 * reading the new value back through LAST_INSERT_ID.
 */
#include "db/user.h"

#include "common/i18n.h"
#include "common/text.h"
#include "db/db.h"
#include "db/loader_support.h"
#include "db/replication.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>

user_record current_user;

namespace {

// Columns of the users statement, in its order.
enum user_column : unsigned {
    // The enumerators index the row, so they must follow the SELECT's column order; a new column
    // goes into both at the same position.
    c_id,
    c_usergroup_id,
    c_priv,
    c_status,
    c_ip_enable,
    c_esc,
    c_jail,
    c_expire_ts,
    c_commandgroup_id,
    c_command_guard_type,
    c_eak,
    c_egs,
    c_eyk,
    c_gac_last,
    c_gac_ts,
    c_last_activity,
    c_last_tfa,
    c_lpwc_ts,
    c_created_ts,
    c_eyk2,
    c_saml_auth,
    c_last_login_from,
    c_set_duo,
    c_email,
    c_ews,
    c_user_pass_through,
    c_ssh_private_key,
    c_ssh_passphrase,
    c_epw,
    c_ldap_id,
    c_ssh_user_id,
    c_change_pw,
};

// Times are parsed like the numbers (leading digits, none read 0), but
// kept in 64 bits so that dates past 2038 survive.
time_t row_time(const db_row &row, unsigned col)
{
    // strtoll reads leading digits, so "42abc" gives 42 and an empty text gives 0.
    return static_cast<time_t>(std::strtoll(row.str(col), nullptr, 10));
}

// The "no such user" record: confined, address-checked, allow-listed.
void reset_user(user_record &u)
{
    // The whole record is wiped first so nothing from an earlier load survives; the fields set
    // next are the restrictive defaults that are not zero.
    OPENSSL_cleanse(&u, sizeof u);
    u.jail = 1;
    u.ip_enable = 'Y';
    u.command_guard_type = 'A';
    u.user_pass_through = 'S';
    u.force_tfa = 'N';
}

// A secret that is NULL, empty or does not decrypt leaves the field empty
// (the decryption has already logged its numbered error).
template <size_t N>
void take_secret(char (&field)[N], const db_row &row, unsigned col)
{
    const char *text = row.str(col);
    if (text[0] == '\0')
        return;
    loader::decrypt_replacing(field, text);
}

void fill_user(user_record &u, const db_row &row)
{
    u.id = row.num(c_id);
    u.usergroup_id = row.num(c_usergroup_id);
    u.priv = row.num(c_priv);
    u.status = row.num(c_status);
    u.ip_enable = row.flag(c_ip_enable);
    // A NULL code is logged, esc stays empty from the reset, and the load goes on.
    if (row.is_null(c_esc))
        fprintf(stderr, "%s\n", _("ERROR: User has not set a security code"));
    else
        set_field(u.esc, row.view(c_esc));
    // Only '0' frees the user; any other value confines.
    u.jail = row.flag(c_jail) == '0' ? 0 : 1;
    u.expire_ts = row_time(row, c_expire_ts);
    u.commandgroup_id = row.num(c_commandgroup_id);
    u.command_guard_type = row.flag(c_command_guard_type);
    set_field(u.eak, row.view(c_eak));
    set_field(u.egs, row.view(c_egs));
    set_field(u.eyk, row.view(c_eyk));
    set_field(u.gac_last, row.view(c_gac_last));
    u.gac_ts = row_time(row, c_gac_ts);
    u.last_activity = row_time(row, c_last_activity);
    u.last_tfa = row.num(c_last_tfa);
    u.lpwc_ts = row_time(row, c_lpwc_ts);
    // A zero lpwc_ts falls back to the created time; when that is NULL, it stays 0.
    if (u.lpwc_ts == 0 && !row.is_null(c_created_ts))
        u.lpwc_ts = row_time(row, c_created_ts);
    set_field(u.eyk2, row.view(c_eyk2));
    set_field(u.saml_auth, row.view(c_saml_auth));
    set_field(u.last_login_from, row.view(c_last_login_from));
    u.set_duo = row.num(c_set_duo);
    set_field(u.email, row.view(c_email));
    set_field(u.ews, row.view(c_ews));
    // NULL becomes 'S', which map_ssh_user resolves through the site setting.
    u.user_pass_through = row.is_null(c_user_pass_through) ? 'S' : row.flag(c_user_pass_through);
    take_secret(u.ssh_private_key, row, c_ssh_private_key);
    take_secret(u.ssh_passphrase, row, c_ssh_passphrase);
    take_secret(u.epw, row, c_epw);
    u.ldap_id = row.num(c_ldap_id);
    u.ssh_user_id = row.num(c_ssh_user_id);
    u.change_pw = row.flag(c_change_pw) == '1' ? 1 : 0;
}

}  // namespace

void load_user(const char *username)
{
    // The reset comes first, so a name that is missing or matches several rows leaves the
    // restrictive record with id 0 and force_tfa 'N'.
    reset_user(current_user);

    db_conn conn;
    db_connect(conn, false);
    std::string stmt = db_stmt(
        conn,
        "SELECT `id`, `usergroup_id`, `priv`, `status`, `ip_enable`, `esc`, `jail`, "
        "UNIX_TIMESTAMP(`expiry`) AS `expire_ts`, `commandgroup_id`, `command_guard_type`, `eak`, "
        "`egs`, `eyk`, `gac_last`, `gac_ts`, `last_activity`, `last_tfa`, `lpwc_ts`, "
        "UNIX_TIMESTAMP(`created`) AS `created_ts`, `eyk2`, `saml_auth`, `last_login_from`, "
        "`set_duo`, `email`, `ews`, `user_pass_through`, `ssh_private_key`, `ssh_passphrase`, "
        "`epw`, `ldap_id`, `ssh_user_id`, `change_pw` FROM `%Pusers` WHERE `username`='%s'",
        {username ? username : ""});
    {
        db_result res = loader::store_or_exit(conn, stmt);
        if (res.num_rows() != 1)
            return;
        fill_user(current_user, res.fetch());
    }

    stmt = db_stmt(conn, "SELECT `force_tfa` FROM `%Pusergroups` WHERE `id`=%d", {current_user.usergroup_id});
    db_result groups = loader::store_or_exit(conn, stmt);
    db_row group = groups.fetch();
    // When the user's group has no row, force_tfa is 'Y'.
    current_user.force_tfa = group ? group.flag(0) : 'Y';
}

time_t load_web_session_end()
{
    db_conn conn;
    db_connect(conn, false);
    std::string stmt = db_stmt(conn, "SELECT `wse` FROM `%Pusers` WHERE `id`='%d'", {current_user.id});
    db_result res = loader::store_or_exit(conn, stmt);
    // Anything other than exactly one row gives 0.
    if (res.num_rows() != 1)
        return 0;
    return row_time(res.fetch(), 0);
}

void load_user_email(int user_id, char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return;
    // The buffer is emptied first, so every early return leaves an empty string.
    buf[0] = '\0';

    db_conn conn;
    db_connect(conn, false);
    std::string stmt = db_stmt(conn, "SELECT `email` FROM `%Pusers` WHERE `id`='%d'", {user_id});
    db_result res = loader::store_or_exit(conn, stmt);
    if (res.num_rows() != 1)
        return;
    safe_strncpy(buf, res.fetch().str(0), size);
}

int load_user_status(int user_id)
{
    db_conn conn;
    db_connect(conn, false);
    std::string stmt = db_stmt(conn, "SELECT `status` FROM `%Pusers` WHERE `id`='%d'", {user_id});
    // A failed statement ends the process; no row gives -1.
    db_result res = db_select(conn, stmt);
    if (!res)
        fatal_exit(1, nullptr);
    int status = -1;
    if (db_row row = res.fetch())
        status = row.num(0);
    // Reads any remaining rows so the result is consumed before it and the connection are dropped.
    while (res.fetch()) {
    }
    return status;
}

void user_write(const char *tmpl, std::initializer_list<db_arg> args)
{
    std::string stmt;
    {
        // The connection closes before replication; a failed statement ends the process and
        // nothing is replicated.
        db_conn conn;
        db_connect(conn, false);
        stmt = db_stmt(conn, tmpl, args);
        if (db_query(conn, stmt) != 0)
            fatal_exit(1, nullptr);
    }
    replicate_statement(stmt.c_str());
}

namespace {

// Serves set_user_priv and also the statement replicated after a counter change, so the other node
// receives the fixed new value, not the relative change.
constexpr const char *store_priv = "UPDATE `%Pusers` SET `priv`='%d' WHERE `id`='%d'";

// Runs a change of the count that leaves the new value as LAST_INSERT_ID,
// and gives the other node that value. The value, or -1 when no row changed.
int change_priv(int user_id, const char *tmpl, std::initializer_list<db_arg> args)
{
    std::string copy;
    int value = -1;
    {
        db_conn conn;
        db_connect(conn, false);
        std::string stmt = db_stmt(conn, tmpl, args);
        if (db_query(conn, stmt) != 0)
            fatal_exit(1, nullptr);
        // When no row changed, -1 comes back and nothing is replicated.
        if (mysql_affected_rows(conn.get()) != 1)
            return -1;
        // LAST_INSERT_ID(expr) in the UPDATE makes the insert id equal the new priv, so the value
        // is read back on the same connection without a second query that another update could
        // interleave with.
        value = static_cast<int>(db_insert_id(conn));
        copy = db_stmt(conn, store_priv, {value, user_id});
    }
    replicate_statement(copy.c_str());
    return value;
}

}  // namespace

void set_user_priv(int count, int user_id)
{
    user_write(store_priv, {count, user_id});
}

int count_tfa_failure(int user_id, int limit)
{
    // Counts only when status is 1 and priv is at most limit: with limit 3, priv 3 becomes 4 and 4
    // is returned, while priv 4 matches no row and gives -1. A negative priv counts from 0, so -2
    // becomes 1.
    return change_priv(user_id,
                       "UPDATE `%Pusers` SET `priv`=LAST_INSERT_ID(GREATEST(`priv`, 0) + 1) WHERE `id`='%d' AND "
                       "`status`=1 AND `priv`<=%d",
                       {user_id, limit});
}

void uncount_tfa_failure(int user_id)
{
    // Never goes below 0, e.g. 2 becomes 1 and 0 stays 0; the returned value is not used.
    change_priv(user_id, "UPDATE `%Pusers` SET `priv`=LAST_INSERT_ID(GREATEST(`priv` - 1, 0)) WHERE `id`='%d'",
                {user_id});
}
