// Target servers: the record, the rule that decides which servers the
// current user may reach, the server lists of the menu and of multi-server
// runs, the details loader and the lookups by address and by name.
//
// A record is filled in layers, each time a server is used or shown: a list
// loader or lookup, then load_server_details, then map_ssh_user.
#pragma once

#include "db/db.h"
#include "db/settings.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct server_record {
    int id;
    int host_id;             // host node of a container; 0 for none
    int ssh_port;
    int servergroup_id;      // -1 when unknown
    int ssh_private_key_id;  // saved key replacing the server's own; 0 none
    int ssh_user_mode;       // 0 own credentials, 1 mapped SSH user, 2 pass-through
    char is_hostnode;
    char ignore_subssh;
    char name[101];
    char password[257];
    char actual_password[257];
    char keep_password;  // 'O': one-time password asked by keyboard-interactive
    char ssh_key[8192];
    char passphrase[257];
    char ip_address[46];
    char tunnel_host[101];
    char enable_ssh;  // 'Y', 'N', or 'H' (container entered through its host node)
    char ssh_user[33];
    char actual_ssh_user[33];
    char switch_user[33];
    char switch_password[257];
    char switch_sudo;  // 'N' su, 'Y' sudo, 'E' enable
    char prompt1[51];
    char prompt2[51];
    char prompt3[51];
    char group_name[101];
    char description[101];
    char rack_id[21];
    char machine_id[21];
    char comments[1024];
    char menu_label[129];
    char fingerprint[41];
    char other_ips[1024];
    char use_dns;  // 'Y' by name, 'S' as the site says, else by address
    // control-panel login address; only while the server's own credentials
    // are in use (the SSH-user mapping empties it)
    char cp_url[512];
    char host_name[101];
    char datacenter[21];
};

// The servers of the current menu visit or multi-server run, one heap
// record each (a record is about 12 KiB). The vector's size is the entry
// count.
using server_array = std::vector<std::unique_ptr<server_record>>;
extern server_array menu_servers;

constexpr int MAX_MENU_SERVERS = 50000;

// The SQL condition over `servers` (alias `servers`, `host_id` unqualified)
// that holds for exactly the servers current_user may reach. Append it in
// brackets: "... AND (%r)".
std::string build_server_acl_condition(db_conn &conn);

// Replaces menu_servers with n empty records; running out of memory ends
// the process with "Not enough memory".
void alloc_servers(int n);

// Fills menu_servers with the reachable servers of a group (list_mode other
// than 'Y'; group 0 is "All servers", a supergroup when group_is_super is
// 'Y') or of the mExec list mexec_list_id (list_mode 'Y'). Returns the
// number of entries, at least 1 (the "No server" placeholder). A failed
// statement ends the process.
int load_servers(int group_id, char list_mode, char group_is_super, int mexec_list_id);

// Adds the connection fields (and with mode 'Y' the descriptive details,
// with 'C' the name and addresses) to a record whose id is set. No access
// rule is applied here. 0, or -1 when the server or its main address does
// not exist.
int load_server_details(server_record &server, char mode, const settings_record &settings);

// 1 found and filled; 0 no server has the address; -1 several servers
// have it, or it is not reachable for the user; -2 a statement failed.
int find_server_by_ip(server_record &server, const char *address);
// 1 found and filled; -1 no reachable server has the name; -2 a statement
// failed.
int find_server_by_name(server_record &server, const char *name);

// Percent-encodes everything but the unreserved URL characters; used for
// the values of the control-panel login address.
std::string url_encode(std::string_view text);
