#include "login/second_factor.h"

#include "common/i18n.h"
#include "common/term.h"
#include "common/text.h"
#include "config/secrets.h"
#include "db/db.h"
#include "db/replication.h"
#include "db/settings.h"
#include "db/user.h"
#include "login/account_checks.h"
#include "login/duo_verify.h"
#include "login/factor_prompts.h"
#include "login/login_state.h"
#include "login/refusal.h"
#include "login/totp.h"
#include "login/yubikey.h"

#include <crypt.h>
#include <curses.h>
#include <openssl/crypto.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace {

enum factor_code { security_code = 0, access_keyword = 1, totp_code = 2, yubikey_otp = 3, duo_security = 4 };

constexpr size_t secret_width = 1024;
constexpr size_t answer_width = 257;
constexpr size_t keyword_prompt_width = 128;
constexpr int duo_timeout = 30;

// The decrypted factor secrets of this login: the keyword, the
// authenticator secret or the first YubiKey id; the second YubiKey id.
char secret_one[secret_width];
char secret_two[secret_width];
char keyword_letters[4];

struct answer_buffer {
    char text[answer_width] = "";
    ~answer_buffer() { OPENSSL_cleanse(text, sizeof text); }
};

void wipe_factor_secrets()
{
    OPENSSL_cleanse(current_user.esc, sizeof current_user.esc);
    OPENSSL_cleanse(current_user.eak, sizeof current_user.eak);
    OPENSSL_cleanse(current_user.egs, sizeof current_user.egs);
    OPENSSL_cleanse(current_user.eyk, sizeof current_user.eyk);
    OPENSSL_cleanse(current_user.eyk2, sizeof current_user.eyk2);
    OPENSSL_cleanse(current_user.saml_auth, sizeof current_user.saml_auth);
    OPENSSL_cleanse(current_user.ews, sizeof current_user.ews);
    {
        std::lock_guard<std::mutex> lock(settings_mutex);
        OPENSSL_cleanse(site_settings.eys, sizeof site_settings.eys);
        OPENSSL_cleanse(site_settings.edhost, sizeof site_settings.edhost);
        OPENSSL_cleanse(site_settings.edikey, sizeof site_settings.edikey);
        OPENSSL_cleanse(site_settings.edskey, sizeof site_settings.edskey);
        site_settings.eyc = 0;
    }
    OPENSSL_cleanse(secret_one, sizeof secret_one);
    OPENSSL_cleanse(secret_two, sizeof secret_two);
    OPENSSL_cleanse(keyword_letters, sizeof keyword_letters);
}

// Every refusal of this step: the login row carries user id 0.
[[noreturn]] void refuse(const char *status, const char *reason, const std::string &message,
                         mail_kind mail = mail_kind::failed_login, const char *log_after_row = nullptr)
{
    wipe_factor_secrets();
    refusal r{status, 0, reason, mail, reason, message.c_str()};
    r.log_after_row = log_after_row;
    refuse_login(r);
}

[[noreturn]] void refuse_not_provided()
{
    refuse(_("FAIL: Two factor authentication not provided"), _("Two factor authentication not provided"),
           format_text(1024, "%s [E2]", _("Invalid two factor authentication.")));
}

// Stops a login whose account was suspended meanwhile (by a parallel
// login or an administrator).
void require_active_account()
{
    if (load_user_status(current_user.id) != 1) {
        wipe_factor_secrets();
        refuse_suspended_account();
    }
}

[[noreturn]] void suspend_for_failures()
{
    require_active_account();
    const char *reason = _("Account suspended due to invalid two factor authentication");
    suspend_user(current_user, reason);
    refuse(_("FAIL: Account suspended due to invalid two factor authentication"), reason,
           format_text(1024, "%s [E2]", _("Account suspended. Contact administrator.")), mail_kind::suspension);
}

[[noreturn]] void refuse_undecryptable(const char *status, const char *reason, const char *log_line)
{
    refuse(status, reason, _("Invalid data."), mail_kind::failed_login, log_line);
}

// A number below `bound` from the kernel's random source, without the bias
// of a plain remainder.
int random_below(uint32_t bound, int &out)
{
    const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
    for (;;) {
        uint32_t r = 0;
        ssize_t got = getrandom(&r, sizeof r, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != static_cast<ssize_t>(sizeof r))
            return -1;
        if (r < limit) {
            out = static_cast<int>(r % bound);
            return 0;
        }
    }
}

