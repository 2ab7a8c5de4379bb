// SSH users and the mapping that decides whose credentials a gateway user
// logs in to a server with: the server's own, an SSH user's assigned to the
// user or to the user's group, or the user's own (pass-through).
#pragma once

#include "db/servers.h"

#include <mutex>

// Orders the lookups of the mapping, the workers' server loads and the
// session engine's row writes. It protects no connection (every operation
// opens its own); never take it twice on one thread.
// Threads: the main thread (its own sessions, the menu's mappings) and the
// workers of a parallel run take it; the watchdog never does (its lookups
// read the database afresh on their own connection). The records these
// operations read besides their own (current_user, db_config,
// log_key_material) are written only before the watchdog and the workers
// start, so holding it around a statement is all the order there is.
extern std::mutex db_mutex;

struct ssh_user_record {
    int id;
    char unmanaged;  // 'Y': one password and key for every server
    char username[33];
    char password[257];
    char ssh_private_key[8192];
    char ssh_passphrase[257];
};

// A managed SSH user's credentials on one server.
struct ssh_credentials {
    int id;
    int server_id;
    int ssh_user_id;
    char encrypted_password[4096];
    char password[257];
    char ssh_private_key[8192];
    char ssh_public_key[8192];
    char ssh_passphrase[257];
};

// Loads by id when id >= 0, else by user name. 0, or -1 when there is no
// such row or a statement failed (then curses is left showing the generic
// error text and the process goes on).
int load_ssh_user(ssh_user_record &user, int id, const char *username);
// 0, or -1 when there is no row or a statement failed.
int load_ssh_user_credentials(ssh_credentials &creds, int ssh_user_id, int server_id);

// Applies the mapping to a server whose details were just loaded;
// login_name is the gateway account's, the SSH user of pass-through.
// 1: no rule applies, the server's own credentials stay (ssh_user_mode 0);
// 0: a mapped SSH user (mode 1) or pass-through (mode 2) was applied;
// -1: the assigned SSH user or its credentials could not be loaded (the
// credentials are emptied, mode 1). Callers must not use the server on -1.
// Takes db_mutex itself.
int map_ssh_user(server_record &server, const char *login_name);
