/*
 * Builds the entries of the group menu and the mExec menu for current_user, and the group name
 * shown on the status line, into the globals declared beside them. For the group menu,
 * server-group ids are collected from three ACL queries, deduplicated and capped, and then turned
 * into named rows. Supergroups are added only when acl_flags grants them, and an "All servers"
 * entry closes the list. current_user and acl_flags must therefore be loaded first. Each loader
 * opens its own connection with a hard connect, so an unreachable database ends the process.
 */
#include "db/groups.h"

#include "common/i18n.h"
#include "common/term.h"
#include "common/text.h"
#include "db/db.h"
#include "db/loader_support.h"
#include "db/preferences.h"
#include "db/user.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>

group_array menu_groups;
group_array menu_mexec_lists;
char current_group_name[101] = "";

namespace {

// Empties the array, then gives it n new records. make_unique value-initializes each one, so every
// id is 0 and every text is empty until it is filled. A negative n leaves the array empty. Either
// failed allocation prints its own message with ENOMEM and ends the process.
void alloc_records(group_array &array, int n, const char *array_error, const char *record_error)
{
    array.clear();
    try {
        array.reserve(n > 0 ? n : 0);
    } catch (const std::bad_alloc &) {
        fprintf(stderr, array_error, ENOMEM, strerror(ENOMEM));
        fatal_exit(1, _("Not enough memory"));
    }
    for (int i = 0; i < n; ++i) {
        try {
            array.push_back(std::make_unique<group_record>());
        } catch (const std::bad_alloc &) {
            fprintf(stderr, record_error, ENOMEM, strerror(ENOMEM));
            fatal_exit(1, _("Not enough memory"));
        }
    }
}

// Expects the column order id, name, description, which is what both SELECTs here return. The one
// description fills both the shown field and the searched field.
void fill_entry(group_record &g, const db_row &row, char is_supergroup)
{
    g.id = row.num(0);
    set_field(g.name, row.view(1));
    // NULL reads as empty in both description fields
    set_field(g.search_description, row.view(2));
    set_field(g.description, row.view(2));
    g.is_supergroup = is_supergroup;
}

// Writes only the first record, so the caller must have allocated at least one.
void set_placeholder(group_array &array, const char *name)
{
    group_record &g = *array[0];
    set_field(g.name, name);
    g.is_supergroup = 'N';
}

}  // namespace

void alloc_groups(int n)
{
    alloc_records(menu_groups, n, "Cannot allocate memory for groups: (%d) %s\n",
                  "Cannot allocate memory for group: (%d) %s\n");
}

void alloc_mexec_lists(int n)
{
    alloc_records(menu_mexec_lists, n, "Cannot allocate memory for mExec lists: (%d) %s\n",
                  "Cannot allocate memory for mExec list: (%d) %s\n");
}

