// Server groups, supergroups and mExec lists that the current user can
// reach: the entries of the group menu and of the mExec menu.
#pragma once

#include <memory>
#include <vector>

struct group_record {
    int id;  // 0 for "All servers"
    char name[101];
    char search_description[101];
    char description[129];
    char is_supergroup;  // 'Y' supergroup, 'N' server group
};

// Owned by the current menu visit. Every entry is filled; the vector's size
// is the entry count.
using group_array = std::vector<std::unique_ptr<group_record>>;
extern group_array menu_groups;
extern group_array menu_mexec_lists;

// Display name of the chosen group, supergroup or list for the status line.
extern char current_group_name[101];

constexpr int MAX_MENU_GROUPS = 500;
constexpr int MAX_MENU_MEXEC_LISTS = 500;

// Replace the array with n empty records; running out of memory ends the
// process with "Not enough memory".
void alloc_groups(int n);
void alloc_mexec_lists(int n);

// Fill menu_groups / menu_mexec_lists for current_user. The result is the
// number of entries (a placeholder counts), never 0. A failed statement ends
// the process.
int load_groups();
int load_mexec_lists();

// Sets current_group_name for a group (is_super != 'Y') or supergroup id;
// 0 is "All servers". Failures are only printed.
void load_group_name(int id, char is_super);
