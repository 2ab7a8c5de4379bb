#include "db/servers.h"

#include "common/i18n.h"
#include "common/term.h"
#include "common/text.h"
#include "config/secrets.h"
#include "db/loader_support.h"
#include "db/preferences.h"
#include "db/user.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

server_array menu_servers;

namespace {

// One side of the rule: server x is permitted. Individual grants are the
// loosest-binding alternative, so they outweigh every denial.
std::string permitted(db_conn &conn, std::string_view x)
{
    const int ug = current_user.usergroup_id;
    const int uid = current_user.id;
    return db_stmt(conn,
                   "%r IN (SELECT `id` FROM `%Pservers` WHERE `servergroup_id` IN "
                   "(SELECT `servergroup_id` FROM `%Pusergroup_servergroup_acls` WHERE `usergroup_id`='%d') "
                   "OR `servergroup_id` IN "
                   "(SELECT `servergroup_id` FROM `%Puser_servergroup_acls` WHERE `access`='Y' AND `user_id`='%d')) "
                   "AND %r NOT IN "
                   "(SELECT `server_id` FROM `%Puser_server_acls` WHERE `user_id`='%d' AND `access`='N') "
                   "AND %r NOT IN (SELECT `id` FROM `%Pservers` WHERE `servergroup_id` IN "
                   "(SELECT `servergroup_id` FROM `%Puser_servergroup_acls` WHERE `user_id`='%d' AND `access`='N')) "
                   "OR %r IN "
                   "(SELECT `server_id` FROM `%Puser_server_acls` WHERE `user_id`='%d' AND `access`='Y')",
                   {db_raw(x), ug, uid, db_raw(x), uid, db_raw(x), uid, db_raw(x), uid});
}

void alloc_failure(const char *format)
{
    fprintf(stderr, format, ENOMEM, strerror(ENOMEM));
    fatal_exit(1, _("Not enough memory"));
}

int ssh_port_of(const db_row &row, unsigned col, int default_port)
{
    int port = row.num(col);
    if (port > 0)
        return port;
    return default_port > 0 ? default_port : 22;
}

char flag_or(const db_row &row, unsigned col, char fallback)
{
    char c = row.flag(col);
    return c ? c : fallback;
}

// Appends each non-main address and a blank; a failed statement is
// reported and leaves what was read so far.
void load_other_ips(db_conn &conn, server_record &server)
{
    set_field(server.other_ips, "");
    db_result res = db_select(
        conn, db_stmt(conn, "SELECT `ip` FROM `%Pips` AS `ips` WHERE `server_id`='%d' AND `ips`.`main`=0",
                      {server.id}));
    while (db_row row = res.fetch()) {
        append_field(server.other_ips, row.view(0));
        append_field(server.other_ips, " ");
    }
}

void build_menu_label(server_record &s)
{
    set_field(s.menu_label, "");
    if (acl_flags.view_ip == 'Y')
        append_field(s.menu_label, s.ip_address);
    if (s.is_hostnode == 'Y')
        append_field(s.menu_label, _(" [HN]"));
    else if (s.host_id > 0)
        append_field(s.menu_label, _(" [virtual]"));
    append_field(s.menu_label, " (");
    append_field(s.menu_label, s.group_name);
    append_field(s.menu_label, ") ");
    append_field(s.menu_label, s.description);
}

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
    OPENSSL_cleanse(url.data(), url.size());
}

}  // namespace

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
    std::string by_id = permitted(conn, "`servers`.`id`");
    std::string by_host = permitted(conn, "`host_id`");
    // A server standing alone (or a host node) needs only itself; a
    // container needs itself and its host node.
    return db_stmt(conn, "(`host_id`='0' AND (%r)) OR ((%r) AND (%r))",
                   {db_raw(by_id), db_raw(by_id), db_raw(by_host)});
}

void alloc_servers(int n)
{
    menu_servers.clear();
    try {
        menu_servers.reserve(n > 0 ? n : 0);
    } catch (const std::bad_alloc &) {
        alloc_failure("Cannot allocate memory for servers: (%d) %s\n");
    }
    for (int i = 0; i < n; ++i) {
        try {
            menu_servers.push_back(std::make_unique<server_record>());
        } catch (const std::bad_alloc &) {
            alloc_failure("Cannot allocate memory for server: (%d) %s\n");
        }
    }
}

namespace {

int no_server()
{
    alloc_servers(1);
    set_field(menu_servers[0]->name, "No server");
    return 1;
}

}  // namespace

