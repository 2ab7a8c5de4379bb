// What the menu front end keeps between keys and between visits, beside
// the login's own state (login/login_state.h: next_menu_kind,
// previous_menu_kind, selected_group, selected_mexec_list_id, the search
// mode, exit_requested, prompt_time, last_activity) and the chosen group's
// name (db/groups.h: current_group_name).
#pragma once

#include "menu/curses_owners.h"

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// The kind of the menu on screen: 'G' groups, 'S' servers, 'M' mExec
// lists followed by the groups.
extern char menu_kind;

// One record of the menu: its texts as the record holds them (the record
// outlives the line) with the widths they take on the screen once made
// printable, and where the record is. Only the rows on the screen are
// made printable and cut, when they are drawn.
struct menu_line {
    std::string_view name;
    std::string_view description;
    int name_columns = 1;
    int description_columns = 0;
    int record_index = -1;  // in its own record array; -1 for "No match"
    char kind = 0;          // in a combined menu 'M' an mExec list, 'G' a group
};

// The items the menu library holds. The library counts items and rows in
// a short, so it is only ever given the rows on the screen; the whole
// list is menu_lines and menu_positions. An item points into its texts,
// which are therefore sized once and not touched while items exist; the
// slots end in a null entry as the menu library wants.
class menu_item_slots {
public:
    menu_item_slots() = default;
    ~menu_item_slots() { free_items(); }
    menu_item_slots(const menu_item_slots &) = delete;
    menu_item_slots &operator=(const menu_item_slots &) = delete;

    // Room for n items and the terminator; frees the items held.
    void reset(int n);
    // Frees every item (the menu that held them must be gone) and leaves
    // the slots empty, ready to be refilled.
    void free_items();
    // Creates the item at position p from already printable texts; false
    // when the menu library refuses it.
    bool set(int p, std::string name, std::string description);
    // Ends the item list after position p - 1.
    void terminate(int p);

    ITEM **data() { return slots_.data(); }
    int capacity() const { return static_cast<int>(names_.size()); }
    bool empty() const { return slots_.empty(); }

private:
    std::vector<ITEM *> slots_;
    std::vector<std::string> names_;
    std::vector<std::string> descriptions_;
};

// The library's menu of the rows on the screen, and its items.
extern menu_owner menu;
extern menu_item_slots menu_item_array;
// Records the current menu was built from (lists and groups together in a
// combined menu); the filter leaves it unchanged.
extern int menu_item_count;
// One line per record, in the order the menu was built.
extern std::vector<menu_line> menu_lines;
// The lines the menu holds now, by position: every line, or the filter's
// matches; -1 is the single item "No match".
extern std::vector<int> menu_positions;
// The position of the current item, and the one on the first row.
extern int menu_current;
extern int menu_top;
// The normal mode's locate text, as the menu library would keep it.
extern std::string locate_pattern;
// Whether the menu holds mExec lists as well as groups; fixed when it was
// built, whatever the settings say later.
extern bool menu_combined;

extern char selected_name[101];
extern char search_text[100];
extern int search_length;
// What ESC does next in the filter modes: 0 filter with the empty text,
// 1 rebuild the menu from the database.
extern int search_reset_toggle;

extern time_t key_time;
extern time_t session_start;
extern int idle_seconds;
extern int remote_seconds;

constexpr int idle_threshold_seconds = 15;
constexpr int max_search_length = 99;
constexpr int max_menu_title = 20;

bool menu_is_combined();

// Empties the search text.
void clear_search_text();

// The clock of the menu's activity accounting: the process's clock.
time_t menu_now();

// A key or line read now: key_time is set, a wait at the prompt longer
// than idle_threshold_seconds goes into idle_seconds and the login's
// activity row, and prompt_time and last_activity become key_time.
void account_idle_time();
