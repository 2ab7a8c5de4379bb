/*
 * Reads servers from the database for the menu and for opening connections, limited by the user's
 * access rights. build_server_acl_condition turns the rights of current_user into one SQL
 * condition. load_servers and the find_server lookups join that condition into their own
 * statements, so reachability and reading happen in one query. load_servers fills the global
 * menu_servers: each entry's texts are copied into large blocks held by the array and stay valid
 * until the array is cleared. The lookups and load_server_details fill a single server_record and
 * decrypt its secret fields. server_record_wipe cleanses such a record before freeing it.
 */
#include "db/servers.h"

#include "common/i18n.h"
#include "common/term.h"
#include "common/text.h"
#include "config/secrets.h"
#include "db/loader_support.h"
#include "db/preferences.h"
#include "db/user.h"
#include "login/login_state.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

server_array menu_servers;

namespace {

// One side of the rule: server x, whose server group is g, is permitted.
// Individual grants are the loosest-binding alternative, so they outweigh
// every denial. The group grants and denials are looked up by the group
// (a set of at most a few hundred ids) rather than by a list of every
// server in those groups, so that a list costs what it shows, not what the
// user may reach.
std::string permitted(db_conn &conn, std::string_view x, std::string_view g)
{
    const int ug = current_user.usergroup_id;
    const int uid = current_user.id;
    // In SQL, AND binds tighter than OR, so the whole expression reads: ((the user group grants g,
    // or the user has an access 'Y' row for g) and x has no 'N' row and g has no 'N' row), or x
    // has a 'Y' row. For example, a server whose group nobody grants, but which has a user 'Y'
    // row, is permitted. The ten values fill the placeholders strictly in order.
    return db_stmt(conn,
                   "(%r IN (SELECT `servergroup_id` FROM `%Pusergroup_servergroup_acls` WHERE `usergroup_id`='%d') "
                   "OR %r IN (SELECT `servergroup_id` FROM `%Puser_servergroup_acls` WHERE `access`='Y' AND "
                   "`user_id`='%d')) "
                   "AND %r NOT IN "
                   "(SELECT `server_id` FROM `%Puser_server_acls` WHERE `user_id`='%d' AND `access`='N') "
                   "AND %r NOT IN "
                   "(SELECT `servergroup_id` FROM `%Puser_servergroup_acls` WHERE `user_id`='%d' AND `access`='N') "
                   "OR %r IN "
                   "(SELECT `server_id` FROM `%Puser_server_acls` WHERE `user_id`='%d' AND `access`='Y')",
                   {db_raw(g), ug, db_raw(g), uid, db_raw(x), uid, db_raw(g), uid, db_raw(x), uid});
}

// format takes the error number, then its text; this is followed by the fatal exit.
void alloc_failure(const char *format)
{
    fprintf(stderr, format, ENOMEM, strerror(ENOMEM));
    fatal_exit(1, _("Not enough memory"));
}

// A column value of 0 or below takes the site default. For example, with a default of 2222 the
// result is 2222; with a default of 0 it is 22.
int ssh_port_of(const db_row &row, unsigned col, int default_port)
{
    int port = row.num(col);
    if (port > 0)
        return port;
    return default_port > 0 ? default_port : 22;
}

// A zero char from row.flag takes the fallback; any other value is returned as read.
char flag_or(const db_row &row, unsigned col, char fallback)
{
    char c = row.flag(col);
    return c ? c : fallback;
}

// Appends each non-main address and a blank; a failed statement is
// reported and leaves what was read so far.
void load_other_ips(db_conn &conn, server_record &server)
{
    // The field is emptied first, so it holds only this server's addresses. Two extra addresses a
    // and b give "a b ", with a trailing blank.
    set_field(server.other_ips, "");
    db_result res = db_select(
        conn, db_stmt(conn, "SELECT `ip` FROM `%Pips` AS `ips` WHERE `server_id`='%d' AND `ips`.`main`=0",
                      {server.id}));
    while (db_row row = res.fetch()) {
        append_field(server.other_ips, row.view(0));
        append_field(server.other_ips, " ");
    }
}

// The text beside a server's name in the menu, from its fields as the
// record holds them (each already cut to its width).
std::string menu_label_of(std::string_view ip_address, char is_hostnode, int host_id, std::string_view group_name,
                          std::string_view description)
{
    std::string label;
    // The address appears only for users holding the view_ip right.
    if (acl_flags.view_ip == 'Y')
        label.append(ip_address);
    // A host node gets the [HN] tag even if host_id is set. For example, view_ip 'Y', address h,
    // host node, group web and description db give "h [HN] (web) db".
    if (is_hostnode == 'Y')
        label.append(_(" [HN]"));
    else if (host_id > 0)
        label.append(_(" [virtual]"));
    label.append(" (").append(group_name).append(") ").append(description);
    return label;
}

// A column cut as a field of that width would cut it.
std::string_view cut_to_width(std::string_view text, size_t width)
{
    // The width counts the terminating NUL. For example, width 5 keeps "abcd" of "abcdefg".
    return text.substr(0, text.size() < width - 1 ? text.size() : width - 1);
}

// What a list statement selects, in the order listed_columns reads it,
// and the tables it joins: a server without a main address, or whose
// group row does not exist, is never listed.
#define LIST_COLUMNS                                                                                                 \
    "`servers`.`id` AS `id`, `servers`.`name` AS `name`, `ips`.`ip` AS `ip_address`, "                             \
    "`servergroups`.`name` AS `group`, `servers`.`description` AS `description`, "                                 \
    "`servers`.`machineid` AS `machineid`, `servers`.`host_id` AS `host_id`, `servers`.`hostnode` AS `hostnode`, " \
    "`servers`.`tunnel_host` AS `tunnel_host`, `servers`.`ignore_subssh` AS `ignore_subssh` "
// Both macros are joined to the statement text by literal concatenation. The column order in
// LIST_COLUMNS fixes the indices read by listed_columns and by find_server_by_id (8 and 9).
#define LIST_TABLES                                                                                                  \
    "FROM `%Pservers` AS `servers` JOIN `%Pips` AS `ips` ON `servers`.`id`=`ips`.`server_id` "                     \
    "JOIN `%Pservergroups` AS `servergroups` ON `servers`.`servergroup_id`=`servergroups`.`id` "

// One row of a list statement, each text cut to the width of the field
// that keeps it.
struct listed_columns {
    // Members are built in declaration order, so menu_label, which is declared last, can read the
    // cut fields above it. Any is_hostnode value other than 'Y' becomes 'N'. The views own
    // nothing: they stay usable only as long as the text that row.view returned.
    explicit listed_columns(const db_row &row)
        : id(row.num(0)),
          name(cut_to_width(row.view(1), sizeof(server_record::name))),
          ip_address(cut_to_width(row.view(2), sizeof(server_record::ip_address))),
          group_name(cut_to_width(row.view(3), sizeof(server_record::group_name))),
          description(cut_to_width(row.view(4), sizeof(server_record::description))),
          machine_id(cut_to_width(row.view(5), sizeof(server_record::machine_id))),
          host_id(row.num(6)),
          is_hostnode(row.flag(7) == 'Y' ? 'Y' : 'N'),
          menu_label(menu_label_of(ip_address, is_hostnode, host_id, group_name, description))
    {
    }
    int id;
    std::string_view name, ip_address, group_name, description, machine_id;
    int host_id;
    char is_hostnode;
    std::string menu_label;
};

constexpr size_t OTHER_IPS_WIDTH = sizeof(server_record::other_ips);
// Each text block has 64 KiB, unless one text needs more.
constexpr size_t TEXT_BLOCK = 65536;

void report_missing_row(db_conn &conn, const std::string &stmt)
{
    fprintf(stderr, _("Row failed (%s): Error %d: %s\n"), stmt.c_str(), mysql_errno(conn.get()),
            mysql_error(conn.get()));
}

// The first row of a secondary statement of the details loader, or an
// empty row after printing why there is none.
struct first_row {
    db_result res;
    db_row row;
};
// If the select fails, row stays empty and nothing is reported here. If the select gives no row,
// the statement and the server error are printed. res is kept beside row so the result row is read
// from remains alive.
first_row secondary_row(db_conn &conn, const std::string &stmt)
{
    first_row r;
    r.res = db_select(conn, stmt);
    if (!r.res)
        return r;
    r.row = r.res.fetch();
    if (!r.row)
        report_missing_row(conn, stmt);
    return r;
}

void build_cp_url(server_record &server, const db_row &cp, const settings_record &settings)
{
    set_field(server.cp_url, "");
    // protocol, port, request_uri, request_method, user_field, username,
    // passwd_field, extra_vars
    if (!cp.is_null(3) && cp.view(3) != "GET")
        return;
    for (unsigned col : {0u, 1u, 2u, 4u, 5u, 6u, 7u})
        if (cp.is_null(col))
            return;
    const char *host = settings.use_dns == 'Y' ? server.name : server.ip_address;
    // A marker is a display text, never a password to hand to a panel.
    std::string_view password = credential_usable(server.password) ? server.password : "";
    std::string url;
    url.append(cp.view(0)).append("://").append(host).append(":").append(cp.view(1)).append(cp.view(2));
    url.append("?").append(url_encode(cp.view(4))).append("=").append(url_encode(cp.view(5)));
    url.append("&").append(url_encode(cp.view(6))).append("=").append(url_encode(password));
    if (!cp.view(7).empty())
        url.append("&").append(cp.view(7));
    set_field(server.cp_url, url);
    // url held the password, so it is wiped once set_field has copied it, possibly cut to the
    // field width.
    OPENSSL_cleanse(url.data(), url.size());
}

}  // namespace

