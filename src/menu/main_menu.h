// The selection menu of one visit: built from the records of its kind,
// posted on the standard screen with the status lines under it, taken off
// before anything else uses the terminal, and freed with its records.
#pragma once

#include <string>
#include <vector>

// Builds the menu for menu_kind, sets its options and posts it. An unknown
// kind ends the process ("Invalid menu").
void setup_main_menu();

// Load the records of their kind and create the items and the menu.
void build_server_menu();
void build_group_menu();
void build_mexec_menu();

// Shows the menu on a cleared standard screen with the status lines. A
// posting error ends the process.
void post_main_menu();
// Takes the menu off the screen and leaves curses mode; the caller clears
// the terminal and posts the menu again when done.
void unpost_main_menu();
// Frees the menu, its items and the records of its kind.
void free_main_menu();

void free_groups();
void free_mexec_lists();

// One entry of a menu as its records give it.
struct menu_entry {
    std::string name;
    std::string description;
    int record_index;
    char kind;  // 'M' or 'G' in a combined menu, else 0
};

// Fills menu_item_array with the entries, made printable and cut so that
// the menu fits `columns` screen columns, records their indexes (and kinds)
// and creates the menu with its options. The slots must have room.
void create_menu_from(const std::vector<menu_entry> &entries, int columns);

// The texts of the entries as the menu shows them on a screen `columns`
// wide: control characters replaced, names and then descriptions cut so
// that mark, name, gap and description fit.
std::vector<menu_entry> fit_menu_entries(const std::vector<menu_entry> &entries, int columns);
