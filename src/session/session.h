// The session engine: one SSH connection from the gateway to one target
// server for one interactive login, one command or one file copy.
#pragma once

#include "config/secrets.h"
#include "db/activity.h"
#include "db/preferences.h"
#include "db/servers.h"
#include "db/settings.h"
#include "db/user.h"

#include <libssh2.h>

// Sets up the SSH library once, on the main thread, before any worker
// thread can start a session. 0, or the library's error code.
int init_ssh_library();

// mode: 'S' shell or command, 'C' upload, 'D' download.
// command: the command ('S'; null or empty for an interactive login), the
// local file ('C') or the remote file ('D'). second_path: the remote
// destination ('C') or the base name of the local destination ('D').
// run_id: "" for a session a person watches, else the parallel run's id.
// Returns 0 when the session ran to its end; 1 when it was refused or
// failed before doing its work; 2, 4, 5 or 7 when the escalation dialogue
// could not write the output, write the channel, read the channel, or the
// server closed.
int run_server_session(const char *terminal_type, const char *login_name, const user_record &user,
                       row_id gwactivity_id, const preferences_record &prefs, const settings_record &settings,
                       const server_record &server, const char *command, char mode, const char *second_path,
                       const char *run_id, const key_material &keys, int virtual_flag);

// 1 when a login with this server's own credentials must switch to a
// privileged user (su, sudo or enable), else 0.
int needs_privilege_escalation(const server_record &server);

// Stores the host-key fingerprint of a first connection on the server's
// row (and the other node's). A failed statement ends the process.
void save_server_fingerprint(const server_record &server, const char *hex);

// The host key of a fresh handshake against the server's stored
// fingerprint, trusted on first use: with none stored it is stored. `hex`
// receives the key's SHA-1 as 40 lowercase hex characters ("" when the
// library gives none). 0 when trusted, -1 when the key differs.
int check_host_fingerprint(LIBSSH2_SESSION *session, const server_record &server, char (&hex)[41]);

// Where a connection to the server goes: its tunnel host, else its name
// or address as its use_dns (and the site's) says.
const char *server_connect_host(const server_record &server, const settings_record &settings);
// The library's text of the session's last error ("" when none).
const char *ssh_last_error(LIBSSH2_SESSION *session);
// "<what> (<server>, <user>): <the library's last error>" in the error log,
// with the library's error code after the user when `with_code` is set.
// The names come from the database or the keyboard: they are logged as
// text, so none can forge a log line or reach the terminal of its reader.
void log_auth_failure(const char *what, const char *server_name, const char *user, LIBSSH2_SESSION *session,
                      bool with_code = false);
// Whether the server's list of authentication methods names `method`.
bool auth_method_offered(const char *methods, const char *method);

// Ctrl-C sets `interrupted` while armed; disarming ignores SIGINT again
// and clears the flag.
void arm_interrupt();
void disarm_interrupt();

// Keyboard-interactive answers. The session's abstract pointer must point
// at a kbdint_answer.
struct kbdint_answer {
    const char *password;  // what kbdint_password_cb answers with
};
void kbdint_password_cb(const char *name, int name_len, const char *instruction, int instruction_len,
                        int num_prompts, const LIBSSH2_USERAUTH_KBDINT_PROMPT *prompts,
                        LIBSSH2_USERAUTH_KBDINT_RESPONSE *responses, void **abstract);
// Shows each prompt on the terminal and reads the user's answer (without
// echo when the server asks for none).
void kbdint_prompt_cb(const char *name, int name_len, const char *instruction, int instruction_len,
                      int num_prompts, const LIBSSH2_USERAUTH_KBDINT_PROMPT *prompts,
                      LIBSSH2_USERAUTH_KBDINT_RESPONSE *responses, void **abstract);