// Letters, digits and - . _ ~ pass unchanged; every other byte becomes % and two uppercase hex
// digits. For example, "a b" gives "a%20b", and byte 0xE9 gives "%E9". The reserve covers the
// worst case of three characters per byte.
std::string url_encode(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string build_server_acl_condition(db_conn &conn)
{
    std::string by_id = permitted(conn, "`servers`.`id`", "`servers`.`servergroup_id`");
    // A server missing as host node has no group: NULL, which the rule
    // never takes for a grant.
    std::string host_group = db_stmt(
        conn, "(SELECT `host`.`servergroup_id` FROM `%Pservers` AS `host` WHERE `host`.`id`=`servers`.`host_id`)", {});
    // For the host side, the server's host_id takes the place of the server id, and the host's
    // group takes the place of the server's group.
    std::string by_host = permitted(conn, "`servers`.`host_id`", host_group);
    // A server standing alone (or a host node) needs only itself; a
    // container needs itself and its host node.
    return db_stmt(conn, "(`servers`.`host_id`='0' AND (%r)) OR ((%r) AND (%r))",
                   {db_raw(by_id), db_raw(by_id), db_raw(by_host)});
}

void server_record_wipe::operator()(server_record *server) const
{
    // The secret fields are cleansed before the memory is returned.
    OPENSSL_cleanse(server, sizeof *server);
    delete server;
}

server_record_owner new_server_record()
{
    // Value-initialized, so every field starts zeroed and every text empty.
    return server_record_owner(new server_record{});
}

void server_array::clear()
{
    // Entries are cleared along with the blocks, because their text pointers point into those
    // blocks.
    entries_.clear();
    blocks_.clear();
    block_used_ = 0;
}

menu_server &server_array::add(int id)
{
    try {
        // The new entry has the given id and empty texts.
        entries_.push_back(std::make_unique<menu_server>(menu_server{id, "", "", "", "", "", ""}));
    } catch (const std::bad_alloc &) {
        alloc_failure("Cannot allocate memory for server: (%d) %s\n");
    }
    return *entries_.back();
}

// Returns a NUL-terminated copy, cut to width - 1 characters, inside the current block. An empty
// text returns a literal "" and uses no block space. Blocks never move, so each pointer lasts
// until clear().
const char *server_array::store(std::string_view text, size_t width)
{
    text = cut_to_width(text, width);
    if (text.empty())
        return "";
    const size_t need = text.size() + 1;
    // For example, with 65530 bytes used and a need of 10, a new block is started and block_used_
    // becomes 10. A text longer than TEXT_BLOCK gets a block of exactly its own size.
    if (blocks_.empty() || block_used_ + need > TEXT_BLOCK) {
        try {
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(std::max(TEXT_BLOCK, need)));
        } catch (const std::bad_alloc &) {
            alloc_failure("Cannot allocate memory for servers: (%d) %s\n");
        }
        block_used_ = 0;
    }
    char *at = blocks_.back().get() + block_used_;
    memcpy(at, text.data(), text.size());
    at[text.size()] = '\0';
    block_used_ += need;
    return at;
}

