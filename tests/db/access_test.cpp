// Which servers, groups and lists a user reaches, through every loader that
// applies the access rule: the group menu, the server lists and the
// lookups by address and by name.
#include "access_support.h"

#include "db/groups.h"
#include "db/servers.h"

#include <algorithm>
#include <map>

using namespace accesstest;

namespace {

// Server groups 1 web, 2 db, 3 mail, 4 denied, 5 hosts, 6 empty (no server).
// Supergroups 1 sg-front {web, mail}, 2 sg-empty {}, 3 sg-db {db}.
// Servers 9 and 11 are host nodes; 10 and 13 run on 9, 12 and 14 on 11.
// Server 15 has no main address. 10.3.3.3 belongs to servers 2 and 4.
// mExec lists: 1 ops-public (user 200, public), 2 mine (user 100), 3 theirs
// (user 200, private), 4 unreachable-only (user 100).
const char *const world = R"sql(
INSERT INTO `__PREFIX__servergroups` (`id`, `name`, `description`) VALUES
 (1,'web','web servers'),(2,'db','databases'),(3,'mail',NULL),(4,'denied',''),(5,'hosts','host nodes'),(6,'empty','');
INSERT INTO `__PREFIX__supergroups` (`id`, `name`, `description`) VALUES
 (1,'sg-front','front'),(2,'sg-empty',NULL),(3,'sg-db','back');
INSERT INTO `__PREFIX__supergroup_servergroups` (`supergroup_id`, `servergroup_id`) VALUES (1,1),(1,3),(3,2);
INSERT INTO `__PREFIX__servers` (`id`, `name`, `servergroup_id`, `host_id`, `hostnode`, `description`) VALUES
 (1,'web1',1,0,'N','front end'),(2,'web2',1,0,'N',''),(3,'web3',1,0,'N',''),(4,'db1',2,0,'N',''),
 (5,'mail1',3,0,'N',''),(6,'mail2',3,0,'N',''),(7,'den1',4,0,'N',''),(8,'den2',4,0,'N',''),
 (9,'hn1',5,0,'Y','kvm'),(10,'vm1',1,9,'N','guest'),(11,'hn2',5,0,'Y',''),(12,'vm2',1,11,'N',''),
 (13,'vm3',3,9,'N',''),(14,'vm4',3,11,'N',''),(15,'noip',1,0,'N','');
INSERT INTO `__PREFIX__ips` (`server_id`, `ip`, `main`)
 SELECT `id`, CONCAT('10.1.0.', `id`), 1 FROM `__PREFIX__servers` WHERE `id` <> 15;
INSERT INTO `__PREFIX__ips` (`server_id`, `ip`, `main`) VALUES
 (15,'10.1.0.15',0),(1,'10.2.0.1',0),(1,'10.2.0.2',0),(2,'10.3.3.3',0),(4,'10.3.3.3',0);
INSERT INTO `__PREFIX__mexeclists` (`id`, `user_id`, `name`, `description`, `public`) VALUES
 (1,200,'ops-public','shared','Y'),(2,100,'mine',NULL,'N'),(3,200,'theirs','','N'),(4,100,'unreachable-only','','N');
INSERT INTO `__PREFIX__mexeclist_servers` (`mexeclist_id`, `server_id`) VALUES
 (1,1),(1,6),(1,10),(2,1),(2,1),(2,5),(3,4),(4,6),(4,12);
)sql";

// The unprefixed tables hold the same servers under other names and
// addresses, and grant everything to everyone the cases use: a statement
// that forgot the prefix would show it.
const char *const decoy = R"sql(
INSERT INTO `servergroups` SELECT * FROM `__PREFIX__servergroups`;
INSERT INTO `supergroups` SELECT * FROM `__PREFIX__supergroups`;
INSERT INTO `supergroup_servergroups` (`supergroup_id`, `servergroup_id`)
 SELECT s.`id`, g.`id` FROM `supergroups` s JOIN `servergroups` g;