int load_groups()
{
    db_conn conn;
    db_connect(conn, false);

    // Each group is taken once: a large personally granted group repeats its
    // id once per server and must not crowd the other groups out.
    std::vector<int> ids;
    // The vector keeps first-seen order and the set only answers whether an id was taken already.
    std::unordered_set<int> seen;
    // Once MAX_MENU_GROUPS ids are held, later statements are not run at all, so earlier sources
    // take precedence over later ones.
    auto collect = [&](const std::string &stmt) {
        if (ids.size() >= MAX_MENU_GROUPS)
            return;
        db_result res = loader::select_or_exit(conn, stmt);
        while (db_row row = res.fetch()) {
            if (row.is_null(0))
                continue;
            int id = row.num(0);
            if (seen.insert(id).second) {
                ids.push_back(id);
                if (ids.size() >= MAX_MENU_GROUPS)
                    break;
            }
        }
    };

    // Groups granted to the user's usergroup, minus those the user is personally denied ('N').
    collect(db_stmt(conn,
                    "SELECT `servergroup_id` FROM `%Pusergroup_servergroup_acls` AS `usergroup_servergroup_acls` "
                    "WHERE `usergroup_servergroup_acls`.`usergroup_id`='%d' AND `servergroup_id` NOT IN "
                    "(SELECT `servergroup_id` FROM `%Puser_servergroup_acls` WHERE `user_id`='%d' AND `access`='N')",
                    {current_user.usergroup_id, current_user.id}));
    // Groups granted to the user directly. The join with servers yields one row per server, hence
    // the repeats.
    collect(db_stmt(conn,
                    "SELECT `servers`.`servergroup_id` AS `servergroup_id` FROM `%Pservers` AS `servers` "
                    "JOIN `%Puser_servergroup_acls` AS `user_servergroup_acls` "
                    "ON `user_servergroup_acls`.`servergroup_id`=`servers`.`servergroup_id` "
                    "WHERE `user_servergroup_acls`.`access`='Y' AND `user_servergroup_acls`.`user_id`='%d'",
                    {current_user.id}));
    collect(db_stmt(conn,
                    "SELECT `servers`.`servergroup_id` AS `servergroup_id` FROM `%Pservers` AS `servers` "
                    "JOIN `%Puser_server_acls` AS `user_server_acls` ON `user_server_acls`.`server_id`=`servers`.`id` "
                    "WHERE `user_server_acls`.`user_id`='%d' AND `user_server_acls`.`access`='Y'",
                    {current_user.id}));

    // No id came from any source, so the menu is the placeholder alone and 1 keeps the result
    // non-zero.
    if (ids.empty()) {
        alloc_groups(1);
        set_placeholder(menu_groups, "No server group");
        return 1;
    }

    // Holds only integers and commas: ids read as 7, 3, 7 give "7, 3". It goes in through %r
    // because %d takes a single number.
    std::string id_text;
    for (int id : ids) {
        if (!id_text.empty())
            id_text += ", ";
        id_text += std::to_string(id);
    }

    // Stored rather than streamed, because num_rows sizes the array and the supergroup statement
    // runs on this connection before these rows are read.
    db_result groups = loader::store_or_exit(
        conn, db_stmt(conn,
                      "SELECT `servergroups`.`id` AS `id`, `servergroups`.`name` AS `name`, "
                      "`servergroups`.`description` AS `description` FROM `%Pservergroups` AS `servergroups` "
                      "WHERE `servergroups`.`id` IN ( %r ) ORDER BY `name`",
                      {db_raw(id_text)}));
    unsigned long long g = groups.num_rows();

    db_result supers;
    unsigned long long s = 0;
    // DISTINCT, because a supergroup that holds several of the ids would otherwise repeat.
    if (acl_flags.supergroups == 'Y') {
        supers = loader::store_or_exit(
            conn, db_stmt(conn,
                          "SELECT DISTINCT `supergroups`.`id` AS `id`, `supergroups`.`name` AS `name`, "
                          "`supergroups`.`description` AS `description` FROM `%Psupergroups` AS `supergroups` "
                          "JOIN `%Psupergroup_servergroups` AS `supergroup_servergroups` "
                          "ON `supergroups`.`id`=`supergroup_servergroups`.`supergroup_id`  "
                          "WHERE `supergroup_servergroups`.`servergroup_id` IN ( %r )",
                          {db_raw(id_text)}));
        s = supers.num_rows();
    }

    // Also reached when the collected ids match no servergroups row.
    if (g + s == 0) {
        conn.close();
        alloc_groups(1);
        set_placeholder(menu_groups, "No server group");
        return 1;
    }

    // Groups come first and supergroups fill what remains of the 500. With g=480 and s=40 this
    // gives 480 + 20 = 500 entries, plus one record for All servers.
    unsigned long long take_groups = g < MAX_MENU_GROUPS ? g : MAX_MENU_GROUPS;
    unsigned long long room = MAX_MENU_GROUPS - take_groups;
    unsigned long long take_supers = s < room ? s : room;
    int entries = static_cast<int>(take_groups + take_supers);
    alloc_groups(entries + 1);

    int i = 0;
    while (i < static_cast<int>(take_groups)) {
        db_row row = groups.fetch();
        if (!row)
            break;
        fill_entry(*menu_groups[i++], row, 'N');
    }
    for (unsigned long long k = 0; k < take_supers; ++k) {
        db_row row = supers.fetch();
        if (!row)
            break;
        fill_entry(*menu_groups[i++], row, 'Y');
    }
    // Rows can only be missing if the server lied about the row count.
    menu_groups.resize(i + 1);

    // Slot i is always the one after the last filled entry, so All servers is the final entry,
    // with id 0 and an empty search_description.
    group_record &all = *menu_groups[i];
    all.id = 0;
    set_field(all.name, "All servers");
    set_field(all.description, "List of all accessible servers");
    all.is_supergroup = 'N';
    return i + 1;
}

// Lists the user owns plus all public ones, in name order and capped at MAX_MENU_MEXEC_LISTS. This
// menu has no extra closing entry.
int load_mexec_lists()
{
    db_conn conn;
    db_connect(conn, false);
    db_result lists = loader::store_or_exit(
        conn, db_stmt(conn,
                      "SELECT `id`, `name`, `description` FROM `%Pmexeclists` AS `mexeclists` "
                      "WHERE `user_id`='%d' OR public='Y' ORDER BY `name`",
                      {current_user.id}));
    unsigned long long n = lists.num_rows();
    if (n == 0) {
        alloc_mexec_lists(1);
        set_placeholder(menu_mexec_lists, "No mExec list");
        return 1;
    }
    int count = static_cast<int>(n < MAX_MENU_MEXEC_LISTS ? n : MAX_MENU_MEXEC_LISTS);
    alloc_mexec_lists(count);
    int i = 0;
    while (i < count) {
        db_row row = lists.fetch();
        if (!row)
            break;
        fill_entry(*menu_mexec_lists[i++], row, 'N');
    }
    // A non-zero count with no row read: the first record becomes the placeholder and the rest are
    // dropped.
    if (i == 0) {
        set_placeholder(menu_mexec_lists, "No mExec list");
        menu_mexec_lists.resize(1);
        return 1;
    }
    menu_mexec_lists.resize(i);
    return i;
}

void load_group_name(int id, char is_super)
{
    // Answered without connecting, and not translated, unlike the not-found text below.
    if (id == 0) {
        set_field(current_group_name, "All servers");
        return;
    }
    db_conn conn;
    db_connect(conn, false);
    // Only 'Y' reads supergroups; any other value reads servergroups.
    std::string stmt = is_super == 'Y'
                           ? db_stmt(conn, "SELECT `name` FROM `%Psupergroups` WHERE `id`='%d'", {id})
                           : db_stmt(conn, "SELECT `name` FROM `%Pservergroups` WHERE `id`='%d'", {id});
    db_result res = db_select(conn, stmt);
    // db_select has already reported the failure, and current_group_name keeps its earlier value.
    if (!res)
        return;
    if (db_row row = res.fetch())
        set_field(current_group_name, row.view(0));
    else
        set_field(current_group_name, _("Group not found"));
}
