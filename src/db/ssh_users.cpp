/*
 * Loads SSH users and their per-server credentials, and decides which credentials a server record
 * is logged in with. map_ssh_user tries these in order: the server's opt-out flag, an SSH user set
 * on current_user, one assigned to the user's group for the server's group, and pass-through. For
 * an SSH user it calls load_ssh_user, and for a managed one it then calls
 * load_ssh_user_credentials. Before any switch it saves the server's own user and password into
 * the actual_ fields and empties the other credentials. load_ssh_user leaves db_mutex to its
 * caller, while the other lookups take it themselves.
 */
#include "db/ssh_users.h"

#include "common/term.h"
#include "common/text.h"
#include "config/secrets.h"
#include "db/db.h"
#include "db/loader_support.h"
#include "db/settings.h"
#include "db/user.h"

#include <cstdio>
#include <memory>

std::mutex db_mutex;

namespace {

// Reads the first row of a statement. 1 a row, 0 none, -1 the statement
// failed (already reported; curses is left showing the generic error).
int first_row_or_fail(db_conn &conn, const std::string &stmt, db_result &res, db_row &row)
{
    res = db_select(conn, stmt);
    if (!res) {
        // On a failed statement end_screen(1, nullptr) runs and -1 comes back; callers here treat
        // this the same as finding no row.
        end_screen(1, nullptr);
        return -1;
    }
    row = res.fetch();
    return row ? 1 : 0;
}

// Clears what a switch replaces; callers copy ssh_user and password into the actual_ fields first,
// because this loses them.
void empty_credentials(server_record &server)
{
    set_field(server.ssh_user, "");
    set_field(server.password, "");
    set_field(server.ssh_key, "");
    set_field(server.passphrase, "");
    // The panel's login address carries the server's own password.
    set_field(server.cp_url, "");
}

}  // namespace

int load_ssh_user(ssh_user_record &user, int id, const char *username)
{
    // With a negative id and no name there is nothing to look up, so -1 comes back without a
    // query.
    if (id < 0 && (!username || !*username))
        return -1;
    db_conn conn;
    db_connect(conn, false);
    // A non-negative id wins over the name, e.g. id 0 looks up row 0 even when a name is given.
    std::string stmt =
        id >= 0 ? db_stmt(conn,
                          "SELECT `id`, `username`, `password`, `ssh_private_key`, `ssh_passphrase`, `unmanaged` "
                          "FROM `%Pssh_users` WHERE `id`='%d'",
                          {id})
                : db_stmt(conn,
                          "SELECT `id`, `username`, `password`, `ssh_private_key`, `ssh_passphrase`, `unmanaged` "
                          "FROM `%Pssh_users` WHERE `username`='%s'",
                          {username});
    db_result res;
    db_row row;
    if (first_row_or_fail(conn, stmt, res, row) != 1)
        return -1;

    // Empty columns leave the caller's id and username as they were.
    if (!row.view(0).empty())
        user.id = row.num(0);
    if (!row.view(1).empty())
        set_field(user.username, row.view(1));
    loader::decrypt_marked(user.password, row, 2, "ERROR 8410\n");
    loader::decrypt_marked(user.ssh_private_key, row, 3, "ERROR 8411\n");
    loader::decrypt_marked(user.ssh_passphrase, row, 4, "ERROR 8412\n");
    // Any value other than 'Y', an empty one included, reads as managed.
    user.unmanaged = row.flag(5) == 'Y' ? 'Y' : 'N';
    return 0;
}

int load_ssh_user_credentials(ssh_credentials &creds, int ssh_user_id, int server_id)
{
    // Takes db_mutex itself, so the caller must not hold it; map_ssh_user releases it before
    // calling here.
    std::lock_guard<std::mutex> lock(db_mutex);
    db_conn conn;
    db_connect(conn, false);
    db_result res;
    db_row row;
    std::string stmt = db_stmt(conn,
                               "SELECT `id`, `server_id`, `ssh_user_id`, `password`, `ssh_private_key`, "
                               "`ssh_public_key`, `ssh_passphrase` FROM `%Pssh_user_credentials` "
                               "WHERE `ssh_user_id`='%d' AND `server_id`='%d'",
                               {ssh_user_id, server_id});
    if (first_row_or_fail(conn, stmt, res, row) != 1)
        return -1;

    if (!row.view(0).empty())
        creds.id = row.num(0);
    if (!row.view(1).empty())
        creds.server_id = row.num(1);
    if (!row.view(2).empty())
        creds.ssh_user_id = row.num(2);
    // encrypted_password keeps the stored text of the password column, while password receives
    // that same column decrypted.
    if (!row.view(3).empty())
        set_field(creds.encrypted_password, row.view(3));
    loader::decrypt_marked(creds.password, row, 3, "ERROR 7410\n");
    loader::decrypt_marked(creds.ssh_private_key, row, 4, "ERROR 7410\n");
    // An empty public key is stored as the empty marker, not as an empty string.
    if (row.view(5).empty())
        set_field(creds.ssh_public_key, marker_empty());
    else
        set_field(creds.ssh_public_key, row.view(5));
    loader::decrypt_marked(creds.ssh_passphrase, row, 6, "ERROR 7410\n");
    return 0;
}

