/*
 * Loads per-user settings into fixed records: the LDAP settings, the user's preferences and the
 * function ACL flags. The LDAP and preference loaders first reset their record to defaults and
 * then overwrite only what the rows supply, so a missing row or column keeps the default. The ACL
 * loader resets nothing and only raises or overrides flags. Row names are matched against tables
 * of pointer-to-member entries, and unknown names are ignored. Each loader opens its own
 * connection, and a failed connect or statement ends the process.
 */
#include "db/preferences.h"

#include "common/term.h"
#include "common/text.h"
#include "config/secrets.h"
#include "config/wiped.h"
#include "db/db.h"
#include "db/loader_support.h"
#include "db/user.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

preferences_record user_preferences;
acl_flags_record acl_flags;

namespace {

// Working sizes of an encrypted LDAP column: the stored text is taken up
// to the size every other loader allows, and the plaintext may span the
// widest field (uris).
constexpr size_t LDAP_WORK_SIZE = 4096;
constexpr size_t LDAP_PLAIN_SIZE = 1024;

// Indexes of the columns in the order both LDAP SELECTs list them; the two must stay in step.
enum ldap_column : unsigned { l_id, l_name, l_timeout, l_starttls, l_uris, l_binddn, l_bindpass, l_basedn, l_filter, l_uidattr };

// A column counts as supplied only when it is neither NULL nor empty; otherwise the caller keeps
// its default.
bool given(const db_row &row, unsigned col)
{
    return !row.is_null(col) && row.str(col)[0] != '\0';
}

// An absent column, or one that fails to decrypt, leaves the field as clear_ldapsettings set it.
// Only the decryption failure prints error_line.
template <size_t N>
void take_encrypted(char (&field)[N], const db_row &row, unsigned col, const char *error_line)
{
    if (!given(row, col))
        return;
    wiped_buffer<char> work(LDAP_WORK_SIZE);
    wiped_buffer<char> plain(LDAP_PLAIN_SIZE);
    std::string_view text = row.view(col);
    // At most 4095 bytes of stored text are copied, so a longer column is cut instead of
    // overrunning the work buffer.
    memcpy(work.data(), text.data(), std::min(text.size(), work.size() - 1));
    if (rsa_decrypt_field(work.data(), plain.data(), plain.size()) < 0) {
        fputs(error_line, stderr);
        return;
    }
    set_field(field, std::string_view(plain.data()));
}

}  // namespace

// OPENSSL_cleanse zeroes the whole record, including any secrets it held, before the two non-zero
// defaults are set.
void clear_ldapsettings(ldap_settings &ldap)
{
    OPENSSL_cleanse(&ldap, sizeof ldap);
    ldap.timeout = 10;
    ldap.starttls = 'N';
}

void load_ldapsettings(ldap_settings &ldap, int ldap_id)
{
    // Cleared first, so that every return below, including the one for no active row, leaves the
    // defaults.
    clear_ldapsettings(ldap);

    db_conn conn;
    db_connect(conn, false);
    std::string stmt;
    // A positive id takes that entry if it is active. Zero or a negative id takes the active entry
    // with the lowest rank.
    if (ldap_id >= 1)
        stmt = db_stmt(conn,
                       "SELECT `id`, `name`, `timeout`, `starttls`, `uris`, `binddn`, `bindpass`, `basedn`, "
                       "`filter`, `uidattr` FROM `%Pldap` AS `ldap` WHERE `id` = '%d' AND `active` = 'Y'",
                       {ldap_id});
    else
        stmt = db_stmt(conn,
                       "SELECT `id`, `name`, `timeout`, `starttls`, `uris`, `binddn`, `bindpass`, `basedn`, "
                       "`filter`, `uidattr` FROM `%Pldap` AS `ldap` WHERE `active` = 'Y' ORDER BY `rank` ASC "
                       "limit 1",
                       {});

    // This loader reports in its own words rather than the common ones.
    if (stmt.empty() || mysql_query(conn.get(), stmt.c_str()) != 0) {
        fprintf(stderr, "load_ldapsettings(): Query failed (%s): Error: %s\n", stmt.c_str(), mysql_error(conn.get()));
        fatal_exit(1, nullptr);
    }
    db_result res(mysql_use_result(conn.get()));
    if (!res) {
        fprintf(stderr, "load_ldapsettings(): Result failed: Error: %s\n", mysql_error(conn.get()));
        fatal_exit(1, nullptr);
    }
    db_row row = res.fetch();
    // Not fatal: the caller keeps the defaults, with id 0.
    if (!row) {
        fputs("load_ldapsettings(): No active LDAP\n", stderr);
        return;
    }

    // Numbers follow atoi rules, so a timeout of "15s" reads 15 and "x" reads 0.
    if (given(row, l_id))
        ldap.id = row.num(l_id);
    if (given(row, l_timeout))
        ldap.timeout = row.num(l_timeout);
    if (given(row, l_starttls))
        ldap.starttls = row.flag(l_starttls);
    if (given(row, l_name))
        set_field(ldap.name, row.view(l_name));
    if (given(row, l_uidattr))
        set_field(ldap.uidattr, row.view(l_uidattr));
    // A secret that fails stays empty while the others still load; each has its own numbered line.
    take_encrypted(ldap.uris, row, l_uris, "ERROR 7310\n");
    take_encrypted(ldap.binddn, row, l_binddn, "ERROR 7320\n");
    take_encrypted(ldap.bindpass, row, l_bindpass, "ERROR 7330\n");
    take_encrypted(ldap.basedn, row, l_basedn, "ERROR 7340\n");
    take_encrypted(ldap.filter, row, l_filter, "ERROR 7350\n");
}