int load_servers(int group_id, char list_mode, char group_is_super, int mexec_list_id)
{
    db_conn conn;
    db_connect(conn, false);
    const bool list = list_mode == 'Y';

    // How often each server occurs in the chosen list.
    std::map<int, int> listed;
    if (list) {
        db_result res = loader::select_or_exit(
            conn, db_stmt(conn, "SELECT  `server_id` FROM `%Pmexeclist_servers` WHERE `mexeclist_id`='%d'",
                          {mexec_list_id}));
        int kept = 0;
        while (db_row row = res.fetch()) {
            if (row.is_null(0))
                continue;
            if (kept < MAX_MENU_SERVERS) {
                ++listed[row.num(0)];
                ++kept;
            }
        }
        if (listed.empty())
            return no_server();
    }

    std::vector<int> ids;
    {
        db_result res = loader::select_or_exit(
            conn, db_stmt(conn, "SELECT  `id` FROM `%Pservers` AS `servers` WHERE (%r)",
                          {db_raw(build_server_acl_condition(conn))}));
        while (db_row row = res.fetch()) {
            if (ids.size() >= static_cast<size_t>(MAX_MENU_SERVERS))
                continue;
            int id = row.num(0);
            int times = 1;
            if (list) {
                auto it = listed.find(id);
                times = it == listed.end() ? 0 : it->second;
            }
            for (int k = 0; k < times && ids.size() < static_cast<size_t>(MAX_MENU_SERVERS); ++k)
                ids.push_back(id);
        }
    }
    if (ids.empty())
        return no_server();

    // Every id is kept: the list statement's buffer holds 50000 ids of any
    // length, so no reachable server is dropped from a long list.
    std::string in_text = "`servers`.`id` IN (";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i)
            in_text += ',';
        in_text += std::to_string(ids[i]);
    }
    in_text += ')';

    std::string selection;
    if (list || group_id == 0) {
        selection = in_text;
    } else if (group_is_super == 'Y') {
        std::string members;
        db_result res = loader::select_or_exit(
            conn, db_stmt(conn,
                          "SELECT  `supergroup_servergroups`.`servergroup_id` AS `servergroup_id` "
                          "FROM `%Psupergroups` AS `supergroups` JOIN `%Psupergroup_servergroups` AS "
                          "`supergroup_servergroups` ON `supergroups`.`id`=`supergroup_servergroups`.`supergroup_id` "
                          "WHERE `supergroups`.`id`='%d'",
                          {group_id}));
        while (db_row row = res.fetch()) {
            if (row.is_null(0))
                continue;
            if (!members.empty())
                members += ',';
            members += std::to_string(row.num(0));
        }
        if (members.empty())
            selection = in_text;
        else
            selection = "`servergroups`.`id` IN (" + members + ") AND " + in_text;
    } else {
        selection = "`servergroups`.`id`='" + std::to_string(group_id) + "' AND " + in_text;
    }

    db_result rows = loader::store_or_exit(
        conn, db_stmt(conn,
                      "SELECT `servers`.`id` AS `id`, `servers`.`name` AS `name`, `ips`.`ip` AS `ip_address`, "
                      "`servergroups`.`name` AS `group`, `servers`.`description` AS `description`, "
                      "`servers`.`machineid` AS `machineid`, `servers`.`host_id` AS `host_id`, "
                      "`servers`.`hostnode` AS `hostnode`, `servers`.`tunnel_host` AS `tunnel_host`, "
                      "`servers`.`ignore_subssh` AS `ignore_subssh` FROM `%Pservers` AS `servers` "
                      "JOIN `%Pips` AS `ips` ON `servers`.`id`=`ips`.`server_id` "
                      "JOIN `%Pservergroups` AS `servergroups` ON `servers`.`servergroup_id`=`servergroups`.`id` "
                      "WHERE `ips`.`main`=1 AND (%r) ORDER BY `name`",
                      {db_raw(selection)}, DB_STMT_LIST_SIZE));
    unsigned long long n = rows.num_rows();
    if (n == 0)
        return no_server();
    int count = static_cast<int>(n < MAX_MENU_SERVERS ? n : MAX_MENU_SERVERS);
    alloc_servers(count);

    int i = 0;
    while (i < count) {
        db_row row = rows.fetch();
        if (!row)
            break;
        server_record &s = *menu_servers[i++];
        s.id = row.num(0);
        s.host_id = row.num(6);
        s.is_hostnode = row.flag(7) == 'Y' ? 'Y' : 'N';
        set_field(s.name, row.view(1));
        set_field(s.ip_address, row.view(2));
        set_field(s.tunnel_host, row.view(8));
        s.ignore_subssh = row.flag(9) == 'Y' ? 'Y' : 'N';
        set_field(s.group_name, row.view(3));
        set_field(s.description, row.view(4));
        set_field(s.machine_id, row.view(5));
        build_menu_label(s);
        set_field(s.actual_ssh_user, "");
        set_field(s.actual_password, "");
    }
    menu_servers.resize(i);
    if (i == 0)
        return no_server();
    for (auto &s : menu_servers)
        load_other_ips(conn, *s);
    return i;
}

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
        server.servergroup_id = row.view(22).empty() ? -1 : row.num(22);
        server.ssh_private_key_id = row.num(23);
        server.keep_password = flag_or(row, 24, 'N');
    }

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