namespace {

// The SSH user assigned to the user's group for the server's group, or -1.
int group_ssh_user(const server_record &server)
{
    std::lock_guard<std::mutex> lock(db_mutex);
    db_conn conn;
    db_connect(conn, false);
    db_result res;
    db_row row;
    std::string stmt = db_stmt(conn,
                               "SELECT `ssh_user_id` FROM `%Pusergroup_servergroup_sshuser` "
                               "WHERE `usergroup_id`='%d' AND `servergroup_id`='%d'",
                               {current_user.usergroup_id, server.servergroup_id});
    // A missing row, an empty value and a negative id all give -1; an id of 0 is returned as a
    // real assignment.
    if (first_row_or_fail(conn, stmt, res, row) != 1)
        return -1;
    if (row.view(0).empty())
        return -1;
    int id = row.num(0);
    return id >= 0 ? id : -1;
}

// Heap records: worker threads run the mapping on 512 KiB stacks.
template <typename T>
struct wiped_record {
    // make_unique value-initializes, so each record starts zeroed, and the destructor wipes it on
    // every return, the -1 paths included.
    std::unique_ptr<T> rec = std::make_unique<T>();
    ~wiped_record() { OPENSSL_cleanse(rec.get(), sizeof(T)); }
};

}  // namespace

int map_ssh_user(server_record &server, const char *login_name)
{
    // Reset first so that each return leaves a defined mode; the -1 paths return with mode 1.
    server.ssh_user_mode = 0;
    if (server.ignore_subssh == 'Y')
        return 1;

    // An SSH user set on the user (an id above 0) takes precedence; the group assignment is looked
    // up only otherwise.
    int chosen = current_user.ssh_user_id > 0 ? current_user.ssh_user_id : group_ssh_user(server);

    if (chosen >= 0) {
        set_field(server.actual_ssh_user, server.ssh_user);
        set_field(server.actual_password, server.password);
        empty_credentials(server);
        server.ssh_user_mode = 1;

        wiped_record<ssh_user_record> user;
        int rc;
        {
            // db_mutex is held only around load_ssh_user, which does not take it, and is released
            // before load_ssh_user_credentials, which does.
            std::lock_guard<std::mutex> lock(db_mutex);
            rc = load_ssh_user(*user.rec, chosen, nullptr);
        }
        if (rc < 0) {
            fputs("Unable to load Sub-SSH user\n", stderr);
            return -1;
        }
        set_field(server.ssh_user, user.rec->username);
        // An unmanaged SSH user has one password and key for every server, so no per-server lookup
        // follows.
        if (user.rec->unmanaged == 'Y') {
            set_field(server.password, user.rec->password);
            set_field(server.ssh_key, user.rec->ssh_private_key);
            set_field(server.passphrase, user.rec->ssh_passphrase);
            return 0;
        }
        wiped_record<ssh_credentials> creds;
        // A managed user needs a credentials row for this server id; without one the server keeps
        // its emptied credentials and -1 comes back.
        if (load_ssh_user_credentials(*creds.rec, user.rec->id, server.id) < 0) {
            fputs("Unable to load Sub-SSH user credentials\n", stderr);
            return -1;
        }
        set_field(server.password, creds.rec->password);
        set_field(server.ssh_key, creds.rec->ssh_private_key);
        set_field(server.passphrase, creds.rec->ssh_passphrase);
        return 0;
    }

    char site_choice;
    {
        // The site value is read under settings_mutex, the lock a settings reload swaps under.
        std::lock_guard<std::mutex> lock(settings_mutex);
        site_choice = site_settings.user_pass_through;
    }
    const char choice = current_user.user_pass_through;
    // 'Y' on the user always passes through, and 'S' follows the site: 'S' with a site 'Y' passes
    // through, 'S' with a site 'N' returns 1, and any other value returns 1.
    if (choice == 'Y' || (choice == 'S' && site_choice == 'Y')) {
        set_field(server.actual_ssh_user, server.ssh_user);
        set_field(server.actual_password, server.password);
        empty_credentials(server);
        server.ssh_user_mode = 2;
        // The gateway login name (empty when none is given) becomes the SSH user, and the user's
        // own stored password, key and passphrase replace the server's.
        set_field(server.ssh_user, login_name ? login_name : "");
        set_field(server.password, current_user.epw);
        set_field(server.ssh_key, current_user.ssh_private_key);
        set_field(server.passphrase, current_user.ssh_passphrase);
        return 0;
    }
    return 1;
}
