// What the menu front end keeps between keys and between visits, beside
// the login's own state (login/login_state.h: next_menu_kind,
// previous_menu_kind, selected_group, selected_mexec_list_id, the search
// mode, exit_requested, prompt_time, last_activity) and the chosen group's
// name (db/groups.h: current_group_name).
#pragma once

#include "menu/curses_owners.h"

#include <ctime>
#include <string>
#include <vector>

// The kind of the menu on screen: 'G' groups, 'S' servers, 'M' mExec
// lists followed by the groups.
extern char menu_kind;

// The items of the current menu and the texts they show. An item points
// into its texts, which are therefore sized once and not touched while
// items exist; the slots end in a null entry as the menu library wants.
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

extern menu_owner menu;
extern menu_item_slots menu_item_array;
// Records the current menu was built from (lists and groups together in a
// combined menu); the filter leaves it unchanged.
extern int menu_item_count;
// For each item position: the record's index in its own array.
extern std::vector<int> item_record_index;
// For each item position of a combined menu: 'M' an mExec list, 'G' a
// group. Empty while the menu is not combined.
extern std::vector<char> item_kind;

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

// Whether the current menu holds mExec lists as well as groups; fixed when
// the menu was built, whatever the settings say later.
bool menu_is_combined();

// Empties the search text.
void clear_search_text();

// The clock of the menu's activity accounting: the process's clock.
time_t menu_now();

// A key or line read now: key_time is set, a wait at the prompt longer
// than idle_threshold_seconds goes into idle_seconds and the login's
// activity row, and prompt_time and last_activity become key_time.
void account_idle_time();
