/*
 * Logs a user in to a server over libssh2. list_auth_methods fetches the methods the server
 * offers. walk_credentials then tries the stored key, the gateway key (through
 * authenticate_with_gateway_key) and finally one password step. A password the user types lives in
 * a wiped buffer that belongs to the walk. answer.password is set only around the
 * keyboard-interactive call, where kbdint_password_cb reads it.
 */
#include "session/credential_walk.h"

#include "config/secrets.h"
#include "config/wiped.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t PASSWORD_WIDTH = 257;

const char *usable_or_null(const char *secret)
{
    // Null and unusable secrets both become nullptr, so a step is skipped and libssh2 gets no
    // passphrase.
    return secret && credential_usable(secret) ? secret : nullptr;
}

}  // namespace

const char *list_auth_methods(LIBSSH2_SESSION *session, const char *user)
{
    const char *methods = libssh2_userauth_list(session, user, static_cast<unsigned>(strlen(user)));
    // A null list on a session that is already authenticated means the server let the user in
    // without any method, so nothing is printed.
    if (!methods && !libssh2_userauth_authenticated(session))
        fprintf(stderr, "Supported authentication methods unavailable: %s\n", ssh_last_error(session));
    return methods;
}

int authenticate_with_gateway_key(LIBSSH2_SESSION *session, const char *user, const char *passphrase)
{
    // read at start-up with the installation's group: libssh2 opens no file
    const std::string &key = gateway_private_key();
    // An empty key returns -1 without calling the library, and the walk counts that as a refusal.
    if (key.empty())
        return -1;
    return libssh2_userauth_publickey_frommemory(session, user, strlen(user), nullptr, 0, key.data(), key.size(),
                                                 usable_or_null(passphrase));
}

walk_result walk_credentials(LIBSSH2_SESSION *s, const char *methods, const login_credentials &c,
                             kbdint_answer &answer, const walk_voice &voice)
{
    const unsigned ulen = static_cast<unsigned>(strlen(c.user));
    auto log_password_refusal = [&](const char *line) {
        log_auth_failure(line, c.server_name, c.user, s, voice.log.password_code);
    };
    if (!auth_method_offered(methods, "publickey")) {
        voice.tell(walk_step::no_key_method);
    } else if (!c.typed_user) {
        bool done = false;
        if (const char *key = usable_or_null(c.key)) {
            done = libssh2_userauth_publickey_frommemory(s, c.user, ulen, nullptr, 0, key, strlen(key),
                                                         usable_or_null(c.passphrase)) == 0;
            if (!done)
                log_auth_failure("Authentication by SSH key DB failed", c.server_name, c.user, s);
        }
        // The gateway key is tried only when no stored key was usable or the stored key was
        // refused. Only this refusal is told to the user; a stored-key refusal is just logged.
        if (!done && authenticate_with_gateway_key(s, c.user, c.key_files_passphrase) != 0) {
            voice.tell(walk_step::key_files_refused);
            log_auth_failure(voice.log.key_files_refused, c.server_name, c.user, s);
        }
    }
    // This check runs even when no key was tried, so a session the server already let in goes no
    // further.
    if (libssh2_userauth_authenticated(s))
        return walk_result::done;

    const bool has_password = auth_method_offered(methods, "password");
    // Keyboard-interactive is used only when the password method is missing.
    if (!has_password && !auth_method_offered(methods, "keyboard-interactive")) {
        voice.tell(walk_step::no_password_method);
        return walk_result::failed;
    }

    wiped_text<PASSWORD_WIDTH> typed;
    // A typed user name never gets the stored password.
    const char *password = c.typed_user ? nullptr : usable_or_null(c.password);
    if (!password) {
        // Without ask_password the answer is none, which ends in no_password.
        password_answer given = voice.ask_password ? voice.ask_password(typed.text, sizeof typed.text) : password_answer::none;
        if (given == password_answer::terminal_error)
            return walk_result::terminal_error;
        // An empty typed password counts as none given.
        if (given != password_answer::given || typed.text[0] == '\0') {
            voice.tell(walk_step::no_password);
            return walk_result::failed;
        }
        password = typed.text;
    }

    walk_result result = walk_result::done;
    if (has_password) {
        if (libssh2_userauth_password_ex(s, c.user, ulen, password, static_cast<unsigned>(strlen(password)), nullptr) !=
            0) {
            voice.tell(walk_step::password_refused);
            log_password_refusal(voice.log.password_refused);
            result = walk_result::failed;
        }
    } else {
        // The pointer may point into the typed buffer. It is cleared after the call, so the
        // callback never sees it once the buffer is wiped at return.
        answer.password = password;
        if (libssh2_userauth_keyboard_interactive_ex(s, c.user, ulen, kbdint_password_cb) != 0) {
            voice.tell(walk_step::keyboard_interactive_refused);
            log_password_refusal(voice.log.keyboard_interactive_refused);
            result = walk_result::failed;
        }
        answer.password = nullptr;
    }
    return result;
}