INSERT INTO `servers` SELECT * FROM `__PREFIX__servers`;
UPDATE `servers` SET `name` = CONCAT('decoy-', `name`);
INSERT INTO `ips` SELECT * FROM `__PREFIX__ips`;
UPDATE `ips` SET `ip` = CONCAT('99.', `ip`), `main` = 1;
INSERT INTO `mexeclists` SELECT * FROM `__PREFIX__mexeclists`;
UPDATE `mexeclists` SET `public` = 'Y', `name` = CONCAT('decoy-', `name`);
INSERT INTO `mexeclist_servers` (`mexeclist_id`, `server_id`)
 SELECT l.`id`, s.`id` FROM `mexeclists` l JOIN `servers` s;
INSERT INTO `usergroup_servergroup_acls` (`usergroup_id`, `servergroup_id`)
 SELECT u.`ug`, g.`id` FROM `servergroups` g JOIN (SELECT 10 AS ug UNION SELECT 1) u;
INSERT INTO `user_servergroup_acls` (`user_id`, `servergroup_id`, `access`)
 SELECT u.`uid`, g.`id`, 'Y' FROM `servergroups` g JOIN (SELECT 100 AS uid UNION SELECT 1) u;
INSERT INTO `user_server_acls` (`user_id`, `server_id`, `access`)
 SELECT u.`uid`, s.`id`, 'Y' FROM `servers` s JOIN (SELECT 100 AS uid UNION SELECT 1) u;
)sql";

struct access_case {
    const char *name;
    int user_id;
    int usergroup_id;
    char rights;         // every function right set to this
    const char *grants;  // rows of the grant tables
    std::vector<std::string> groups;
    std::vector<std::string> all;  // "All servers", by name
    // optional: the servers of a supergroup and of an mExec list
    int supergroup = 0;
    std::vector<std::string> supergroup_servers = {};
    int list = 0;
    std::vector<std::string> list_servers = {};
    std::vector<std::string> lists = {"mine", "ops-public", "unreachable-only"};
};

