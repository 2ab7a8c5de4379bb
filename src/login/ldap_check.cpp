#include "login/ldap_check.h"

#include "common/i18n.h"
#include "common/owners.h"
#include "common/privilege.h"
#include "common/text.h"
#include "db/preferences.h"
#include "db/settings.h"
#include "db/user.h"
#include "login/login_state.h"
#include "login/refusal.h"
#include "paths.h"

#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <openssl/crypto.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {

// A directory that accepts the connection and then never answers must not
// hold the login: without a configured time-out this one applies.
constexpr int fallback_timeout = 10;

struct ldap_unbinder {
    void operator()(LDAP *ld) const { ldap_unbind_ext(ld, nullptr, nullptr); }
};
using ldap_owner = std::unique_ptr<LDAP, ldap_unbinder>;

struct message_freer {
    void operator()(LDAPMessage *m) const { ldap_msgfree(m); }
};
using message_owner = std::unique_ptr<LDAPMessage, message_freer>;

[[noreturn]] void refuse(const char *status, const char *reason, const char *message)
{
    refuse_login({status, current_user.id, reason, mail_kind::failed_login, reason, message});
}

// Whether the last connection got as far as a TLS handshake: only then can
// a refused certificate be the reason it failed.
bool tls_handshake_started = false;

// libldap's callback at the start of a TLS handshake (its result is not used)
int note_tls_handshake(LDAP *, void *, void *, void *)
{
    tls_handshake_started = true;
    return 0;
}

using crt_owner = std::unique_ptr<gnutls_x509_crt_int, released_by<gnutls_x509_crt_deinit>>;

struct trust_list_freer {
    void operator()(gnutls_x509_trust_list_st *list) const { gnutls_x509_trust_list_deinit(list, 1); }
};
using trust_list_owner = std::unique_ptr<gnutls_x509_trust_list_st, trust_list_freer>;

void set_timeouts(LDAP *ld, const timeval &limit)
{
    int seconds = static_cast<int>(limit.tv_sec);
    if (ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &limit) != LDAP_OPT_SUCCESS)
        fprintf(stderr, "Could not set LDAP_OPT_NETWORK_TIMEOUT %d\n", seconds);
    if (ldap_set_option(ld, LDAP_OPT_TIMEOUT, &limit) != LDAP_OPT_SUCCESS)
        fprintf(stderr, "Could not set LDAP_OPT_TIMEOUT %d\n", seconds);
}

// The certificate the directory shows, fetched over a connection that
// accepts any certificate and is closed again before anything is sent over
// it. Empty when there is none.
std::string directory_certificate(const char *uris, bool starttls, const timeval &limit)
{
    LDAP *raw = nullptr;
    if (ldap_initialize(&raw, uris) != LDAP_SUCCESS)
        return {};
    ldap_owner ld(raw);
    int version = LDAP_VERSION3;
    int allow = LDAP_OPT_X_TLS_ALLOW;
    int new_ctx = 0;
    ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
    set_timeouts(ld.get(), limit);
    if (ldap_set_option(ld.get(), LDAP_OPT_X_TLS_REQUIRE_CERT, &allow) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld.get(), LDAP_OPT_X_TLS_NEWCTX, &new_ctx) != LDAP_OPT_SUCCESS)
        return {};
    int rc = starttls ? ldap_start_tls_s(ld.get(), nullptr, nullptr) : ldap_connect(ld.get());
    if (rc != LDAP_SUCCESS)
        return {};
    berval der{0, nullptr};
    if (ldap_get_option(ld.get(), LDAP_OPT_X_TLS_PEERCERT, &der) != LDAP_OPT_SUCCESS || !der.bv_val)
        return {};
    std::string out(der.bv_val, der.bv_len);
    ber_memfree(der.bv_val);
    return out;
}