// The record is zeroed first, so lang and any field not set below start out empty.
void preferences_defaults(preferences_record &p)
{
    memset(&p, 0, sizeof p);
    p.mexec_history = 100;
    p.default_group_id = 0;
    p.skip_group_menu = 'N';
    p.default_group_type = 'G';
    p.default_menu_mode = 'N';
    p.key_refresh = '=';
    p.key_group_menu = '_';
    p.key_help = '+';
    p.key_mexec_parallel = '*';
    p.key_mexec_interactive = '/';
    p.key_mcopy = '%';
    p.key_rcopy = '^';
    p.key_menu_mode = ',';
    p.key_prev_menu = '\\';
    p.key_about = '|';
    p.key_exit = '!';
    p.key_authkey = '#';
    p.key_domain = ']';
    p.key_create_tunnel = '[';
    p.show_custom_fields_krsh = 'N';
    set_field(p.terminal_emulation, "vt102");
}

namespace {

struct pref_char {
    const char *name;
    char preferences_record::*field;
};

// Preferences held as a single character, each taking the first character of its value.
constexpr pref_char pref_chars[] = {
    {"skip_group_menu", &preferences_record::skip_group_menu},
    {"default_group_type", &preferences_record::default_group_type},
    {"default_menu_mode", &preferences_record::default_menu_mode},
    {"key_refresh", &preferences_record::key_refresh},
    {"key_group_menu", &preferences_record::key_group_menu},
    {"key_help", &preferences_record::key_help},
    {"key_mexec_parallel", &preferences_record::key_mexec_parallel},
    {"key_mexec_interactive", &preferences_record::key_mexec_interactive},
    {"key_mcopy", &preferences_record::key_mcopy},
    {"key_rcopy", &preferences_record::key_rcopy},
    {"key_menu_mode", &preferences_record::key_menu_mode},
    {"key_prev_menu", &preferences_record::key_prev_menu},
    {"key_about", &preferences_record::key_about},
    {"key_exit", &preferences_record::key_exit},
    {"key_authkey", &preferences_record::key_authkey},
    {"key_domain", &preferences_record::key_domain},
    {"key_create_tunnel", &preferences_record::key_create_tunnel},
    {"show_custom_fields_krsh", &preferences_record::show_custom_fields_krsh},
};

// Non-numeric numbers read 0. The two texts keep their default when the value is empty, but a
// one-character preference with an empty value becomes NUL.
void take_preference(preferences_record &p, std::string_view name, const db_row &row)
{
    if (name == "mexec_history") {
        p.mexec_history = row.num(1);
        return;
    }
    if (name == "default_group_id") {
        p.default_group_id = row.num(1);
        return;
    }
    if (name == "terminal_emulation") {
        if (row.str(1)[0] != '\0')
            set_field(p.terminal_emulation, row.view(1));
        return;
    }
    if (name == "lang") {
        if (row.str(1)[0] != '\0')
            set_field(p.lang, row.view(1));
        return;
    }
    for (const pref_char &c : pref_chars) {
        if (name == c.name) {
            p.*c.field = row.flag(1);
            return;
        }
    }
}

struct acl_name {
    const char *name;
    char acl_flags_record::*flag;
};

constexpr acl_name acl_names[] = {
    {"krsh", &acl_flags_record::krsh},
    {"scp", &acl_flags_record::scp},
    {"sftp", &acl_flags_record::sftp},
    {"mosh", &acl_flags_record::mosh},
    {"view", &acl_flags_record::view},
    {"view_encrypted_fields", &acl_flags_record::view_encrypted_fields},
    {"view_password", &acl_flags_record::view_password},
    {"view_privatekey_passphrase", &acl_flags_record::view_privatekey_passphrase},
    {"allow_mexec", &acl_flags_record::allow_mexec},
    {"ssh_tunnel", &acl_flags_record::ssh_tunnel},
    {"supergroups", &acl_flags_record::supergroups},
    {"view_ip", &acl_flags_record::view_ip},
};

// Returns nullptr for a name not in the table, and callers skip such rows.
char *acl_flag(acl_flags_record &flags, std::string_view name)
{
    for (const acl_name &a : acl_names)
        if (name == a.name)
            return &(flags.*a.flag);
    return nullptr;
}

}  // namespace