void alloc_servers(int n)
{
    // Gives n entries with id 0 and empty texts; an n of 0 or below leaves the array empty.
    menu_servers.clear();
    for (int i = 0; i < n; ++i)
        menu_servers.add(0);
}

namespace {

int no_server()
{
    // A single placeholder entry, so a caller always sees at least one row.
    alloc_servers(1);
    menu_servers[0]->name = "No server";
    return 1;
}

// Which servers of the reachable ones a list shows: a condition over
// `servers` alone.
std::string list_selection(db_conn &conn, int group_id, bool list)
{
    // In list mode the global selected_mexec_list_id decides, and group_id is ignored.
    if (list)
        return db_stmt(conn,
                       "`servers`.`id` IN (SELECT `server_id` FROM `%Pmexeclist_servers` WHERE `mexeclist_id`='%d')",
                       {selected_mexec_list_id});
    // Group 0 adds no limit: "1" is true in SQL.
    if (group_id == 0)
        return "1";
    if (selected_group_is_super != 'Y')
        return db_stmt(conn, "`servers`.`servergroup_id`='%d'", {group_id});

    std::string members;
    db_result res = loader::select_or_exit(
        conn, db_stmt(conn,
                      "SELECT  `supergroup_servergroups`.`servergroup_id` AS `servergroup_id` "
                      "FROM `%Psupergroups` AS `supergroups` JOIN `%Psupergroup_servergroups` AS "
                      "`supergroup_servergroups` ON `supergroups`.`id`=`supergroup_servergroups`.`supergroup_id` "
                      "WHERE `supergroups`.`id`='%d'",
                      {group_id}));
    // Member groups are joined by commas, and rows with a NULL group are skipped. For example,
    // groups 3 and 7 give "`servers`.`servergroup_id` IN (3,7)".
    while (db_row row = res.fetch()) {
        if (row.is_null(0))
            continue;
        if (!members.empty())
            members += ',';
        members += std::to_string(row.num(0));
    }
    // a supergroup without member groups shows every reachable server
    if (members.empty())
        return "1";
    return "`servers`.`servergroup_id` IN (" + members + ")";
}

// Over the cap the servers with the lowest ids stay, in name order.
void keep_lowest_ids()
{
    std::vector<int> ids;
    ids.reserve(menu_servers.size());
    for (const auto &s : menu_servers)
        ids.push_back(s->id);
    // nth_element places the MAX_MENU_SERVERS-th smallest id at that index. For example, with a
    // cap of 3 and ids 9, 2, 5, 1, 7, last is 5, and servers 2, 5 and 1 stay.
    std::nth_element(ids.begin(), ids.begin() + (MAX_MENU_SERVERS - 1), ids.end());
    const int last = ids[MAX_MENU_SERVERS - 1];
    menu_servers.keep_if([last](const menu_server &s) { return s.id <= last; });
    // truncate still caps the count if an id occurs more than once.
    menu_servers.truncate(MAX_MENU_SERVERS);
}

// The other addresses of every listed server, with one statement; a failed
// statement is reported and leaves them empty.
void load_list_other_ips(db_conn &conn, const std::string &where)
{
    std::vector<std::pair<int, menu_server *>> by_id;
    by_id.reserve(menu_servers.size());
    for (const auto &s : menu_servers)
        by_id.emplace_back(s->id, s.get());
    // The pairs are sorted by id so equal_range can find every entry of one server.
    std::sort(by_id.begin(), by_id.end());

    // The rows come server by server: a server's addresses are joined,
    // then stored once.
    int current = 0;
    std::string ips;
    auto keep = [&] {
        auto [first, last] =
            std::equal_range(by_id.begin(), by_id.end(), std::pair<int, menu_server *>(current, nullptr),
                             [](const auto &a, const auto &b) { return a.first < b.first; });
        if (first == last || ips.empty())
            return;
        const char *text = menu_servers.store(ips, OTHER_IPS_WIDTH);
        for (auto it = first; it != last; ++it)
            it->second->other_ips = text;
    };
    // The same where as the list statement, so the addresses read match the servers listed. ORDER
    // BY keeps each server's rows together, which the run-by-run join below depends on.
    db_result res = db_select(conn, db_stmt(conn,
                                            "SELECT `ips`.`server_id`, `ips`.`ip` FROM `%Pips` AS `ips` "
                                            "JOIN `%Pservers` AS `servers` ON `servers`.`id`=`ips`.`server_id` "
                                            "WHERE `ips`.`main`=0 AND %r ORDER BY `ips`.`server_id`, `ips`.`id`",
                                            {db_raw(where)}));
    while (db_row row = res.fetch()) {
        if (row.num(0) != current) {
            keep();
            current = row.num(0);
            ips.clear();
        }
        // as an appended field would: each address, then a blank
        for (std::string_view piece : {row.view(1), std::string_view(" ")}) {
            // room keeps the joined text within width - 1 characters. For example, at a width of 8
            // with "abcde " held, room is 1, so only one character of the next address is kept.
            size_t room = OTHER_IPS_WIDTH - 1 - std::min(ips.size(), OTHER_IPS_WIDTH - 1);
            ips.append(piece.substr(0, std::min(piece.size(), room)));
        }
    }
    // Stores the last server's run, which no change of id has flushed.
    keep();
}

}  // namespace