// Why GnuTLS refuses the certificate `der` with the trust that the
// connection had (the installation's CA file and the system's trust
// store), in its own words; empty when it does not.
std::string certificate_problem(const std::string &der)
{
    gnutls_x509_crt_t raw_crt = nullptr;
    if (gnutls_x509_crt_init(&raw_crt) < 0)
        return {};
    crt_owner crt(raw_crt);
    gnutls_datum_t data{reinterpret_cast<unsigned char *>(const_cast<char *>(der.data())),
                        static_cast<unsigned>(der.size())};
    if (gnutls_x509_crt_import(crt.get(), &data, GNUTLS_X509_FMT_DER) < 0)
        return {};
    gnutls_x509_trust_list_t raw_list = nullptr;
    if (gnutls_x509_trust_list_init(&raw_list, 0) < 0)
        return {};
    trust_list_owner trust(raw_list);
    // either may be missing; what is there counts, as for libldap
    {
        group_scope ca(group_use::verify_directory);
        gnutls_x509_trust_list_add_trust_file(trust.get(), KRSH_CA_FILE, nullptr, GNUTLS_X509_FMT_PEM, 0, 0);
    }
    gnutls_x509_trust_list_add_trust_dir(trust.get(), KRSH_SYSTEM_CA_DIR, nullptr, GNUTLS_X509_FMT_PEM, 0, 0);
    unsigned status = 0;
    gnutls_x509_crt_t chain[] = {crt.get()};
    if (gnutls_x509_trust_list_verify_crt(trust.get(), chain, 1, 0, &status, nullptr) < 0 || status == 0)
        return {};
    gnutls_datum_t text{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) < 0)
        return {};
    std::string problem(reinterpret_cast<const char *>(text.data), text.size);
    gnutls_free(text.data);
    while (!problem.empty() && problem.back() == ' ')
        problem.pop_back();
    return problem;
}

// libldap reports only that the connection failed; when it failed in or
// after a TLS handshake, the log says what was wrong with the certificate.
void log_certificate_problem(int rc, const char *uris, bool starttls, const timeval &limit)
{
    if (!tls_handshake_started || (rc != LDAP_SERVER_DOWN && rc != LDAP_CONNECT_ERROR))
        return;
    std::string der = directory_certificate(uris, starttls, limit);
    if (der.empty())
        return;
    std::string problem = certificate_problem(der);
    if (!problem.empty())
        fprintf(stderr, "LDAP TLS: the directory's certificate was not accepted: %s\n", problem.c_str());
}

// The library's own defaults are off (LDAPNOINIT), so the certificate rules
// are set here: a certificate is required, and it must come from a CA of
// the installation's CA file or of the system's trust store (a site's own
// directory is certified by the site's CA, which its systems trust).
void set_tls_options(LDAP *ld)
{
    int demand = LDAP_OPT_X_TLS_DEMAND;
    int new_ctx = 0;
    tls_handshake_started = false;
    if (ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, KRSH_CA_FILE) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTDIR, KRSH_SYSTEM_CA_DIR) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &new_ctx) != LDAP_OPT_SUCCESS)
        fputs("Could not set the LDAP TLS options\n", stderr);
    if (ldap_set_option(ld, LDAP_OPT_X_TLS_CONNECT_CB, reinterpret_cast<void *>(note_tls_handshake)) !=
        LDAP_OPT_SUCCESS)
        fputs("Could not watch the LDAP TLS handshake\n", stderr);
}

// The kept connection must not reach the programs that the login starts.
void close_on_exec(LDAP *ld)
{
    int fd = -1;
    if (ldap_get_option(ld, LDAP_OPT_DESC, &fd) == LDAP_OPT_SUCCESS && fd >= 0)
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

}  // namespace

