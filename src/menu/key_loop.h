// One visit of the main menu: the menu of one kind, the user's keys one at
// a time, until another kind is chosen or the exit key is pressed.
#pragma once

#include "db/preferences.h"
#include "db/servers.h"

// The main loop calls this once per visit; its effects are the globals of
// the menu (next_menu_kind, previous_menu_kind, exit_requested, the
// selection and the activity times).
void run_main_menu();

// What a key read in the menu asks for.
enum class menu_key {
    refresh,
    menu_mode,
    prev_menu,
    mexec_menu,
    help,
    mcopy,
    group_menu,
    exit,
    domain,
    about,
    mexec_interactive,
    authkey,
    create_tunnel,
    rcopy,
    clear_search,
    details,
    enter,
    backspace,
    down,
    up,
    right,
    left,
    page_down,
    page_up,
    type,
};

// The hot keys of the preferences (with their function keys) first, in
// their fixed order, then the fixed keys; anything else is typed.
menu_key classify_menu_key(int key, const preferences_record &prefs);

// The search mode after the mode key in a menu of that kind, as an index
// into the letters.
int next_search_mode_index(const char *letters, int index, char kind);