int load_servers(int group_id, char list_mode)
{
    db_conn conn;
    db_connect(conn, false);
    const bool list = list_mode == 'Y';

    // The access rule is joined in: one statement decides reachability
    // and reads the list.
    const std::string where = db_stmt(conn, "(%r) AND (%r)",
                                      {db_raw(list_selection(conn, group_id, list)),
                                       db_raw(build_server_acl_condition(conn))});
    menu_servers.clear();
    {
        // The inner scope ends this result before load_list_other_ips sends its statement on the
        // same connection.
        db_result rows = loader::select_or_exit(
            conn, db_stmt(conn, "SELECT " LIST_COLUMNS LIST_TABLES "WHERE `ips`.`main`=1 AND %r "
                                "ORDER BY `name`, `servers`.`id`",
                          {db_raw(where)}));
        while (db_row row = rows.fetch()) {
            listed_columns c(row);
            menu_server &s = menu_servers.add(c.id);
            // Each text is copied into the array's blocks, cut to the width of the matching
            // server_record field.
            s.name = menu_servers.store(c.name, sizeof(server_record::name));
            s.ip_address = menu_servers.store(c.ip_address, sizeof(server_record::ip_address));
            s.description = menu_servers.store(c.description, sizeof(server_record::description));
            s.machine_id = menu_servers.store(c.machine_id, sizeof(server_record::machine_id));
            s.menu_label = menu_servers.store(c.menu_label, sizeof(server_record::menu_label));
        }
    }
    // With nothing reachable, the menu shows the single "No server" entry, and the count is 1.
    if (menu_servers.empty())
        return no_server();
    if (menu_servers.size() > static_cast<size_t>(MAX_MENU_SERVERS))
        keep_lowest_ids();
    load_list_other_ips(conn, where);
    // Returns the number of entries, which is at most MAX_MENU_SERVERS.
    return static_cast<int>(menu_servers.size());
}