// The letters the keyword prompt may ask for: three distinct positions.
bool keyword_usable(const char *keyword)
{
    return std::strlen(keyword) >= 3;
}

struct availability {
    bool keyword = false;
    bool totp = false;
    bool yubikey = false;
    bool duo = false;
    bool any() const { return keyword || totp || yubikey || duo; }
};

availability available_factors()
{
    const settings_record &s = site_settings;
    const user_record &u = current_user;
    availability a;
    if (s.enable_access_keyword == 'Y' && u.eak[0] != '\0') {
        // A keyword too short for three distinct letters cannot be asked.
        // One that does not decrypt stays on offer: choosing it ends in the
        // refusal that names the fault.
        char keyword[secret_width];
        int n = rsa_decrypt_field(u.eak, keyword, sizeof keyword);
        a.keyword = n < 0 || keyword_usable(keyword);
        OPENSSL_cleanse(keyword, sizeof keyword);
    }
    a.totp = s.enable_google_authenticator == 'Y' && u.egs[0] != '\0';
    a.yubikey = s.enable_yubikey == 'Y' && (u.eyk[0] != '\0' || u.eyk2[0] != '\0') && s.eyc != 0 && s.eys[0] != '\0';
    a.duo = s.enable_duo == 'Y' && s.edhost[0] != '\0' && s.edikey[0] != '\0' && s.edskey[0] != '\0' && u.set_duo == 1;
    return a;
}

int choose_factor(const availability &a)
{
    int code = current_user.last_tfa;
    switch (code) {
    case access_keyword:
        if (a.keyword)
            return code;
        fputs("Access keyword not enabled/configured\n", stderr);
        break;
    case totp_code:
        if (a.totp)
            return code;
        fputs("Google authenticator not enabled/configured\n", stderr);
        break;
    case yubikey_otp:
        if (a.yubikey)
            return code;
        fputs("Yubikey not enabled/configured\n", stderr);
        break;
    case duo_security:
        if (a.duo)
            return code;
        fputs("Duo security not enabled/configured\n", stderr);
        break;
    default:
        break;
    }
    if (a.yubikey)
        return yubikey_otp;
    if (a.duo)
        return duo_security;
    if (a.totp)
        return totp_code;
    if (a.keyword)
        return access_keyword;
    if (site_settings.two_factor_auth == 1 || current_user.force_tfa == 'Y') {
        fputs("Two factor authentication forced, but none available\n", stderr);
        refuse(_("FAIL: Two factor authentication forced, but none available"),
               _("Two factor authentication forced, but none available"),
               _("Please login to Korvessa web panel and setup two factor authentication."));
    }
    return security_code;
}

bool uses_ldap_password(int code)
{
    return code == security_code && current_user.id != 1 && site_settings.security_code_ldap == 'Y';
}

const char *suffix_of(int code)
{
    switch (code) {
    case access_keyword:
        return " + Access Keyword";
    case totp_code:
        return " + Google Authenticator";
    case yubikey_otp:
        return " + Yubikey";
    case duo_security:
        return " + Duo Security";
    default:
        return " + Security Code";
    }
}

// Results of one pass.
enum class pass_result { correct, wrong, empty };

// Directory errors that say nothing about the password.
bool directory_unavailable(int rc)
{
    return rc == LDAP_SERVER_DOWN || rc == LDAP_TIMEOUT || rc == LDAP_CONNECT_ERROR || rc == LDAP_UNAVAILABLE ||
           rc == LDAP_BUSY;
}

struct step_state {
    LDAP *ldap_session;
    const char *ldap_user_dn;
    int ldap_outcome = -1;
    bool first_pass = true;
    int retries = 0;   // R
    int failures = 0;  // f: the stored count as last read back
    bool counted = false;  // the answer of this pass is counted already
};

// Counts an answer as failed before it is checked: logins in parallel then
// share one count and cannot check more answers together than one login.
// A correct answer resets the count afterwards.
void count_failure(step_state &st)
{
    int count = count_tfa_failure(current_user.id, st.retries);
    if (count < 0) {
        // suspended meanwhile, or the other logins have used the count up
        require_active_account();
        refuse_not_provided();
    }
    st.failures = count;
    st.counted = true;
}

