// The second factor of an interactive login.
#pragma once

#include <ldap.h>

// Asks the factor that the site and the user choose, on the curses screen
// (started with cbreak and noecho). Returns only on success: login_mode
// (width 80) then carries the factor's suffix, the failure counter is 0
// and every secret is wiped. Every refusal ends the process.
// ldap_session / ldap_user_dn: the bound directory and the user's DN kept
// by the LDAP check, or nullptr.
void run_second_factor(char *login_mode, LDAP *ldap_session, const char *ldap_user_dn);

// 0 when `typed` is the security code whose hash is `stored`, else -1.
int verify_security_code(const char *stored, const char *typed);

// Records an accepted authenticator code (six digits) of user `user_id`
// with the time of the check. -1, storing nothing, when the same code was
// accepted so recently that it would still verify; else 0.
int record_totp_code(const char *code, int user_id);

// Three distinct positions of a keyword of `length` characters (at least
// 3), ascending, for the keyword prompt. 0, or -1 without random numbers.
int draw_keyword_positions(int length, int positions[3]);

// Whether an authenticator answer has the form of a code: six digits.
bool totp_answer_well_formed(const char *answer);
