// The one order in which the gateway offers credentials to a server: the
// server's stored key (or the mapped account's), the gateway's own key
// files, then the password by the password method, or by
// keyboard-interactive when only that is offered. The session engine,
// krcp's destination and the tunnel all log in with it; each tells the
// user about a step in its own way.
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

struct walk_voice {
    // Tells the user about a step, in the caller's words.
    std::function<void(walk_step)> tell;
    // Asks for a password when none is stored, into a buffer of `size`
    // bytes; empty when nobody can be asked (a parallel run, a dialog that
    // asks itself).
    std::function<password_answer(char *buf, std::size_t size)> ask_password;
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
