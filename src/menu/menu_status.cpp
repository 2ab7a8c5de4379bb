#include "menu/menu_status.h"

#include "common/i18n.h"
#include "common/term.h"
#include "db/preferences.h"
#include "login/login_state.h"
#include "menu/main_menu.h"
#include "menu/menu_state.h"
#include "common/screen_text.h"

#include <curses.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int status_width = 255;

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A hot key as the reminder line shows it.
char key_glyph(char key)
{
    unsigned char c = static_cast<unsigned char>(key);
    return c >= 32 && c < 127 ? key : '?';
}

const char *mode_name()
{
    int i = search_mode_index;
    if (i < 0 || i >= 5)
        return "";
    return search_mode_names[i];
}

[[noreturn]] void missing_records(const char *line, const char *text)
{
    fputs(line, stderr);
    fatal_exit(1, text);
}

}  // namespace

bool field_contains(const char *field, const char *text)
{
    if (!field || field[0] == '\0')
        return false;
    if (!text || text[0] == '\0')
        return true;
    for (const char *start = field; *start; ++start) {
        const char *f = start;
        const char *t = text;
        while (*f && *t && ascii_lower(*f) == ascii_lower(*t)) {
            ++f;
            ++t;
        }
        if (*t == '\0')
            return true;
    }
    return false;
}

bool server_matches(const server_record &server, char mode, const char *text)
{
    switch (mode) {
    case 'S':
        return field_contains(server.name, text);
    case 'I':
        return field_contains(server.ip_address, text) || field_contains(server.other_ips, text);
    case 'M':
        return field_contains(server.machine_id, text);
    case 'D':
        return field_contains(server.description, text);
    default:
        return false;
    }
}

bool group_matches(const group_record &group, char mode, const char *text)
{
    switch (mode) {
    case 'S':
        return field_contains(group.name, text);
    case 'D':
        return field_contains(group.search_description, text);
    default:
        return false;
    }
}

std::pair<std::string, std::string> menu_status_lines(int columns)
{
    char first[256] = "";
    switch (menu_kind) {
    case 'G':
        snprintf(first, sizeof first, _("GROUPS [%s / %s]"), mode_name(), search_text);
        break;
    case 'M':
        snprintf(first, sizeof first, _("MEXEC [%s / %s]"), mode_name(), search_text);
        break;
    case 'S': {
        char what[80] = "";
        snprintf(what, sizeof what, "%s", selected_group >= 0 ? _("group") : _("mExec list"));
        std::string group = printable_text(current_group_name);
        snprintf(first, sizeof first, _("SERVERS [%s] (%s) [%s / %s]"), group.c_str(), what, mode_name(),
                 search_text);
        break;
    }
    default:
        break;
    }
    char second[256] = "";
    const char *reminder = search_mode == 'N'
                               ? _("Start typing string to locate. ESC: Clear search, F1/%c: Help, F4/%c: Exit.")
                               : _("Start typing string to search. ESC: Clear search, F1/%c: Help, F4/%c: Exit.");
    snprintf(second, sizeof second, reminder, key_glyph(user_preferences.key_help),
             key_glyph(user_preferences.key_exit));

    // A catalogue text is drawn as text too, whatever it holds.
    std::string one = printable_text(first);
    std::string two = printable_text(second);
    if (columns > 0) {
        int width = std::min(columns, status_width);
        one = pad_to_columns(one, width);
        two = pad_to_columns(two, width);
    }
    return {one, two};
}

void draw_menu_status()
{
    int cols = 0, rows = 0;
    // Without the terminal's size the lines have no place on the screen.
    if (!get_window_size(STDIN_FILENO, &cols, &rows) || rows < 2)
        return;
    auto [one, two] = menu_status_lines(cols);
    attron(A_STANDOUT);
    mvaddstr(rows - 2, 0, one.c_str());
    mvaddstr(rows - 1, 0, two.c_str());
    attroff(A_STANDOUT);
}

void filter_menu()
{
    menu.reset();
    menu_item_array.free_items();

    const bool combined = menu_is_combined();
    if (menu_kind == 'S' && menu_servers.empty())
        missing_records("Memory corruption in servers\n", _("Memory corruption in servers"));
    if (!combined && menu_kind != 'S' && menu_groups.empty())
        missing_records("Memory corruption in groups\n", _("Memory corruption in groups"));
    if (combined && menu_mexec_lists.empty())
        missing_records("Memory corruption in mExec lists\n", _("Memory corruption in mExec lists"));

    std::vector<menu_entry> entries;
    if (menu_kind == 'S') {
        int n = std::min<int>(menu_item_count, static_cast<int>(menu_servers.size()));
        for (int i = 0; i < n; ++i) {
            const server_record &s = *menu_servers[i];
            if (server_matches(s, search_mode, search_text))
                entries.push_back({s.name, s.menu_label, i, 0});
        }
    } else {
        auto walk = [&](const group_array &records, char kind) {
            int n = combined ? static_cast<int>(records.size())
                             : std::min<int>(menu_item_count, static_cast<int>(records.size()));
            for (int i = 0; i < n; ++i) {
                const group_record &g = *records[i];
                if (group_matches(g, search_mode, search_text))
                    entries.push_back({g.name, g.description, i, kind});
            }
        };
        if (combined) {
            walk(menu_mexec_lists, 'M');
            walk(menu_groups, 'G');
        } else {
            walk(menu_groups, 0);
        }
    }
    if (entries.empty())
        entries.push_back({"No match", "", -1, 0});

    create_menu_from(entries, COLS);
    post_main_menu();
}
