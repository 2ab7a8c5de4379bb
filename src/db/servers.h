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

// A whole record on the heap (it is large, and worker threads have small
// stacks), zeroed; its decrypted credentials are wiped before the memory
// is given back.
struct server_record_wipe {
    void operator()(server_record *server) const;
};
using server_record_owner = std::unique_ptr<server_record, server_record_wipe>;
server_record_owner new_server_record();

// What the server menu shows and searches of one listed server. The texts
// are cut as the record's fields of the same names cut them and live in
// the list's own text store (see server_array), so that a list of tens of
// thousands of servers takes little more memory than its texts. The rest
// of a server's record is loaded when it is opened: find_server_by_id,
// then load_server_details.
struct menu_server {
    int id;
    const char *name;
    const char *ip_address;
    const char *description;
    const char *machine_id;
    const char *menu_label;
    const char *other_ips;  // every non-main address followed by one blank
};

// The servers of the current menu visit or multi-server run, and the store
// of their texts; both go together. Read like a vector of entries.
class server_array {
public:
    using entries = std::vector<std::unique_ptr<menu_server>>;

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const std::unique_ptr<menu_server> &operator[](size_t i) const { return entries_[i]; }
    const std::unique_ptr<menu_server> &front() const { return entries_.front(); }
    const std::unique_ptr<menu_server> &back() const { return entries_.back(); }
    entries::const_iterator begin() const { return entries_.begin(); }
    entries::const_iterator end() const { return entries_.end(); }

    // Drops every entry and text.
    void clear();
    // A new entry with the id and every text empty. Running out of memory
    // ends the process with "Not enough memory".
    menu_server &add(int id);
    // A copy of the text in the store, cut to width - 1 bytes as a field
    // of that width would cut it.
    const char *store(std::string_view text, size_t width);
    // Keeps the entries for which keep(entry) holds.
    template <typename F>
    void keep_if(F keep)
    {
        std::erase_if(entries_, [&](const auto &e) { return !keep(*e); });
    }
    // Drops the entries from n on.
    void truncate(size_t n)
    {
        if (n < entries_.size())
            entries_.resize(n);
    }

private:
    entries entries_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t block_used_ = 0;
};
extern server_array menu_servers;

constexpr int MAX_MENU_SERVERS = 50000;

// The SQL condition over the servers table (which the statement names
// `servers`) that holds for exactly the servers current_user may reach.
// Append it in brackets: "... AND (%r)".
std::string build_server_acl_condition(db_conn &conn);

// Replaces menu_servers with n empty entries; running out of memory ends
// the process with "Not enough memory".
void alloc_servers(int n);

// Fills menu_servers with the reachable servers of a group (list_mode other
// than 'Y'; group 0 is "All servers", a supergroup when
// selected_group_is_super is 'Y') or of the mExec list
// selected_mexec_list_id (list_mode 'Y'), ordered by name. Beyond
// MAX_MENU_SERVERS the servers with the lowest ids are kept. Returns the
// number of entries, at least 1 (the "No server" placeholder). A failed
// statement ends the process.
int load_servers(int group_id, char list_mode);

// Fills the fields that a list gives a server (id, host_id, is_hostnode,
// ignore_subssh, name, ip_address, tunnel_host, group_name, description,
// machine_id, menu_label, other_ips; empty actual_ssh_user and
// actual_password) for a server the user may reach now. 1 found; -1 no
// such server any more, or not reachable; -2 a statement failed.
int find_server_by_id(server_record &server, int id);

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