const std::vector<access_case> cases = {
    {"no grant at all", 100, 10, 'N', "", {"No server group"}, {"No server"}, 0, {}, 1, {"No server"}},
    {"group granted to the user group", 100, 10, 'N',
     "INSERT INTO `__PREFIX__usergroup_servergroup_acls` (`usergroup_id`,`servergroup_id`) VALUES (10,1);",
     {"web", "All servers"},
     {"web1", "web2", "web3"}},
    {"server denied individually", 100, 10, 'N',
     "INSERT INTO `__PREFIX__usergroup_servergroup_acls` (`usergroup_id`,`servergroup_id`) VALUES (10,1);"
     "INSERT INTO `__PREFIX__user_server_acls` (`user_id`,`server_id`,`access`) VALUES (100,2,'N');",
     {"web", "All servers"},
     {"web1", "web3"}},
    {"individual grant outweighs every denial", 100, 10, 'N',
     "INSERT INTO `__PREFIX__usergroup_servergroup_acls` (`usergroup_id`,`servergroup_id`) VALUES (10,1),(10,4);"
     "INSERT INTO `__PREFIX__user_servergroup_acls` (`user_id`,`servergroup_id`,`access`) VALUES (100,4,'N');"
     "INSERT INTO `__PREFIX__user_server_acls` (`user_id`,`server_id`,`access`) VALUES "
     " (100,2,'N'),(100,2,'Y'),(100,8,'Y');",
     {"denied", "web", "All servers"},
     {"den2", "web1", "web2", "web3"}},
    {"group granted to the user personally", 100, 10, 'N',
     "INSERT INTO `__PREFIX__user_servergroup_acls` (`user_id`,`servergroup_id`,`access`) VALUES "
     " (100,2,'Y'),(100,6,'Y');",
     {"db", "All servers"},
     {"db1"}},
    {"group denied to the user, one server granted", 100, 10, 'N',
     "INSERT INTO `__PREFIX__usergroup_servergroup_acls` (`usergroup_id`,`servergroup_id`) VALUES (10,3);"
     "INSERT INTO `__PREFIX__user_servergroup_acls` (`user_id`,`servergroup_id`,`access`) VALUES (100,3,'N');"
     "INSERT INTO `__PREFIX__user_server_acls` (`user_id`,`server_id`,`access`) VALUES (100,5,'Y');",
     {"mail", "All servers"},
     {"mail1"}},
    {"host node and containers", 100, 10, 'N',
     "INSERT INTO `__PREFIX__usergroup_servergroup_acls` (`usergroup_id`,`servergroup_id`) VALUES (10,1);"
     "INSERT INTO `__PREFIX__user_server_acls` (`user_id`,`server_id`,`access`) VALUES "
     " (100,9,'Y'),(100,13,'Y'),(100,14,'Y');",
     {"hosts", "mail", "web", "All servers"},
     {"hn1", "vm1", "vm3", "web1", "web2", "web3"}},
    {"container granted without its host node", 100, 10, 'N',
     "INSERT INTO `__PREFIX__usergroup_servergroup_acls` (`usergroup_id`,`servergroup_id`) VALUES (10,1);"
     "INSERT INTO `__PREFIX__user_server_acls` (`user_id`,`server_id`,`access`) VALUES (100,12,'Y'),(100,11,'N');",
     {"web", "All servers"},
     {"web1", "web2", "web3"}},
    {"supergroups", 100, 10, 'Y',
     "INSERT INTO `__PREFIX__usergroup_servergroup_acls` (`usergroup_id`,`servergroup_id`) VALUES (10,1),(10,3);",
     {"mail", "web", "sg-front", "All servers"},
     {"mail1", "mail2", "web1", "web2", "web3"},
     1,
     {"mail1", "mail2", "web1", "web2", "web3"}},
    {"supergroup without members lists every reachable server", 100, 10, 'Y',
     "INSERT INTO `__PREFIX__usergroup_servergroup_acls` (`usergroup_id`,`servergroup_id`) VALUES (10,2);"
     "INSERT INTO `__PREFIX__user_server_acls` (`user_id`,`server_id`,`access`) VALUES (100,8,'Y');",
     {"db", "denied", "sg-db", "All servers"},
     {"db1", "den2"},
     2,
     {"db1", "den2"}},
    {"supergroups hidden without the right", 100, 10, 'N',
     "INSERT INTO `__PREFIX__usergroup_servergroup_acls` (`usergroup_id`,`servergroup_id`) VALUES (10,1),(10,3);",
     {"mail", "web", "All servers"},
     {"mail1", "mail2", "web1", "web2", "web3"},
     1,
     {"mail1", "mail2", "web1", "web2", "web3"}},
    {"mExec lists, own and public", 100, 10, 'N',
     "INSERT INTO `__PREFIX__usergroup_servergroup_acls` (`usergroup_id`,`servergroup_id`) VALUES (10,1);"
     "INSERT INTO `__PREFIX__user_server_acls` (`user_id`,`server_id`,`access`) VALUES (100,5,'Y');",
     {"mail", "web", "All servers"},
     {"mail1", "web1", "web2", "web3"},
     0,
     {},
     2,
     {"mail1", "web1"}},
    {"public mExec list of another user", 100, 10, 'N',
     "INSERT INTO `__PREFIX__usergroup_servergroup_acls` (`usergroup_id`,`servergroup_id`) VALUES (10,1);",
     {"web", "All servers"},
     {"web1", "web2", "web3"},
     0,
     {},
     1,
     {"web1"}},
    {"mExec list of unreachable servers", 100, 10, 'N',
     "INSERT INTO `__PREFIX__usergroup_servergroup_acls` (`usergroup_id`,`servergroup_id`) VALUES (10,1);",
     {"web", "All servers"},
     {"web1", "web2", "web3"},
     0,
     {},
     4,
     {"No server"}},
    {"first administrator", 1, 1, 'Y',
     "INSERT INTO `__PREFIX__usergroup_servergroup_acls` (`usergroup_id`,`servergroup_id`) VALUES (1,2),(1,5);",
     {"db", "hosts", "sg-db", "All servers"},
     {"db1", "hn1", "hn2"},
     3,
     {"db1"},
     1,
     {"No server"},
     {"ops-public"}},
};