// Returns -2 when the statement fails, -1 when no permitted server with a main address has this
// id, and 1 after filling the record. The actual user and password are cleared.
int find_server_by_id(server_record &server, int id)
{
    db_conn conn;
    db_connect(conn, false);
    {
        db_result res = loader::store_or_report(
            conn, db_stmt(conn,
                          "SELECT " LIST_COLUMNS LIST_TABLES "WHERE `servers`.`id`='%d' AND `ips`.`main`=1 AND (%r)",
                          {id, db_raw(build_server_acl_condition(conn))}));
        if (!res)
            return -2;
        db_row row = res.fetch();
        if (!row)
            return -1;
        listed_columns c(row);
        server.id = c.id;
        set_field(server.name, c.name);
        set_field(server.ip_address, c.ip_address);
        set_field(server.description, c.description);
        set_field(server.machine_id, c.machine_id);
        set_field(server.menu_label, c.menu_label);
        server.host_id = c.host_id;
        server.is_hostnode = c.is_hostnode;
        set_field(server.group_name, c.group_name);
        set_field(server.tunnel_host, row.view(8));
        server.ignore_subssh = row.flag(9) == 'Y' ? 'Y' : 'N';
        set_field(server.actual_ssh_user, "");
        set_field(server.actual_password, "");
    }
    load_other_ips(conn, server);
    return 1;
}

