/*
 * Loads the site settings from the settings table's name/value rows into a settings_record. The
 * fields table ties each setting name to the member at its offset and width, and gives it a kind
 * that says how the row's text becomes the value: a number, a one-character flag, copied text, or
 * text that is decrypted first. load_settings starts from a copy of the target and resets the
 * non-kept fields with set_defaults. It then applies each returned row through find_field and
 * apply_row, and swaps the finished result in under settings_mutex. settings_copy is the locked
 * read for threads other than the main one.
 */
#include "db/settings.h"

#include "common/term.h"
#include "common/text.h"
#include "config/secrets.h"
#include "db/db.h"

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

settings_record site_settings;
std::mutex settings_mutex;

namespace {

// number and secret_number write an int, flag writes one character, and text and secret write a
// cut string; secret_number decrypts its value and then reads the plain text as a number.
enum class kind { number, flag, text, secret, secret_number };

struct setting_field {
    const char *name;
    kind k;
    size_t offset;
    size_t width;
    const char *error;  // logged when a secret does not decrypt
};

// The setting's name is the member's own identifier, so a row matches only the exact spelling of
// the struct member; renaming a member changes which row it reads.
#define FIELD(f, k, err) {#f, k, offsetof(settings_record, f), sizeof(settings_record::f), err}

// The keys in the order the query names them.
const setting_field fields[] = {
    FIELD(default_ssh_port, kind::number, nullptr),
    FIELD(default_ssh_user, kind::text, nullptr),
    FIELD(timeout, kind::number, nullptr),
    FIELD(use_dns, kind::flag, nullptr),
    FIELD(log_ssh, kind::number, nullptr),
    FIELD(internal_cmds, kind::number, nullptr),
    FIELD(cmd_ctrl, kind::number, nullptr),
    FIELD(cmd_guard, kind::number, nullptr),
    FIELD(mexec_concurrency, kind::number, nullptr),
    FIELD(sec_code_retry, kind::number, nullptr),
    FIELD(two_factor_auth, kind::number, nullptr),
    FIELD(googlekey_reuse, kind::number, nullptr),
    FIELD(hide_server_details, kind::flag, nullptr),
    FIELD(sakep, kind::secret, "ERROR 7220\n"),
    FIELD(sakepo, kind::secret, "ERROR 7230\n"),
    FIELD(term_title, kind::text, nullptr),
    FIELD(encrypt_logs, kind::number, nullptr),
    FIELD(shell_access_notify, kind::number, nullptr),
    FIELD(web_auth, kind::text, nullptr),
    FIELD(env_vars, kind::text, nullptr),
    FIELD(default_lang, kind::text, nullptr),
    FIELD(nologin_days, kind::number, nullptr),
    FIELD(eyc, kind::secret_number, "ERROR 7240\n"),
    FIELD(eys, kind::secret, "ERROR 7250\n"),
    FIELD(pwexp_days, kind::number, nullptr),
    FIELD(edikey, kind::secret, "ERROR 7260\n"),
    FIELD(edskey, kind::secret, "ERROR 7270\n"),
    FIELD(edhost, kind::secret, "ERROR 7280\n"),
    FIELD(edakey, kind::secret, "ERROR 7290\n"),
    FIELD(duo_email_user, kind::flag, nullptr),
    FIELD(shell_activity_timeout, kind::number, nullptr),
    FIELD(shell_activity_server, kind::number, nullptr),
    FIELD(login_fail_notification, kind::number, nullptr),
    FIELD(change_notifications, kind::number, nullptr),
    FIELD(user_pass_through, kind::flag, nullptr),
    FIELD(enable_duo, kind::flag, nullptr),
    FIELD(enable_yubikey, kind::flag, nullptr),
    FIELD(enable_google_authenticator, kind::flag, nullptr),
    FIELD(enable_access_keyword, kind::flag, nullptr),
    FIELD(security_code_ldap, kind::flag, nullptr),
    FIELD(motd, kind::text, nullptr),
    FIELD(tunnel_allow_all, kind::flag, nullptr),
    FIELD(skip_2fa_saml, kind::flag, nullptr),
    FIELD(skip_ldap_user_verify, kind::flag, nullptr),
    FIELD(mexeclist_group_menu, kind::flag, nullptr),
    FIELD(nodestate, kind::text, nullptr),
    FIELD(web_logout_shell, kind::flag, nullptr),
};

#undef FIELD

// Everything except the kept fields (internal_cmds, cmd_guard,
// sec_code_retry, two_factor_auth, googlekey_reuse and the Duo keys),
// which keep their value when their row is missing or unusable.
void set_defaults(settings_record &s)
{
    // A setting with no row, or with a NULL value, ends the load with these values.
    s.timeout = 30;
    s.default_ssh_port = 22;
    s.log_ssh = 1;
    s.encrypt_logs = 1;
    s.shell_access_notify = 0;
    s.cmd_ctrl = 1;
    s.mexec_concurrency = 100;
    s.nologin_days = 0;
    s.eyc = 0;
    s.pwexp_days = 0;
    s.shell_activity_timeout = 0;
    s.shell_activity_server = 0;
    s.login_fail_notification = 0;
    s.change_notifications = 0;
    s.use_dns = 'Y';
    s.hide_server_details = 'N';
    s.duo_email_user = 'N';
    s.user_pass_through = 'N';
    s.enable_duo = 'N';
    s.enable_yubikey = 'N';
    s.enable_google_authenticator = 'N';
    s.enable_access_keyword = 'N';
    s.security_code_ldap = 'N';
    s.tunnel_allow_all = 'N';
    s.skip_2fa_saml = 'N';
    s.skip_ldap_user_verify = 'N';
    s.mexeclist_group_menu = 'N';
    s.web_logout_shell = 'N';
    set_field(s.default_ssh_user, "");
    // Secrets are wiped over their whole width before being emptied, since writing an empty string
    // would clear only the first byte and leave the rest of the old value.
    OPENSSL_cleanse(s.sakep, sizeof s.sakep);
    OPENSSL_cleanse(s.sakepo, sizeof s.sakepo);
    set_field(s.sakep, "");
    set_field(s.sakepo, "");
    set_field(s.term_title, "");
    set_field(s.web_auth, "");
    set_field(s.default_lang, "en_US");
    set_field(s.env_vars, "");
    OPENSSL_cleanse(s.eys, sizeof s.eys);
    set_field(s.eys, "");
    set_field(s.motd, "");
    set_field(s.nodestate, "");
}

// Linear scan with a byte-for-byte name comparison; an unknown name gives nullptr and
// load_settings ignores that row.
const setting_field *find_field(std::string_view name)
{
    for (const setting_field &f : fields)
        if (name == f.name)
            return &f;
    return nullptr;
}

// Decrypts a stored secret for a field of `width`; the field is only
// written when the decryption succeeds, so a failure leaves whatever the
// defaults or the previous load put there.
bool decrypt_setting(const char *value, char *dst, size_t width)
{
    // The decryption reads a local copy of the stored text and writes into a local result; both
    // are wiped on every path, so neither stays on the stack.
    char work[4096];
    char plain[512];
    safe_strncpy(work, value, sizeof work);
    bool ok = rsa_decrypt_field(work, plain, width) >= 0;
    if (ok)
        safe_strncpy(dst, plain, width);
    OPENSSL_cleanse(plain, sizeof plain);
    OPENSSL_cleanse(work, sizeof work);
    return ok;
}

void apply_row(settings_record &s, const setting_field &f, const db_row &row)
{
    // The table's byte offset locates the member, and the kind decides how many bytes are written
    // there, so each entry's kind must match its member's type.
    char *base = reinterpret_cast<char *>(&s) + f.offset;
    const char *value = row.str(1);
    switch (f.k) {
    case kind::number: {
        int n = row.num(1);
        memcpy(base, &n, sizeof n);
        break;
    }
    case kind::flag:
        *base = row.flag(1);
        break;
    case kind::text:
        // An empty text row keeps the current value, e.g. an empty default_lang leaves "en_US".
        if (value[0] == '\0')
            break;
        safe_strncpy(base, value, f.width);
        // term_title is recognised by its address; a title such as "Prod" is stored as "Prod: ",
        // while an empty title row stays empty without the separator.
        if (base == s.term_title)
            append_field(s.term_title, ": ");
        break;
    case kind::secret:
        // An empty secret keeps the current value; one that fails to decrypt logs the entry's
        // numbered error and keeps it too.
        if (value[0] != '\0' && !decrypt_setting(value, base, f.width))
            fputs(f.error, stderr);
        break;
    case kind::secret_number:
        if (value[0] != '\0') {
            char plain[257];
            // atoi reads the leading number of the plain text, so "12" gives 12 and text without
            // leading digits gives 0.
            if (decrypt_setting(value, plain, sizeof plain)) {
                int n = atoi(plain);
                memcpy(base, &n, sizeof n);
            } else {
                fputs(f.error, stderr);
            }
            OPENSSL_cleanse(plain, sizeof plain);
        }
        break;
    }
}

// Builds "`name`='default_ssh_port' OR `name`='default_ssh_user' OR ..." from the table, so only
// known settings come back and every new entry joins the query.
std::string settings_query(db_conn &conn)
{
    std::string where;
    for (const setting_field &f : fields) {
        if (!where.empty())
            where += " OR ";
        where += "`name`='";
        where += f.name;
        where += "'";
    }
    return db_stmt(conn, "SELECT `name`, `value` FROM `%Psettings` AS `settings` WHERE %r",
                   {db_raw(where)});
}

}  // namespace