// An answer that a service could not check: the login ends, but the
// user's count stays as it was, so that an outage suspends no one.
[[noreturn]] void refuse_unavailable(step_state &st, const char *status, const char *reason, const char *message)
{
    if (st.counted)
        uncount_tfa_failure(current_user.id);
    refuse(status, reason, message);
}

int read_answer(const char *prompt, answer_buffer &answer)
{
    int n = prompt_line(prompt, answer.text, sizeof answer.text);
    if (n < 0)
        refuse_not_provided();
    return n;
}

pass_result security_code_pass(step_state &st, answer_buffer &answer)
{
    if (current_user.esc[0] == '\0')
        refuse(_("FAIL: Security code not set"), _("Security code not set"),
               _("Login to Korvessa web panel and set your security code."));
    if (read_answer(_("Enter security code: "), answer) == 0)
        return pass_result::empty;
    count_failure(st);
    return verify_security_code(current_user.esc, answer.text) == 0 ? pass_result::correct : pass_result::wrong;
}

pass_result ldap_password_pass(step_state &st, answer_buffer &answer)
{
    const char *dn = st.ldap_user_dn ? st.ldap_user_dn : "";
    fprintf(stderr, "Use LDAP auth instead of sec code. User DN: %s\n", dn);
    int n = read_answer(_("Enter LDAP password: "), answer);
    if (n == 0)
        return pass_result::empty;
    if (!st.ldap_session || dn[0] == '\0') {
        fputs("No directory connection for the LDAP password\n", stderr);
        refuse_unavailable(st, _("FAIL: LDAP server unavailable"), _("LDAP server unavailable"),
                           _("The LDAP server is not available. Please try again later."));
    }
    count_failure(st);
    // n > 0 here: an empty password would be an unauthenticated bind,
    // which a directory accepts without checking anything.
    berval cred{static_cast<ber_len_t>(n), answer.text};
    int rc = ldap_sasl_bind_s(st.ldap_session, dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    if (rc == LDAP_SUCCESS) {
        st.ldap_outcome = 0;
        return pass_result::correct;
    }
    fprintf(stderr, "ldap_sasl_bind_s (%d): %s\n", rc, ldap_err2string(rc));
    if (directory_unavailable(rc))
        refuse_unavailable(st, _("FAIL: LDAP server unavailable"), _("LDAP server unavailable"),
                           _("The LDAP server is not available. Please try again later."));
    return pass_result::wrong;
}

pass_result access_keyword_pass(step_state &st, answer_buffer &answer)
{
    if (st.first_pass && rsa_decrypt_field(current_user.eak, secret_one, sizeof secret_one) < 0)
        refuse_undecryptable(_("FAIL: Access keyword decrypt failed"), _("Access keyword decrypt failed"),
                             "ERROR 7020\n");
    int n = static_cast<int>(std::strlen(secret_one));
    if (n < 3)
        refuse_undecryptable(_("FAIL: Access keyword decrypt failed"), _("Access keyword decrypt failed"),
                             "ERROR 7020\n");

    int pos[3];
    if (draw_keyword_positions(n, pos) != 0) {
        perror("getrandom");
        fatal_exit(1, nullptr);
    }
    for (int i = 0; i < 3; ++i)
        keyword_letters[i] = secret_one[pos[i]];
    keyword_letters[3] = '\0';

    char prompt[keyword_prompt_width];
    snprintf(prompt, sizeof prompt, _("Enter %d, %d, %d letters of access keyword: "), pos[0] + 1, pos[1] + 1,
             pos[2] + 1);
    if (read_answer(prompt, answer) == 0)
        return pass_result::empty;
    count_failure(st);
    return std::strcmp(answer.text, keyword_letters) == 0 ? pass_result::correct : pass_result::wrong;
}

pass_result totp_pass(step_state &st, answer_buffer &answer)
{
    if (st.first_pass && rsa_decrypt_field(current_user.egs, secret_one, sizeof secret_one) < 0)
        refuse_undecryptable(_("FAIL: Google Authenticator decrypt failed"), _("Google Authenticator decrypt failed"),
                             "ERROR 7030\n");
    if (read_answer(_("Enter Google Authenticator code: "), answer) == 0)
        return pass_result::empty;
    count_failure(st);
    // Only the six digits themselves: "0123456" or "123456x" would pass a
    // numeric comparison and dodge the check against reuse.
    if (!totp_answer_well_formed(answer.text))
        return pass_result::wrong;
    unsigned code = static_cast<unsigned>(atoi(answer.text));
    return verify_totp_code(secret_one, std::strlen(secret_one), code) == 0 ? pass_result::correct : pass_result::wrong;
}

pass_result yubikey_pass(step_state &st, answer_buffer &answer)
{
    if (st.first_pass) {
        if (current_user.eyk[0] != '\0' && rsa_decrypt_field(current_user.eyk, secret_one, sizeof secret_one) < 0)
            refuse_undecryptable(_("FAIL: Yubikey decrypt failed"), _("Yubikey decrypt failed"), "ERROR 7040\n");
        if (current_user.eyk2[0] != '\0' && rsa_decrypt_field(current_user.eyk2, secret_two, sizeof secret_two) < 0)
            refuse_undecryptable(_("FAIL: Yubikey decrypt failed"), _("Yubikey decrypt failed"), "ERROR 7041\n");
    }
    if (read_answer(_("Enter YubiKey: "), answer) == 0)
        return pass_result::empty;
    count_failure(st);

    bool unavailable = false;
    for (const char *id : {secret_one, secret_two}) {
        if (id[0] == '\0')
            continue;
        int rc = verify_yubikey_otp(answer.text, site_settings.eyc, site_settings.eys, id);
        if (rc == yubikey_valid)
            return pass_result::correct;
        if (rc == yubikey_setup_failed || rc == yubikey_unavailable)
            unavailable = true;
    }
    if (unavailable)
        refuse_unavailable(st, _("FAIL: Yubikey service unavailable"), _("Yubikey service unavailable"),
                           _("The YubiKey validation service is not available. Please try again later."));
    return pass_result::wrong;
}

pass_result duo_pass(step_state &st)
{
    char name[USER_EMAIL_WIDTH] = "";
    if (site_settings.duo_email_user == 'Y')
        load_user_email(current_user.id, name, sizeof name);
    if (name[0] == '\0') {
        const char *login = gateway_login_name();
        safe_strncpy(name, login ? login : "", sizeof name);
    }

    int rc = verify_duo(name, site_settings.edhost, site_settings.edikey, site_settings.edskey, duo_timeout);
    switch (rc) {
    case duo_allowed:
        return pass_result::correct;
    case duo_no_input:
        refuse_not_provided();
    case duo_enroll: {
        fputs("Duo 2FA enrolling required\n", stderr);
        std::string message =
            format_text(1024, "You have %d more attempts before account suspension.\n", st.retries - st.failures);
        count_failure(st);
        refuse(_("FAIL: Duo enrolling required"), _("Duo enrolling required"), message);
    }
    case duo_error:
    case duo_bad_preauth:
    case duo_auth_failed: {
        // The service failed, not the user: nothing is counted.
        fputs("Duo 2FA Failed to initialize\n", stderr);
        std::string message =
            format_text(1024, _("Unable to initialize Duo Security Two Factor Authentication.\nPlease make "
                                "sure the system time is correct on the gateway server.\nYou have %d more "
                                "attempts before account suspension.\n"),
                        st.retries - st.failures);
        refuse(_("FAIL: Duo initialization failed"), _("Duo initialization failed"), message);
    }
    default:
        fputs("Invalid Duo status\n", stderr);
        count_failure(st);
        return pass_result::wrong;
    }
}

}  // namespace