// Returns -1 without a main-address row, and 0 otherwise. Mode 'Y' adds comments, rack, machine
// id, control panel URL, datacenter and host name. Mode 'C' refreshes name, address and tunnel
// host. host_id is read from the record, so an earlier lookup must have set it.
int load_server_details(server_record &server, char mode, const settings_record &settings)
{
    server.ssh_user_mode = 0;
    db_conn conn;
    db_connect(conn, false);

    int controlpanel_id = 0;
    int datacenter_id = 0;
    {
        db_result res = loader::select_or_exit(
            conn, db_stmt(conn,
                          "SELECT `password`, `enable_ssh`, `ssh_port`, `ssh_user`, `comments`, `rackid`, "
                          "`machineid`, `fingerprint`, `name`, `ips`.`ip` AS `ip_address`, `controlpanel_id`, "
                          "`switch_user`, `switch_pass`, `prompt1`, `prompt2`, `tunnel_host`, `use_dns`, "
                          "`datacenter_id`, `switch_sudo`, `prompt3`, `ssh_key`, `passphrase`, `servergroup_id`, "
                          "`ssh_private_key_id`, `keep_password` FROM `%Pservers` AS `servers` "
                          "JOIN `%Pips` AS `ips` ON `servers`.`id`=`ips`.`server_id` "
                          "WHERE `servers`.`id`='%d' AND `ips`.`main`=1",
                          {server.id}));
        db_row row = res.fetch();
        if (!row)
            return -1;

        const char *pw = row.str(0);
        // An empty stored value stays empty. A value that fails to decrypt is replaced by the
        // error marker, and its error code is printed.
        if (pw[0] == '\0') {
            set_field(server.password, "");
        } else if (!loader::decrypt_field(server.password, pw)) {
            set_field(server.password, marker_error());
            fputs("ERROR 7410\n", stderr);
        }
        server.enable_ssh = flag_or(row, 1, 'N');
        server.ssh_port = ssh_port_of(row, 2, settings.default_ssh_port);
        set_field(server.ssh_user, row.view(3));
        if (mode == 'Y') {
            set_field(server.comments, row.view(4));
            set_field(server.rack_id, row.view(5));
            set_field(server.machine_id, row.view(6));
            controlpanel_id = row.num(10);
            datacenter_id = row.num(17);
        } else if (mode == 'C') {
            set_field(server.name, row.view(8));
            set_field(server.ip_address, row.view(9));
            set_field(server.tunnel_host, row.view(15));
        }
        set_field(server.fingerprint, row.view(7));
        set_field(server.switch_user, row.view(11));
        const char *sw = row.str(12);
        if (sw[0] == '\0') {
            set_field(server.switch_password, "");
        } else if (!loader::decrypt_field(server.switch_password, sw)) {
            set_field(server.switch_password, marker_error());
            fputs("ERROR 7420\n", stderr);
        }
        set_field(server.prompt1, row.view(13));
        set_field(server.prompt2, row.view(14));
        server.use_dns = flag_or(row, 16, 'S');
        server.switch_sudo = flag_or(row, 18, 'N');
        set_field(server.prompt3, row.view(19));
        // A key or pass phrase that does not decrypt is left empty.
        const char *key = row.str(20);
        if (key[0] == '\0' || !loader::decrypt_field(server.ssh_key, key))
            set_field(server.ssh_key, "");
        const char *phrase = row.str(21);
        if (phrase[0] == '\0' || !loader::decrypt_field(server.passphrase, phrase))
            set_field(server.passphrase, "");
        // An empty group column gives -1.
        server.servergroup_id = row.view(22).empty() ? -1 : row.num(22);
        server.ssh_private_key_id = row.num(23);
        server.keep_password = flag_or(row, 24, 'N');
    }

    // A saved key named by ssh_private_key_id replaces the key and pass phrase read above. An
    // empty saved column clears the field.
    if (server.ssh_private_key_id > 0) {
        std::string stmt = db_stmt(conn, "SELECT `name`, `ssh_key`, `passphrase` FROM `%Pssh_private_keys` WHERE `id`='%d'",
                                   {server.ssh_private_key_id});
        first_row saved = secondary_row(conn, stmt);
        if (saved.row) {
            const char *key = saved.row.str(1);
            if (key[0] == '\0')
                set_field(server.ssh_key, "");
            else if (!loader::decrypt_replacing(server.ssh_key, key))
                fputs("Saved SSH Private Key decryption failed\n", stderr);
            const char *phrase = saved.row.str(2);
            if (phrase[0] == '\0')
                set_field(server.passphrase, "");
            else if (!loader::decrypt_replacing(server.passphrase, phrase))
                fputs("Saved SSH Private Key Passphrase decryption failed\n", stderr);
        }
    }

    if (mode == 'Y') {
        // Reset first, so a server without a panel, or with a missing panel row, shows no stale
        // URL.
        set_field(server.cp_url, "");
        if (controlpanel_id > 0) {
            std::string stmt = db_stmt(conn,
                                       "SELECT `protocol`, `port`, `request_uri`, `request_method`, `user_field`, "
                                       "`username`, `passwd_field`, `extra_vars` FROM `%Pcontrolpanels` WHERE `id`='%d'",
                                       {controlpanel_id});
            first_row cp = secondary_row(conn, stmt);
            if (cp.row)
                build_cp_url(server, cp.row, settings);
        }

        set_field(server.datacenter, "");
        if (datacenter_id > 0) {
            first_row dc = secondary_row(
                conn, db_stmt(conn, "SELECT `name` FROM `%Pdatacenters` WHERE `id`='%d'", {datacenter_id}));
            if (dc.row)
                set_field(server.datacenter, dc.row.view(0));
        }

        set_field(server.host_name, "");
        if (server.host_id > 0) {
            first_row host = secondary_row(
                conn, db_stmt(conn, "SELECT `name` FROM `%Pservers` WHERE `id`='%d'", {server.host_id}));
            if (host.row)
                set_field(server.host_name, host.row.view(0));
        }
    }
    return 0;
}

