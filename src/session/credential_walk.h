// The one order in which the gateway offers credentials to a server: the
// server's stored key (or the mapped account's), the gateway's own key
// files, then the password by the password method, or by
// keyboard-interactive when only that is offered. The session engine,
// krcp's destination and the tunnel all log in with it; each tells the
// user about a step, and writes its error-log lines, in its own words.
//
// What the gateway holds (the stored key and password, its own key)
// belongs to the account that the record (or the SSH-user mapping) names.
// A user name typed at a prompt is the user's own login: it gets only the
// password the user types.
#pragma once

#include "session/session.h"

#include <libssh2.h>

#include <cstddef>
#include <functional>

// What one login may offer, as the server's record holds it after the
// SSH-user mapping. A secret that is empty or a marker of one that did not
// decrypt counts as none.
struct login_credentials {
    const char *server_name;  // for the error log
    const char *user;
    const char *key;  // private key text
    const char *passphrase;
    const char *password;
    const char *key_files_passphrase;  // the site's, for the gateway's key files
    // The user name was typed at a prompt: no key and no stored password
    // is offered, only a password that ask_password gives.
    bool typed_user = false;
};

// The steps of the walk that did not let the user in.
enum class walk_step {
    key_files_refused,   // the gateway's key files (after the stored key, if any)
    no_key_method,       // the server takes no public key
    no_password_method,  // neither password nor keyboard-interactive is offered
    no_password,         // none stored and none given
    password_refused,
    keyboard_interactive_refused,
};

enum class password_answer { given, none, terminal_error };

// The error-log lines of a road's refused steps, each written as
// "<line> (<server>, <user>): <the library's error text>"; the two password
// lines carry the library's error code after the user when
// `password_code` is set. A refused stored key is "Authentication by SSH
// key DB failed" on every road.
struct walk_log_lines {
    const char *key_files_refused;
    const char *password_refused;
    const char *keyboard_interactive_refused;
    bool password_code = false;
};

struct walk_voice {
    // Tells the user about a step, in the caller's words.
    std::function<void(walk_step)> tell;
    // Asks for a password when none is stored, into a buffer of `size`
    // bytes; empty when nobody can be asked (a parallel run, a dialog that
    // asks itself).
    std::function<password_answer(char *buf, std::size_t size)> ask_password;
    // The road's own lines in the error log.
    walk_log_lines log;
};

enum class walk_result { done, failed, terminal_error };

// The server's authentication methods for the user. Null when it names
// none: the session is then authenticated already (a server that lets the
// user in without any method), or the library's reason is in the error log.
const char *list_auth_methods(LIBSSH2_SESSION *session, const char *user);

// Walks the credentials in their order over the methods the server
// offers, until one lets the user in. The keyboard-interactive answer is
// the session's own (its abstract pointer points at `answer`). Each
// refused key or password leaves its line in the error log.
walk_result walk_credentials(LIBSSH2_SESSION *session, const char *methods, const login_credentials &credentials,
                             kbdint_answer &answer, const walk_voice &voice);

// The gateway's own key pair, with the site's pass phrase for it. 0 when
// the server took it.
int authenticate_with_gateway_key(LIBSSH2_SESSION *session, const char *user, const char *passphrase);
