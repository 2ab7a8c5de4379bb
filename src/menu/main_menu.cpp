#include "menu/main_menu.h"

#include "common/i18n.h"
#include "common/term.h"
#include "db/groups.h"
#include "db/servers.h"
#include "db/settings.h"
#include "login/login_state.h"
#include "menu/menu_state.h"
#include "menu/menu_status.h"
#include "common/screen_text.h"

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

[[noreturn]] void out_of_memory()
{
    fputs("Cannot allocate memory for the menu\n", stderr);
    fatal_exit(1, _("Not enough memory"));
}

void set_menu_options(MENU *m)
{
    menu_opts_on(m, O_SHOWDESC | O_ONEVALUE | O_IGNORECASE | O_SHOWMATCH | O_NONCYCLIC);
    menu_opts_off(m, O_ROWMAJOR);
    // The last three rows stay free; the two lowest carry the status lines.
    set_menu_format(m, std::max(1, LINES - 3), 1);
    set_menu_mark(m, "*");
    set_menu_win(m, stdscr);
}

void start_items(int n, bool combined)
{
    menu.reset();
    menu_item_array.reset(n);
    item_record_index.assign(static_cast<size_t>(n), 0);
    if (combined)
        item_kind.assign(static_cast<size_t>(n), 'G');
    else
        item_kind.clear();
    menu_item_count = n;
}

void add_groups(std::vector<menu_entry> &entries, const group_array &groups, char kind)
{
    for (size_t i = 0; i < groups.size(); ++i)
        entries.push_back({groups[i]->name, groups[i]->description, static_cast<int>(i), kind});
}

// The combined menu: the mExec lists first, then the groups.
void build_combined_menu()
{
    int a = load_mexec_lists();
    int b = load_groups();
    a = std::min<int>(a, static_cast<int>(menu_mexec_lists.size()));
    b = std::min<int>(b, static_cast<int>(menu_groups.size()));
    start_items(a + b, true);
    std::vector<menu_entry> entries;
    add_groups(entries, menu_mexec_lists, 'M');
    add_groups(entries, menu_groups, 'G');
    create_menu_from(entries, COLS);
}

}  // namespace

std::vector<menu_entry> fit_menu_entries(const std::vector<menu_entry> &entries, int columns)
{
    std::vector<menu_entry> shown;
    shown.reserve(entries.size());
    // One column goes to the mark in front of every item.
    const int name_room = std::max(1, columns - 1);
    int name_width = 0;
    for (const auto &e : entries) {
        menu_entry s = e;
        s.name = cut_to_columns(printable_text(e.name), name_room);
        // The menu library refuses an item without a name.
        if (s.name.empty())
            s.name.push_back(' ');
        s.description = printable_text(e.description);
        name_width = std::max(name_width, text_columns(s.name));
        shown.push_back(std::move(s));
    }
    // Descriptions get what is left after the mark, the widest name and
    // the gap in front of the description.
    const int description_room = columns - 1 - name_width - 1;
    for (auto &s : shown)
        s.description = description_room > 0 ? cut_to_columns(s.description, description_room) : std::string();
    return shown;
}

void create_menu_from(const std::vector<menu_entry> &entries, int columns)
{
    menu.reset();
    menu_item_array.free_items();
    std::vector<menu_entry> shown = fit_menu_entries(entries, columns);
    int p = 0;
    for (auto &e : shown) {
        if (p >= menu_item_array.capacity())
            break;
        if (!menu_item_array.set(p, std::move(e.name), std::move(e.description)))
            out_of_memory();
        if (p < static_cast<int>(item_record_index.size()))
            item_record_index[p] = e.record_index;
        if (e.kind != 0 && p < static_cast<int>(item_kind.size()))
            item_kind[p] = e.kind;
        ++p;
    }
    menu_item_array.terminate(p);
    menu.reset(new_menu(menu_item_array.data()));
    if (!menu)
        out_of_memory();
    set_menu_options(menu.get());
}

void build_server_menu()
{
    int n = load_selected_servers();
    n = std::min<int>(n, static_cast<int>(menu_servers.size()));
    start_items(n, false);
    std::vector<menu_entry> entries;
    for (int i = 0; i < n; ++i)
        entries.push_back({menu_servers[i]->name, menu_servers[i]->menu_label, i, 0});
    create_menu_from(entries, COLS);
}

void build_group_menu()
{
    int n = load_groups();
    n = std::min<int>(n, static_cast<int>(menu_groups.size()));
    start_items(n, false);
    std::vector<menu_entry> entries;
    add_groups(entries, menu_groups, 0);
    create_menu_from(entries, COLS);
}

void build_mexec_menu()
{
    build_combined_menu();
}

void setup_main_menu()
{
    switch (menu_kind) {
    case 'S':
        build_server_menu();
        break;
    case 'G':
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
    clear();
    refresh();
    int rc = post_menu(menu.get());
    const char *line = nullptr;
    switch (rc) {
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
    refresh();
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
    if (menu_groups.empty())
        fputs("Memory corruption in groups\n", stderr);
    menu_groups.clear();
}

void free_mexec_lists()
{
    if (menu_mexec_lists.empty())
        fputs("Memory corruption in mExec lists\n", stderr);
    menu_mexec_lists.clear();
    item_kind.clear();
}

void free_main_menu()
{
    const bool combined = menu_is_combined();
    menu.reset();
    menu_item_array.reset(0);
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
    item_kind.clear();
    item_record_index.clear();
    menu_item_count = 0;
}
