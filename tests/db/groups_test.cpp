// The group menu's limits and texts, and the group name of the status line.
#include "access_support.h"

#include "common/text.h"
#include "db/groups.h"

#include <algorithm>

using namespace accesstest;

namespace {

// Each test works against the access_db fixture's database and reads back the global lists the
// load functions fill.
class GroupMenu : public access_db {};

// A group granted personally repeats its id once per server; it must not
// crowd out the groups that come after it.
TEST_F(GroupMenu, EachGroupCountsOnceTowardsTheLimit)
{
    // Group 1 holds 600 servers and gets one personal group grant. Group 2 is reached only through
    // a personal server grant. Group 3 is granted twice to usergroup 10. The expected count of 4
    // is these three groups, each listed once, plus the trailing All servers entry.
    exec("INSERT INTO `__PREFIX__servergroups` (`id`, `name`) VALUES (1,'big'),(2,'small'),(3,'team');"
         "INSERT INTO `__PREFIX__servers` (`id`, `name`, `servergroup_id`)"
         " SELECT `seq`, CONCAT('b', `seq`), 1 FROM `seq_1_to_600`;"
         "INSERT INTO `__PREFIX__servers` (`id`, `name`, `servergroup_id`) VALUES (1001,'s1',2),(1002,'t1',3);"
         "INSERT INTO `__PREFIX__usergroup_servergroup_acls` (`usergroup_id`,`servergroup_id`) VALUES (10,3),(10,3);"
         "INSERT INTO `__PREFIX__user_servergroup_acls` (`user_id`,`servergroup_id`,`access`) VALUES (100,1,'Y');"
         "INSERT INTO `__PREFIX__user_server_acls` (`user_id`,`server_id`,`access`) VALUES (100,1001,'Y');");
    EXPECT_EQ(load_groups(), 4);
    EXPECT_EQ(group_names(menu_groups), (std::vector<std::string>{"big", "small", "team", "All servers"}));
}

// The names are padded to three digits, so sorting them as text gives the same order as their
// numbers. Of the 510 granted groups only 500 are listed, plus All servers, which gives 501. The
// supergroup gets no entry after them.
TEST_F(GroupMenu, AtMostFiveHundredGroupsAndNoSupergroupBeyond)
{
    exec("INSERT INTO `__PREFIX__servergroups` (`id`, `name`)"
         " SELECT `seq`, CONCAT('g', LPAD(`seq`, 3, '0')) FROM `seq_1_to_510`;"
         "INSERT INTO `__PREFIX__usergroup_servergroup_acls` (`usergroup_id`,`servergroup_id`)"
         " SELECT 10, `seq` FROM `seq_1_to_510`;"
         "INSERT INTO `__PREFIX__supergroups` (`id`, `name`) VALUES (1,'sg');"
         "INSERT INTO `__PREFIX__supergroup_servergroups` (`supergroup_id`,`servergroup_id`) VALUES (1,1);");
    // Supergroups are switched on, so the supergroup's absence can only come from the limit.
    acl_flags.supergroups = 'Y';
    EXPECT_EQ(load_groups(), 501);
    ASSERT_EQ(menu_groups.size(), 501u);
    std::vector<std::string> names = group_names(menu_groups);
    EXPECT_EQ(names.back(), "All servers");
    names.pop_back();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // Together with the sort check, this proves that no group name appears twice.
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    for (const auto &g : menu_groups)
        EXPECT_EQ(g->is_supergroup, 'N') << g->name;
}

TEST_F(GroupMenu, EntryTexts)
{
    // There are 120 characters with a quote at the front, so the value has to survive q() quoting.
    // The search description is expected to be cut to its first 100.
    std::string long_description(120, 'd');
    long_description.replace(0, 3, "it'");
    exec("INSERT INTO `__PREFIX__servergroups` (`id`, `name`, `description`) VALUES "
         "(1,'long'," + q(long_description) + "),(2,'none',NULL);"
         "INSERT INTO `__PREFIX__supergroups` (`id`, `name`, `description`) VALUES (7,'sg','all of them');"
         "INSERT INTO `__PREFIX__supergroup_servergroups` (`supergroup_id`,`servergroup_id`) VALUES (7,1),(7,2);"
         "INSERT INTO `__PREFIX__usergroup_servergroup_acls` (`usergroup_id`,`servergroup_id`) VALUES (10,1),(10,2);");
    acl_flags.supergroups = 'Y';
    ASSERT_EQ(load_groups(), 4);

    struct entry {
        int id;
        const char *name;
        std::string description;
        std::string search_description;
        char is_supergroup;
    };
    // Groups come first, then the supergroup, then All servers with id 0. A NULL description reads
    // as empty. All servers has a fixed description but an empty search description.
    const entry expected[] = {
        {1, "long", long_description, long_description.substr(0, 100), 'N'},
        {2, "none", "", "", 'N'},
        {7, "sg", "all of them", "all of them", 'Y'},
        {0, "All servers", "List of all accessible servers", "", 'N'},
    };
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].name);
        const group_record &g = *menu_groups[i];
        EXPECT_EQ(g.id, expected[i].id);
        EXPECT_STREQ(g.name, expected[i].name);
        EXPECT_EQ(g.description, expected[i].description);
        EXPECT_EQ(g.search_description, expected[i].search_description);
        EXPECT_EQ(g.is_supergroup, expected[i].is_supergroup);
    }
}

TEST_F(GroupMenu, Placeholders)
{
    // With nothing granted, each loader still returns one entry: a placeholder with a fixed name.
    EXPECT_EQ(load_groups(), 1);
    EXPECT_EQ(group_names(menu_groups), std::vector<std::string>{"No server group"});
    EXPECT_EQ(load_mexec_lists(), 1);
    EXPECT_EQ(group_names(menu_mexec_lists), std::vector<std::string>{"No mExec list"});
    EXPECT_EQ(load_servers(0, 'N', 'N', -1), 1);
    EXPECT_EQ(server_names(), std::vector<std::string>{"No server"});
    // The placeholder server carries an empty menu label.
    EXPECT_STREQ(menu_servers[0]->menu_label, "");
}

TEST_F(GroupMenu, GroupNameOfTheStatusLine)
{
    // Group 5 exists only in the unprefixed table. Its lookup must fail, which shows that only the
    // prefixed tables are read.
    exec("INSERT INTO `__PREFIX__servergroups` (`id`, `name`) VALUES (3,'web'),(4,'other');"
         "INSERT INTO `__PREFIX__supergroups` (`id`, `name`) VALUES (3,'front');"
         "INSERT INTO `servergroups` (`id`, `name`) VALUES (5,'decoy');");
    struct name_case {
        int id;
        char is_super;
        const char *expected;
    };
    // Id 0 gives All servers without a lookup. Any flag other than 'Y', such as 'x', looks in the
    // groups. Id 4 with 'Y' fails because no supergroup 4 exists.
    const name_case cases[] = {
        {0, 'N', "All servers"}, {3, 'N', "web"},          {3, 'Y', "front"},
        {4, 'x', "other"},       {5, 'N', "Group not found"}, {4, 'Y', "Group not found"},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.id);
        // The field is reset before each case, so a not-found result must be written and is not
        // left over from the previous case.
        set_field(current_group_name, "before");
        load_group_name(c.id, c.is_super);
        EXPECT_STREQ(current_group_name, c.expected);
    }
}

}  // namespace
