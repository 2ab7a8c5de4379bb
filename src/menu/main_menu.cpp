/*
 * Builds the main menu's lines from the loaded servers, groups or mExec lists, posts the menu
 * under curses with the status lines, and frees it together with the records of its kind.
 * setup_main_menu picks the builder for menu_kind and then posts. post_main_menu fits curses to
 * the terminal and draws on a cleared screen; unpost_main_menu leaves curses so another screen can
 * use the terminal. free_main_menu must see the menu_kind that built the menu, because that kind
 * decides which record arrays it clears.
 */
#include "menu/main_menu.h"

#include "common/i18n.h"
#include "common/term.h"
#include "db/groups.h"
#include "db/servers.h"
#include "db/settings.h"
#include "login/login_state.h"
#include "menu/menu_state.h"
#include "menu/menu_status.h"
#include "menu/menu_window.h"

#include <curses.h>
#include <menu.h>

#include <algorithm>
#include <cstdio>

namespace {

[[noreturn]] void invalid_menu()
{
    fputs("Invalid menu\n", stderr);
    fatal_exit(1, _("Invalid menu"));
}

void add_groups(std::vector<menu_line> &lines, const group_array &groups, char kind)
{
    for (size_t i = 0; i < groups.size(); ++i)
        lines.push_back(make_menu_line(groups[i]->name, groups[i]->description, static_cast<int>(i), kind));
}

// Places the window over the list on the current screen, posts it and
// draws the status lines. A posting error ends the process.
void draw_main_menu()
{
    // The window leaves the bottom three lines of the screen free, but always keeps at least one
    // line on a screen of three lines or fewer.
    place_menu_window(std::max(1, LINES - 3), COLS);
    int rc = post_menu(menu.get());
    const char *line = nullptr;
    switch (rc) {
    // A system error also prints errno's text through perror. Each named posting error ends the
    // process; E_OK and any other code go on to the status lines.
    case E_SYSTEM_ERROR:
        fputs("System error occurred.\n", stderr);
        perror("post_menu");
        fatal_exit(1, nullptr);
    case E_BAD_ARGUMENT:
        line = "Routine detected an incorrect or out-of-range argument.\n";
        break;
    case E_POSTED:
        line = "The menu has already been posted.\n";
        break;
    case E_BAD_STATE:
        line = "Routine was called from an initialization or termination function.\n";
        break;
    case E_NO_ROOM:
        line = "Menu is too large for its window.\n";
        break;
    case E_NOT_POSTED:
        line = "The menu has not been posted.\n";
        break;
    case E_NOT_CONNECTED:
        line = "No items are connected to the menu.\n";
        break;
    default:
        break;
    }
    if (line) {
        fputs(line, stderr);
        fatal_exit(1, nullptr);
    }
    draw_menu_status();
}

}  // namespace

void build_server_menu()
{
    int n = load_selected_servers();
    // The loader's count is capped at the records actually loaded, so no line can index past
    // menu_servers.
    n = std::min<int>(n, static_cast<int>(menu_servers.size()));
    std::vector<menu_line> lines;
    lines.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        lines.push_back(make_menu_line(menu_servers[i]->name, menu_servers[i]->menu_label, i, 0));
    menu_item_count = n;
    menu_combined = false;
    set_menu_lines(std::move(lines));
}

void build_group_menu()
{
    load_groups();
    std::vector<menu_line> lines;
    add_groups(lines, menu_groups, 0);
    menu_item_count = static_cast<int>(lines.size());
    menu_combined = false;
    set_menu_lines(std::move(lines));
}

// The combined menu: the mExec lists first, then the groups.
void build_mexec_menu()
{
    load_mexec_lists();
    load_groups();
    std::vector<menu_line> lines;
    add_groups(lines, menu_mexec_lists, 'M');
    add_groups(lines, menu_groups, 'G');
    menu_item_count = static_cast<int>(lines.size());
    menu_combined = true;
    set_menu_lines(std::move(lines));
}

void setup_main_menu()
{
    switch (menu_kind) {
    case 'S':
        build_server_menu();
        break;
    case 'G':
        // With mexeclist_group_menu set, the group menu is the combined one, so current_menu_item
        // reads its 'M' lines as lists.
        if (site_settings.mexeclist_group_menu == 'Y')
            build_mexec_menu();
        else
            build_group_menu();
        break;
    case 'M':
        build_mexec_menu();
        break;
    default:
        invalid_menu();
    }
    post_main_menu();
}

void post_main_menu()
{
    fflush(stdout);
    // the size may have changed while something else had the terminal
    fit_curses_to_terminal();
    clear();
    refresh();
    draw_main_menu();
    refresh();
}

void redraw_main_menu()
{
    menu.reset();
    draw_main_menu();
}

void unpost_main_menu()
{
    if (menu)
        unpost_menu(menu.get());
    clear();
    refresh();
    endwin();
}

void free_groups()
{
    // An empty array is only reported on stderr; it is cleared either way.
    if (menu_groups.empty())
        fputs("Memory corruption in groups\n", stderr);
    menu_groups.clear();
}

void free_mexec_lists()
{
    if (menu_mexec_lists.empty())
        fputs("Memory corruption in mExec lists\n", stderr);
    menu_mexec_lists.clear();
}

void free_main_menu()
{
    // Read before anything is reset, because the 'G' case needs it to know whether mExec lists
    // were loaded too.
    const bool combined = menu_is_combined();
    menu.reset();
    menu_item_array.reset(0);
    // a list of many thousand servers gives its memory back
    std::vector<menu_line>().swap(menu_lines);
    std::vector<int>().swap(menu_positions);
    locate_pattern.clear();
    switch (menu_kind) {
    case 'M':
        free_mexec_lists();
        free_groups();
        menu_servers.clear();
        break;
    case 'S':
        if (menu_servers.empty())
            fputs("Memory corruption in servers\n", stderr);
        menu_servers.clear();
        break;
    case 'G':
        if (combined)
            free_mexec_lists();
        free_groups();
        menu_servers.clear();
        break;
    default:
        invalid_menu();
    }
    menu_combined = false;
    menu_item_count = 0;
}
