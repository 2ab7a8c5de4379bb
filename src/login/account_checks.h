// The checks that decide whether a gateway user may log in, and the
// re-checks that the menu and the session code repeat during a login.
#pragma once

#include "db/user.h"

// Sets the user's row to suspended (status 0) with the reason, on this node
// and the other one. A failed statement ends the process.
void suspend_user(const user_record &user, const char *reason);

// Returns only while the user's row says active; otherwise ends the
// process with "Account suspended. Contact administrator. [E3]".
void check_account_status(const user_record &user);

// The refusal of a login whose account is not active (status "SUSPENDED").
[[noreturn]] void refuse_suspended_account();

// Returns only while current_user has not expired; otherwise suspends the
// account, marks the login row "EXPIRED" and ends the process.
void check_account_expiry();

// The client address allow-list of current_user: 0 allowed, -1 not
// ("127.0.0.1" always passes; a database error counts as not allowed).
int check_user_ip(const char *address);

// The checks of a login, in their order: the gateway user, password age,
// preferences and language, status, expiry, inactivity, function rights,
// the krsh right and the address allow-list. Returns only when all pass;
// every failure is a refusal.
void run_account_checks();
