// The gateway user of this login, as the users table describes it.
#pragma once

#include "db/db.h"

#include <cstddef>
#include <ctime>

struct user_record {
    int id;  // 0: no such user
    int ldap_id;
    int usergroup_id;
    int ssh_user_id;
    int priv;  // failed second-factor answers so far
    int status;
    int change_pw;
    int jail;
    int commandgroup_id;
    int last_tfa;
    char command_guard_type;
    char ip_enable;
    char user_pass_through;
    char force_tfa;
    // the user's own credentials for pass-through logins, decrypted
    char epw[257];
    char ssh_private_key[8192];
    char ssh_passphrase[257];
    char email[257];
    // second-factor material and hand-off tokens: hashed (esc) or still
    // encrypted until the login step that needs them
    char esc[1025];
    char eak[4097];
    char egs[4097];
    char eyk[4097];
    char eyk2[4097];
    char saml_auth[4097];
    char ews[4097];
    char gac_last[1025];
    char last_login_from[46];
    int set_duo;
    time_t expire_ts;
    time_t gac_ts;
    time_t last_activity;
    time_t lpwc_ts;
};

// Filled once at login, on the main thread; read by every thread.
extern user_record current_user;

// Reads the user with this login name into current_user. Without exactly
// one matching row the record reads as "no user" (id 0). A failed
// statement ends the process.
void load_user(const char *username);

// End of the current user's web-panel session: the wse column read
// afresh, 0 when it is NULL or the row is gone. A failed statement ends
// the process.
time_t load_web_session_end();

// Width of a buffer that holds a whole e-mail address.
constexpr size_t USER_EMAIL_WIDTH = 257;

// Puts the e-mail address of user `user_id` into buf (cut to size-1),
// or the empty text unless exactly one row matches. A null buffer does
// nothing. A failed statement ends the process.
void load_user_email(int user_id, char *buf, size_t size);

// A write to users: a failed statement ends the process (it must not be
// lost silently), and the other node gets the same statement.
void user_write(const char *tmpl, std::initializer_list<db_arg> args);

// The status column of user `user_id` read afresh (1: active), or -1 when
// there is no such row. A failed statement ends the process.
int load_user_status(int user_id);

// The count of failed second-factor answers (`priv`) of user `user_id`.
// Every change is made in one statement here and on the other node; a
// failed statement ends the process.
// Stores `count`.
void set_user_priv(int count, int user_id);
// Adds one, but only while the account is active and the count is at most
// `limit`, so that parallel logins share one count. Returns the new count,
// or -1 when nothing was added.
int count_tfa_failure(int user_id, int limit);
// Takes one back (never below 0): for an answer that could not be checked.
void uncount_tfa_failure(int user_id);