int draw_keyword_positions(int n, int pos[3])
{
    if (n < 3)
        return -1;
    int drawn = 0;
    while (drawn < 3) {
        int p = 0;
        if (random_below(static_cast<uint32_t>(n), p) != 0)
            return -1;
        if (std::find(pos, pos + drawn, p) == pos + drawn)
            pos[drawn++] = p;
    }
    std::sort(pos, pos + 3);
    return 0;
}

bool totp_answer_well_formed(const char *answer)
{
    if (!answer)
        return false;
    for (int i = 0; i < 6; ++i)
        if (answer[i] < '0' || answer[i] > '9')
            return false;
    return answer[6] == '\0';
}

int verify_security_code(const char *stored, const char *typed)
{
    if (!stored || !typed || stored[0] == '\0')
        return -1;
    char joined[256];
    snprintf(joined, sizeof joined, "%s%s", log_key_material.log_passphrase, typed);
    char hex[41];
    sha1_hex(joined, hex);

    auto data = std::make_unique<crypt_data>();
    const char *hashed = crypt_r(hex, stored, data.get());
    int result = (hashed && std::strcmp(hashed, stored) == 0) || std::strcmp(hex, stored) == 0 ? 0 : -1;

    OPENSSL_cleanse(joined, sizeof joined);
    OPENSSL_cleanse(hex, sizeof hex);
    OPENSSL_cleanse(data.get(), sizeof *data);
    return result;
}