const std::map<std::string, int> world_servers = {
    {"web1", 1},  {"web2", 2}, {"web3", 3},  {"db1", 4},  {"mail1", 5}, {"mail2", 6}, {"den1", 7}, {"den2", 8},
    {"hn1", 9},   {"vm1", 10}, {"hn2", 11},  {"vm2", 12}, {"vm3", 13},  {"vm4", 14},  {"noip", 15},
};

class AccessMatrix : public access_db {};

TEST_F(AccessMatrix, LoadersAndLookupsFollowTheGrants)
{
    exec(world);
    exec(decoy);
    const char *grant_tables[] = {"usergroup_servergroup_acls", "user_servergroup_acls", "user_server_acls"};

    for (const access_case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *t : grant_tables)
            exec(std::string("DELETE FROM `__PREFIX__") + t + "`;");
        if (*c.grants)
            exec(c.grants);
        set_user(c.user_id, c.usergroup_id);
        set_rights(c.rights);

        load_groups();
        EXPECT_EQ(group_names(menu_groups), c.groups);
        load_mexec_lists();
        EXPECT_EQ(group_names(menu_mexec_lists), c.lists);

        selected_group_is_super = 'N';
        load_servers(0, 'N');
        EXPECT_EQ(server_names(), c.all) << "All servers";

        if (c.supergroup) {
            selected_group_is_super = 'Y';
            load_servers(c.supergroup, 'N');
            EXPECT_EQ(server_names(), c.supergroup_servers) << "supergroup " << c.supergroup;
            selected_group_is_super = 'N';
        }
        if (c.list) {
            selected_mexec_list_id = c.list;
            load_servers(0, 'Y');
            EXPECT_EQ(server_names(), c.list_servers) << "mExec list " << c.list;
            selected_mexec_list_id = -1;
        }

        for (const auto &[name, id] : world_servers) {
            bool reachable = std::find(c.all.begin(), c.all.end(), name) != c.all.end();
            std::string address = "10.1.0." + std::to_string(id);
            auto by_ip = std::make_unique<server_record>();
            EXPECT_EQ(find_server_by_ip(*by_ip, address.c_str()), reachable ? 1 : -1) << "by address " << address;
            if (reachable) {
                EXPECT_EQ(by_ip->id, id);
                EXPECT_STREQ(by_ip->name, name.c_str());
            }
            auto by_name = std::make_unique<server_record>();
            EXPECT_EQ(find_server_by_name(*by_name, name.c_str()), reachable ? 1 : -1) << "by name " << name;
            if (reachable) {
                EXPECT_EQ(by_name->id, id);
            }
            // what a listed server is opened with: only while still reachable
            auto by_id = std::make_unique<server_record>();
            EXPECT_EQ(find_server_by_id(*by_id, id), reachable ? 1 : -1) << "by id " << id;
            if (reachable) {
                EXPECT_STREQ(by_id->name, name.c_str());
                EXPECT_STREQ(by_id->ip_address, address.c_str());
            }
        }
        auto s = std::make_unique<server_record>();
        EXPECT_EQ(find_server_by_ip(*s, "10.7.7.7"), 0) << "address of no server";
        EXPECT_EQ(find_server_by_ip(*s, "99.10.1.0.1"), 0) << "address only in the decoy tables";
        EXPECT_EQ(find_server_by_name(*s, "decoy-web1"), -1);
    }
}