void load_settings(settings_record &rec)
{
    // The new values are built aside and swapped in whole, so a thread
    // reading a copy never sees half a load.
    auto fresh = std::make_unique<settings_record>(rec);
    // fresh is a copy of rec, so the kept fields that set_defaults leaves alone carry rec's
    // current values into the new load.
    set_defaults(*fresh);

    {
        // The connection lives in this block, so it is closed before settings_mutex is taken.
        db_conn conn;
        db_connect(conn, false);
        std::string stmt = settings_query(conn);
        if (mysql_real_query(conn.get(), stmt.data(), static_cast<unsigned long>(stmt.size())) != 0) {
            fprintf(stderr, "load_settings(): Query failed (%s): Error: %s\n", stmt.c_str(),
                    mysql_error(conn.get()));
            fatal_exit(1, nullptr);
        }
        db_result res(mysql_use_result(conn.get()));
        if (!res) {
            fprintf(stderr, "load_settings(): Result failed: Error: %s\n", mysql_error(conn.get()));
            fatal_exit(1, nullptr);
        }
        // A NULL value skips the row and keeps the default or kept value; a later row with the
        // same name is applied over an earlier one.
        while (db_row row = res.fetch()) {
            if (row.is_null(1))
                continue;
            if (const setting_field *f = find_field(row.view(0)))
                apply_row(*fresh, *f, row);
        }
    }

    // The cast turns negative values into large ones, so anything outside 0..5 becomes 2: -1 or 9
    // give 2, and 4 stays 4.
    if (static_cast<unsigned>(fresh->sec_code_retry) > 5)
        fresh->sec_code_retry = 2;

    {
        // Only the struct copy runs under the lock, so readers never wait for the database round
        // trip.
        std::lock_guard<std::mutex> lock(settings_mutex);
        rec = *fresh;
    }
    // The staging copy holds decrypted secrets; it is wiped before unique_ptr frees its memory.
    OPENSSL_cleanse(fresh.get(), sizeof *fresh);
}

settings_record settings_copy()
{
    std::lock_guard<std::mutex> lock(settings_mutex);
    // Always copies site_settings, whichever record load_settings was given; because this copy is
    // taken under the same lock as the swap, it holds one whole load.
    return site_settings;
}
