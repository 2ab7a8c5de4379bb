// The LDAP check of a login: the gateway user must exist in the site's
// directory. The bound connection is kept for the LDAP password factor.
#pragma once

#include <ldap.h>

#include <string>
#include <string_view>

// Owns the connection and the DN: both are released when the record goes,
// or earlier by release_ldap_login.
struct ldap_login {
    LDAP *session = nullptr;
    char *user_dn = nullptr;  // from the LDAP library, freed with ldap_memfree
    int kept = 0;

    ldap_login() = default;
    ~ldap_login();
    ldap_login(const ldap_login &) = delete;
    ldap_login &operator=(const ldap_login &) = delete;
};

// Whether the check runs for current_user under the site settings.
bool ldap_check_applies();

// Runs the check; returns only when the user was found (then `out` holds
// the bound connection and the user's DN). Every failure is a refusal.
// Sets login_mode to "LDAP".
void run_ldap_check(ldap_login &out);

// Frees the DN and closes the connection (nothing when none is kept).
void release_ldap_login(ldap_login &login);

// A value placed into a search filter, with the filter's special
// characters escaped so that a login name can only ever be a value.
std::string ldap_filter_escape(std::string_view value);
// "(uidattr=name)" or "(&(uidattr=name)filter)", cut to 1023 characters.
std::string ldap_user_filter(std::string_view uidattr, std::string_view name, std::string_view filter);
// True when any of the URIs uses the ldaps scheme (any case).
bool uris_use_ldaps(std::string_view uris);