std::string ldap_filter_escape(std::string_view value)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : value) {
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
            out += '\\';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string ldap_user_filter(std::string_view uidattr, std::string_view name, std::string_view filter)
{
    std::string f;
    if (filter.empty())
        f = "(" + std::string(uidattr) + "=" + ldap_filter_escape(name) + ")";
    else
        f = "(&(" + std::string(uidattr) + "=" + ldap_filter_escape(name) + ")" + std::string(filter) + ")";
    if (f.size() > 1023)
        f.resize(1023);
    return f;
}

bool uris_use_ldaps(std::string_view uris)
{
    static constexpr std::string_view scheme = "ldaps://";
    for (size_t i = 0; i + scheme.size() <= uris.size(); ++i) {
        size_t k = 0;
        while (k < scheme.size()) {
            char c = uris[i + k];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            if (c != scheme[k])
                break;
            ++k;
        }
        if (k == scheme.size())
            return true;
    }
    return false;
}

bool ldap_check_applies()
{
    if (current_user.id == 1)
        return false;
    return site_settings.security_code_ldap == 'Y' ||
           (site_settings.skip_ldap_user_verify != 'Y' && strcmp(site_settings.web_auth, "ldap") == 0);
}

ldap_login::~ldap_login()
{
    release_ldap_login(*this);
}

void release_ldap_login(ldap_login &login)
{
    if (login.user_dn)
        ldap_memfree(std::exchange(login.user_dn, nullptr));
    ldap_owner session(std::exchange(login.session, nullptr));
    login.kept = 0;
}

void run_ldap_check(ldap_login &out)
{
    set_field(login_mode, "LDAP");

    if (current_user.ldap_id == 0)
        fputs("WARNING: No LDAP assigned for the user. Krsh will only check the LDAP settings with the highest "
              "rank.\n",
              stderr);
    ldap_settings ldap{};
    load_ldapsettings(ldap, current_user.ldap_id);
    // The bind password is copied out so that the record can be wiped at once.
    std::vector<char> bindpass(ldap.bindpass, ldap.bindpass + strlen(ldap.bindpass));
    struct wipe_on_exit {
        ldap_settings &l;
        std::vector<char> &p;
        ~wipe_on_exit()
        {
            clear_ldapsettings(l);
            if (!p.empty())
                OPENSSL_cleanse(p.data(), p.size());
        }
    } wipe{ldap, bindpass};

    if (ldap.uris[0] == '\0')
        refuse("FAIL: No active LDAP URIs", _("No active LDAP URIs"), "LDAP failed. No active LDAP URIs.");

    LDAP *raw = nullptr;
    int rc = ldap_initialize(&raw, ldap.uris);
    ldap_owner ld(raw);
    if (rc != LDAP_SUCCESS) {
        fprintf(stderr, "ldap_initialize: %s (%d): %s\n", ldap.uris, rc, ldap_err2string(rc));
        ld.reset();
        refuse("FAIL: LDAP init", _("LDAP failed"), "LDAP failed");
    }

    int version = LDAP_VERSION3;
    if (ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS)
        fprintf(stderr, "Could not set LDAP_OPT_PROTOCOL_VERSION %d\n", version);

    int seconds = ldap.timeout > 0 ? ldap.timeout : fallback_timeout;
    timeval limit{seconds, 0};
    set_timeouts(ld.get(), limit);
    {
        // the new TLS context reads the CA file of the configuration
        // directory; libldap reads no configuration of its own (LDAPNOINIT)
        group_scope ca(group_use::verify_directory);
        set_tls_options(ld.get());
    }

    const bool starttls = ldap.starttls == 'Y' && !uris_use_ldaps(ldap.uris);
    if (starttls) {
        rc = ldap_start_tls_s(ld.get(), nullptr, nullptr);
        if (rc != LDAP_SUCCESS) {
            char *diagnostic = nullptr;
            ldap_get_option(ld.get(), LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic);
            fprintf(stderr, "ldap_start_tls_s (%d): %s, %s\n", rc, ldap_err2string(rc),
                    diagnostic ? diagnostic : "");
            if (diagnostic)
                ldap_memfree(diagnostic);
            ld.reset();
            log_certificate_problem(rc, ldap.uris, true, limit);
            refuse("FAIL: LDAP TLS", _("LDAP failed"), "LDAP failed");
        }
    }

    if (ldap.binddn[0] != '\0') {
        berval cred{bindpass.size(), bindpass.empty() ? nullptr : bindpass.data()};
        rc = ldap_sasl_bind_s(ld.get(), ldap.binddn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    } else {
        berval none{0, nullptr};
        rc = ldap_sasl_bind_s(ld.get(), nullptr, LDAP_SASL_SIMPLE, &none, nullptr, nullptr, nullptr);
    }
    if (rc != LDAP_SUCCESS) {
        fprintf(stderr, "ldap_sasl_bind_s (%d): %s\n", rc, ldap_err2string(rc));
        ld.reset();
        log_certificate_problem(rc, ldap.uris, starttls, limit);
        refuse("FAIL: LDAP bind", _("LDAP failed"), "LDAP failed");
    }

    std::string filter = ldap_user_filter(ldap.uidattr, gateway_login_name() ? gateway_login_name() : "", ldap.filter);
    LDAPMessage *found = nullptr;
    rc = ldap_search_ext_s(ld.get(), ldap.basedn, LDAP_SCOPE_SUBTREE, filter.c_str(), nullptr, 0, nullptr, nullptr,
                           &limit, LDAP_NO_LIMIT, &found);
    message_owner result(found);
    if (rc != LDAP_SUCCESS) {
        fprintf(stderr, "ldap_search_ext_s (%d): %s\n", rc, ldap_err2string(rc));
        result.reset();
        ld.reset();
        refuse("FAIL: LDAP search", _("LDAP failed"), "LDAP failed");
    }

    LDAPMessage *entry = ldap_first_entry(ld.get(), result.get());
    if (!entry) {
        fputs("No such user in LDAP", stderr);
        result.reset();
        ld.reset();
        refuse("FAIL: User not in LDAP", _("User not in LDAP"), "LDAP failed");
    }

    out.user_dn = ldap_get_dn(ld.get(), entry);
    close_on_exec(ld.get());
    out.session = ld.release();
    out.kept = 1;
}
