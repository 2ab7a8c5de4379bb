#include "login/ldap_check.h"

#include "common/i18n.h"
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

// Why the directory's certificate was not accepted, as GnuTLS words it:
// libldap itself reports only that the connection failed.
std::string certificate_problem;

int note_certificate_problem(gnutls_session_t session)
{
    unsigned status = 0;
    if (gnutls_certificate_verify_peers2(session, &status) < 0 || status == 0)
        return 0;
    gnutls_datum_t text{};
    if (gnutls_certificate_verification_status_print(status, gnutls_certificate_type_get(session), &text, 0) == 0) {
        certificate_problem.assign(reinterpret_cast<const char *>(text.data), text.size);
        gnutls_free(text.data);
    }
    // libldap decides, with the same trust, right after the handshake
    return 0;
}

// libldap's callback at the start of a TLS handshake (its result is not used)
int watch_tls_session(LDAP *, void *session, void *, void *)
{
    // libldap's GnuTLS session record begins with the GnuTLS session
    gnutls_session_set_verify_function(*static_cast<gnutls_session_t *>(session), note_certificate_problem);
    return 0;
}

bool tls_package_is_gnutls(LDAP *ld)
{
    char *package = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_X_TLS_PACKAGE, &package) != LDAP_OPT_SUCCESS || !package)
        return false;
    bool gnutls = strcmp(package, "GnuTLS") == 0;
    ldap_memfree(package);
    return gnutls;
}

void log_certificate_problem()
{
    if (certificate_problem.empty())
        return;
    while (!certificate_problem.empty() && certificate_problem.back() == ' ')
        certificate_problem.pop_back();
    fprintf(stderr, "LDAP TLS: the directory's certificate was not accepted: %s\n", certificate_problem.c_str());
}

// The library's own defaults are off (LDAPNOINIT), so the certificate rules
// are set here: a certificate is required, and it must come from a CA of
// the installation's CA file or of the system's trust store (a site's own
// directory is certified by the site's CA, which its systems trust).
void set_tls_options(LDAP *ld)
{
    int demand = LDAP_OPT_X_TLS_DEMAND;
    int new_ctx = 0;
    certificate_problem.clear();
    if (ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, KRSH_CA_FILE) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTDIR, KRSH_SYSTEM_CA_DIR) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &new_ctx) != LDAP_OPT_SUCCESS)
        fputs("Could not set the LDAP TLS options\n", stderr);
    if (tls_package_is_gnutls(ld) &&
        ldap_set_option(ld, LDAP_OPT_X_TLS_CONNECT_CB, reinterpret_cast<void *>(watch_tls_session)) !=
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
    if (ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &limit) != LDAP_OPT_SUCCESS)
        fprintf(stderr, "Could not set LDAP_OPT_NETWORK_TIMEOUT %d\n", seconds);
    if (ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &limit) != LDAP_OPT_SUCCESS)
        fprintf(stderr, "Could not set LDAP_OPT_TIMEOUT %d\n", seconds);
    {
        // the new TLS context reads the CA file of the configuration
        // directory; libldap reads no configuration of its own (LDAPNOINIT)
        group_scope ca(group_use::verify_directory);
        set_tls_options(ld.get());
    }

    if (ldap.starttls == 'Y' && !uris_use_ldaps(ldap.uris)) {
        rc = ldap_start_tls_s(ld.get(), nullptr, nullptr);
        if (rc != LDAP_SUCCESS) {
            char *diagnostic = nullptr;
            ldap_get_option(ld.get(), LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic);
            fprintf(stderr, "ldap_start_tls_s (%d): %s, %s\n", rc, ldap_err2string(rc),
                    diagnostic ? diagnostic : "");
            log_certificate_problem();
            if (diagnostic)
                ldap_memfree(diagnostic);
            ld.reset();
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
        log_certificate_problem();
        ld.reset();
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
