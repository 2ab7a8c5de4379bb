// The selection menu of one visit: built from the records of its kind,
// posted on the standard screen with the status lines under it, taken off
// before anything else uses the terminal, and freed with its records.
#pragma once

// Builds the menu for menu_kind, sets its options and posts it. An unknown
// kind ends the process ("Invalid menu").
void setup_main_menu();

// Load the records of their kind and create the items and the menu.
void build_server_menu();
void build_group_menu();
void build_mexec_menu();

// Shows the menu on a cleared standard screen of the terminal's size with
// the status lines. A posting error ends the process.
void post_main_menu();
// Draws the menu again where it is (after a move, a locate or a new
// screen size) with the status lines; the caller refreshes.
void redraw_main_menu();
// Takes the menu off the screen and leaves curses mode; the caller clears
// the terminal and posts the menu again when done.
void unpost_main_menu();
// Frees the menu, its items and the records of its kind.
void free_main_menu();

void free_groups();
void free_mexec_lists();