int record_totp_code(const char *code, int user_id)
{
    char hex[41];
    sha1_hex(code, hex);

    // A code verifies during the step before, at and after its own, so an
    // accepted one stays good until two steps after the step it was
    // accepted in. The test and the store are one statement, so that two
    // logins racing with one code cannot both pass.
    time_t now = totp_now();
    long long step = static_cast<long long>(now) / totp_step_seconds;
    long long still_valid_since = (step - 2) * totp_step_seconds;

    std::string stmt;
    unsigned long long changed = 0;
    {
        db_conn conn;
        db_connect(conn, false);
        stmt = db_stmt(conn,
                       "UPDATE `%Pusers` SET gac_ts = '%lld', gac_last = '%s' WHERE id = '%d' AND NOT "
                       "(gac_last = '%s' AND gac_ts >= '%lld')",
                       {static_cast<long long>(now), hex, user_id, hex, still_valid_since});
        if (db_query(conn, stmt) != 0)
            fatal_exit(1, nullptr);
        changed = mysql_affected_rows(conn.get());
    }
    if (changed == 0)
        return -1;
    replicate_statement(stmt.c_str());
    return 0;
}

void run_second_factor(char *login_mode_text, LDAP *ldap_session, const char *ldap_user_dn)
{
    OPENSSL_cleanse(secret_one, sizeof secret_one);

    availability avail = available_factors();
    int code = choose_factor(avail);
    current_user.last_tfa = code;

    step_state st{ldap_session, ldap_user_dn};
    st.retries = site_settings.sec_code_retry;
    // A negative stored count would buy extra attempts.
    int stored = std::max(current_user.priv, 0);
    if (stored > st.retries)
        suspend_for_failures();

    st.failures = stored;
    int passes = stored;
    bool success = false;
    answer_buffer answer;
    while (passes <= st.retries) {
        if (passes == stored) {
            safe_strncat(login_mode_text, suffix_of(code), 80);
            if (uses_ldap_password(code))
                safe_strncat(login_mode_text, " + LDAP", 80);
        }
        require_active_account();
        OPENSSL_cleanse(answer.text, sizeof answer.text);
        st.counted = false;

        pass_result r;
        switch (code) {
        case access_keyword:
            r = access_keyword_pass(st, answer);
            break;
        case totp_code:
            r = totp_pass(st, answer);
            break;
        case yubikey_otp:
            r = yubikey_pass(st, answer);
            break;
        case duo_security:
            r = duo_pass(st);
            break;
        default:
            r = uses_ldap_password(code) ? ldap_password_pass(st, answer) : security_code_pass(st, answer);
            break;
        }
        st.first_pass = false;

        if (r == pass_result::correct) {
            success = true;
            break;
        }
        wclear(stdscr);
        if (r == pass_result::empty) {
            wprintw(stdscr, _("Empty input. You have %d more chances.\n"), st.retries - passes);
        } else {
            wprintw(stdscr, _("Invalid. You have %d more attempts before account suspension.\n"),
                    st.retries - (st.failures - 1));
        }
        wrefresh(stdscr);
        ++passes;
        // parallel logins may have used the count up before this one's passes
        if (st.failures > st.retries)
            break;
    }

    if (!success) {
        if (st.failures >= st.retries)
            suspend_for_failures();
        refuse_not_provided();
    }

    if (code == totp_code) {
        // Tested before the count is reset: a replayed code must not clear
        // the failures of the guesses that came before it.
        bool fresh = record_totp_code(answer.text, current_user.id) == 0;
        if (!fresh && site_settings.googlekey_reuse != 1) {
            // the right code, only replayed: it is no guess to count
            uncount_tfa_failure(current_user.id);
            refuse(_("FAIL: Google Authenticator code reused"), _("Google Authenticator code reused"),
                   _("This Google Authenticator code has been already used!"));
        }
    }
    set_user_priv(0, current_user.id);
    wipe_factor_secrets();
}