// NULL values keep their defaults. The rows have no set order, so for a name stored twice the row
// read last wins.
void load_preferences(preferences_record &prefs, int user_id)
{
    preferences_defaults(prefs);

    db_conn conn;
    db_connect(conn, false);
    std::string stmt =
        db_stmt(conn, "SELECT `name`, `value` FROM `%Ppreferences` AS `preferences` WHERE user_id='%d'", {user_id});
    db_result res = loader::select_or_exit(conn, stmt);
    while (db_row row = res.fetch()) {
        if (row.is_null(1))
            continue;
        take_preference(prefs, row.view(0), row);
    }
}

// A usergroup grant sets 'Y', and a later user row overrides it. For example, scp granted to the
// usergroup but stored as 'N' for the user ends as 'N'.
void load_acl_functions(acl_flags_record &flags)
{
    db_conn conn;
    db_connect(conn, false);

    std::string stmt = db_stmt(
        conn,
        "SELECT `acl_functions`.`name` AS `name` FROM `%Pacl_functions` AS `acl_functions` JOIN "
        "`%Pusergroup_func_acls` AS `usergroup_func_acls` ON `acl_functions`.`id` = "
        "`usergroup_func_acls`.`func_id` WHERE `acl_functions`.`module_id` IN ('1', '12') AND "
        "`acl_functions`.`name` IN ('krsh', 'scp', 'sftp', 'mosh', 'view', 'view_encrypted_fields', "
        "'view_password', 'allow_mexec', 'view_privatekey_passphrase', 'ssh_tunnel', 'supergroups', "
        "'view_ip') AND `usergroup_func_acls`.`usergroup_id` = '%d'",
        {current_user.usergroup_id});
    {
        // Scoped so the streamed result is freed before the second statement; the connection
        // cannot take a new statement while a streamed result is still open.
        db_result res = loader::select_or_exit(conn, stmt);
        while (db_row row = res.fetch())
            if (char *flag = acl_flag(flags, row.view(0)))
                *flag = 'Y';
    }

    stmt = db_stmt(
        conn,
        "SELECT `acl_functions`.`name` AS `name`, `user_func_acls`.`access` AS `access` FROM "
        "`%Pacl_functions` AS `acl_functions` JOIN `%Puser_func_acls` AS `user_func_acls` ON "
        "`acl_functions`.`id` = `user_func_acls`.`func_id` WHERE `acl_functions`.`module_id` IN ('1', "
        "'12') AND `acl_functions`.`name` IN ('krsh', 'scp', 'sftp', 'mosh', 'view', "
        "'view_encrypted_fields', 'view_password', 'allow_mexec', 'view_privatekey_passphrase', "
        "'ssh_tunnel', 'supergroups', 'view_ip') AND `user_func_acls`.`user_id` = '%d'",
        {current_user.id});
    db_result res = loader::select_or_exit(conn, stmt);
    while (db_row row = res.fetch()) {
        if (row.is_null(1))
            continue;
        // The first character is stored as it stands, so values other than 'Y' and 'N' pass
        // through unchanged.
        if (char *flag = acl_flag(flags, row.view(0)))
            *flag = row.flag(1);
    }
}
