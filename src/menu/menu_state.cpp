/*
 * Holds the state that the menu's files share: the menu, its item slots, the lines and positions,
 * the search text and the activity times. menu_item_slots owns the library's items together with
 * the strings they show. account_idle_time runs once per key and turns long gaps since the prompt
 * into recorded idle time.
 */
#include "menu/menu_state.h"

#include "common/clock.h"
#include "db/activity.h"
#include "login/login_state.h"

#include <cstring>

char menu_kind = 0;

// The items are defined before the menu, so that at the end of the process
// the menu goes first and the items after it.
menu_item_slots menu_item_array;
menu_owner menu;
int menu_item_count = 0;
std::vector<menu_line> menu_lines;
std::vector<int> menu_positions;
int menu_current = 0;
int menu_top = 0;
std::string locate_pattern;
bool menu_combined = false;

char selected_name[101] = "";
char search_text[100] = "";
int search_length = 0;
int search_reset_toggle = 0;

time_t key_time = 0;
time_t session_start = 0;
int idle_seconds = 0;
int remote_seconds = 0;


void menu_item_slots::reset(int n)
{
    free_items();
    if (n < 0)
        n = 0;
    // One slot more than the number of items leaves a null at the end as the terminator of the
    // item array. The strings stay in names_ and descriptions_ for as long as the items point at
    // them.
    slots_.assign(static_cast<size_t>(n) + 1, nullptr);
    names_.assign(static_cast<size_t>(n), std::string());
    descriptions_.assign(static_cast<size_t>(n), std::string());
}

void menu_item_slots::free_items()
{
    for (ITEM *&item : slots_) {
        // Freeing stops at the first null, which terminate may have set before the end.
        if (!item)
            break;
        free_item(item);
        item = nullptr;
    }
}

bool menu_item_slots::set(int p, std::string name, std::string description)
{
    if (p < 0 || p >= capacity())
        return false;
    names_[p] = std::move(name);
    descriptions_[p] = std::move(description);
    // The pointers come from strings stored in place; they stay valid until the next reset
    // reassigns the vectors.
    slots_[p] = new_item(names_[p].c_str(), descriptions_[p].c_str());
    return slots_[p] != nullptr;
}

void menu_item_slots::terminate(int p)
{
    if (p >= 0 && p < static_cast<int>(slots_.size()))
        slots_[p] = nullptr;
}

bool menu_is_combined()
{
    return menu_combined;
}

void clear_search_text()
{
    search_length = 0;
    memset(search_text, 0, sizeof search_text);
}

time_t menu_now()
{
    return clock_now();
}

void account_idle_time()
{
    key_time = menu_now();
    // Only a gap above idle_threshold_seconds counts as idle. If the threshold were 300, a key
    // after 400 seconds would add 400 to idle_seconds and store the total, while a key after 200
    // seconds would add nothing.
    if (key_time - prompt_time > idle_threshold_seconds) {
        idle_seconds += static_cast<int>(key_time - prompt_time);
        update_gwactivity_idle_time(gwactivity_id, idle_seconds);
    }
    prompt_time = key_time;
    last_activity = key_time;
}