namespace {

// The connection fields that both lookups read, in the same column order
// up to `name` and `ip_address`.
void fill_lookup_common(server_record &server, const db_row &row, const char *error_line)
{
    // Both lookups select these eight columns first and in this order, so the indices 0 to 7 hold
    // for each.
    loader::decrypt_marked(server.password, row, 0, error_line);
    server.enable_ssh = flag_or(row, 1, 'N');
    server.ssh_port = ssh_port_of(row, 2, site_settings.default_ssh_port);
    set_field(server.ssh_user, row.view(3));
    set_field(server.fingerprint, row.view(4));
    set_field(server.name, row.view(5));
    set_field(server.ip_address, row.view(6));
    set_field(server.tunnel_host, row.view(7));
}

}  // namespace

// The first statement matches any address, main or not, without the access rule. The second reads
// the server only if it is permitted and has a main address. Returns 0 when no server has the
// address, -1 when several share it or the server is not permitted, -2 when a statement fails, and
// 1 when found.
int find_server_by_ip(server_record &server, const char *address)
{
    db_conn conn;
    db_connect(conn, false);

    int id = 0;
    {
        db_result res = loader::store_or_report(
            conn, db_stmt(conn,
                          "SELECT DISTINCT `servers`.`id` FROM `%Pservers` AS `servers` JOIN `%Pips` AS `ips` "
                          "ON `servers`.`id`=`ips`.`server_id` WHERE `ip`='%s'",
                          {address ? address : ""}));
        if (!res)
            return -2;
        unsigned long long n = res.num_rows();
        if (n > 1) {
            // For example, two servers sharing the address print "2 servers with same IP" and give
            // -1.
            fprintf(stderr, _("%d servers with same IP\n"), static_cast<int>(n));
            return -1;
        }
        if (n == 0)
            return 0;
        id = res.fetch().num(0);
    }

    {
        db_result res = loader::store_or_report(
            conn, db_stmt(conn,
                          "SELECT `password`, `enable_ssh`, `ssh_port`, `ssh_user`, `fingerprint`, `name`, "
                          "`ips`.`ip` AS `ip_address`, `tunnel_host`, `host_id`, `use_dns`, `keep_password` "
                          "FROM `%Pservers` AS `servers` JOIN `%Pips` AS `ips` ON `servers`.`id`=`ips`.`server_id` "
                          "WHERE `servers`.`id`='%d' AND `ips`.`main`=1 AND (%r)",
                          {id, db_raw(build_server_acl_condition(conn))}));
        if (!res)
            return -2;
        db_row row = res.fetch();
        if (!row)
            return -1;
        fill_lookup_common(server, row, "ERROR 7430\n");
        server.host_id = row.num(8);
        server.id = id;
        server.use_dns = flag_or(row, 9, 'S');
        server.keep_password = flag_or(row, 10, 'N');
    }
    load_other_ips(conn, server);
    return 1;
}