// Group 1 holds servers whose ids are 10 digits long, more of them than a
// fixed 350000-character id list could hold.
TEST_F(AccessMatrix, LongListOfLargeIdsKeepsEveryServer)
{
    exec("INSERT INTO `__PREFIX__servergroups` (`id`, `name`) VALUES (1,'big');"
         "INSERT INTO `__PREFIX__servers` (`id`, `name`, `servergroup_id`)"
         " SELECT 2000000000 + `seq`, CONCAT('s', LPAD(`seq`, 5, '0')), 1 FROM `seq_1_to_33000`;"
         "INSERT INTO `__PREFIX__ips` (`server_id`, `ip`, `main`)"
         " SELECT `id`, CONCAT('10.', `id` MOD 250, '.', `id` MOD 199, '.1'), 1 FROM `__PREFIX__servers`;"
         "INSERT INTO `__PREFIX__usergroup_servergroup_acls` (`usergroup_id`,`servergroup_id`) VALUES (10,1);");
    EXPECT_EQ(load_servers(0, 'N'), 33000);
    ASSERT_EQ(menu_servers.size(), 33000u);
    EXPECT_STREQ(menu_servers.front()->name, "s00001");
    EXPECT_STREQ(menu_servers.back()->name, "s33000");
}

TEST_F(AccessMatrix, SharedAddressFindsNoServer)
{
    exec(world);
    exec("INSERT INTO `__PREFIX__usergroup_servergroup_acls` (`usergroup_id`,`servergroup_id`) VALUES (10,1),(10,2);");
    auto s = std::make_unique<server_record>();
    int rc = 0;
    std::string err = stderr_of([&] { rc = find_server_by_ip(*s, "10.3.3.3"); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, "2 servers with same IP\n");
    // a non-main address finds its server like the main one
    EXPECT_EQ(find_server_by_ip(*s, "10.2.0.1"), 1);
    EXPECT_STREQ(s->name, "web1");
    EXPECT_STREQ(s->ip_address, "10.1.0.1");
    EXPECT_STREQ(s->other_ips, "10.2.0.1 10.2.0.2 ");
}

// What the server menu shows beside each name.
TEST_F(AccessMatrix, MenuLabels)
{
    exec(world);
    exec("INSERT INTO `__PREFIX__usergroup_servergroup_acls` (`usergroup_id`,`servergroup_id`) VALUES (10,1),(10,5);");
    struct label_case {
        char view_ip;
        const char *server;
        const char *label;
        const char *other_ips;
    };
    const label_case labels[] = {
        {'N', "web1", " (web) front end", "10.2.0.1 10.2.0.2 "},
        {'Y', "web1", "10.1.0.1 (web) front end", "10.2.0.1 10.2.0.2 "},
        {'Y', "hn1", "10.1.0.9 [HN] (hosts) kvm", ""},
        {'N', "vm1", " [virtual] (web) guest", ""},
        {'Y', "web2", "10.1.0.2 (web) ", "10.3.3.3 "},
    };
    for (const label_case &l : labels) {
        SCOPED_TRACE(l.server);
        acl_flags.view_ip = l.view_ip;
        load_servers(0, 'N');
        auto it = std::find_if(menu_servers.begin(), menu_servers.end(),
                               [&](const auto &s) { return std::string(s->name) == l.server; });
        ASSERT_NE(it, menu_servers.end());
        EXPECT_STREQ((*it)->menu_label, l.label);
        EXPECT_STREQ((*it)->other_ips, l.other_ips);
        // the whole record of a listed server says the same
        auto full = std::make_unique<server_record>();
        ASSERT_EQ(find_server_by_id(*full, (*it)->id), 1);
        EXPECT_STREQ(full->menu_label, l.label);
        EXPECT_STREQ(full->other_ips, l.other_ips);
        EXPECT_STREQ(full->actual_ssh_user, "");
    }
    // a single group: only its reachable servers
    acl_flags.view_ip = 'N';
    load_servers(5, 'N');
    EXPECT_EQ(server_names(), (std::vector<std::string>{"hn1", "hn2"}));
}

}  // namespace