// Matches the exact name. If several permitted servers share it, only the first row read is used.
// Returns -2 when the statement fails, -1 when nothing matches, and 1 when found.
int find_server_by_name(server_record &server, const char *name)
{
    db_conn conn;
    db_connect(conn, false);
    {
        db_result res = loader::store_or_report(
            conn, db_stmt(conn,
                          "SELECT `password`, `enable_ssh`, `ssh_port`, `ssh_user`, `fingerprint`, "
                          "`servers`.`name` AS `name`, `ips`.`ip` AS `ip_address`, `tunnel_host`, "
                          "`servers`.`id` AS `server_id`, `use_dns`, `servergroups`.`name` AS `group`, "
                          "`keep_password` FROM `%Pservers` AS `servers` "
                          "JOIN `%Pips` AS `ips` ON `servers`.`id`=`ips`.`server_id` "
                          "JOIN `%Pservergroups` AS `servergroups` ON `servers`.`servergroup_id`=`servergroups`.`id` "
                          "WHERE `servers`.`name`='%s' AND `ips`.`main`=1 AND (%r)",
                          {name ? name : "", db_raw(build_server_acl_condition(conn))}));
        if (!res)
            return -2;
        db_row row = res.fetch();
        if (!row)
            return -1;
        fill_lookup_common(server, row, "ERROR 7440\n");
        server.id = row.num(8);
        server.use_dns = flag_or(row, 9, 'S');
        set_field(server.group_name, row.view(10));
        server.keep_password = flag_or(row, 11, 'N');
    }
    load_other_ips(conn, server);
    return 1;
}
