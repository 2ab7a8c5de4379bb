/*
 * Builds and draws the two status lines under the menu and runs the filter of the filter modes.
 * menu_status_lines formats a title from menu_kind, the search mode's name and search_text, plus a
 * key reminder; both are made printable and padded to the terminal width, and draw_menu_status
 * puts them in standout on the last two rows. field_contains does an ASCII case-blind substring
 * test, which server_matches and group_matches apply to the fields a mode names. filter_menu tests
 * every built line again and hands the matching positions to the menu window.
 */
#include "menu/menu_status.h"

#include "common/i18n.h"
#include "common/term.h"
#include "db/preferences.h"
#include "login/login_state.h"
#include "menu/main_menu.h"
#include "menu/menu_state.h"
#include "menu/menu_window.h"
#include "menu/screen_text.h"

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
    // Control bytes and bytes from 127 up show as '?', so a key set to 0x08 reads "F1/?".
    return c >= 32 && c < 127 ? key : '?';
}

const char *mode_name()
{
    // An index outside 0 to 4 gives an empty name, so the title reads "[ / text]".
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
    // Tries the text at each start of the field: for "WebServer" and "serv" the starts 0 to 2 fail
    // and start 3 matches "Serv".
    for (const char *start = field; *start; ++start) {
        const char *f = start;
        const char *t = text;
        while (*f && *t && ascii_lower(*f) == ascii_lower(*t)) {
            ++f;
            ++t;
        }
        // The text ran out first, so all of it matched; if the field ran out first, the next start
        // is tried.
        if (*t == '\0')
            return true;
    }
    return false;
}

bool server_matches(const menu_server &server, char mode, const char *text)
{
    switch (mode) {
    case 'S':
        return field_contains(server.name, text);
    case 'I':
        // Mode 'I' also searches the server's other addresses.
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
        // A negative selected_group means the servers come from an mExec list.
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
    // Mode 'N' locates by typed prefix; every other mode filters.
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
    // The library's menu goes first, because the items may only be freed once the menu that held
    // them is gone.
    menu.reset();
    menu_item_array.free_items();

    const bool combined = menu_is_combined();
    if (menu_kind == 'S' && menu_servers.empty())
        missing_records("Memory corruption in servers\n", _("Memory corruption in servers"));
    // A combined menu checks only the mExec lists; the groups are not checked then.
    if (!combined && menu_kind != 'S' && menu_groups.empty())
        missing_records("Memory corruption in groups\n", _("Memory corruption in groups"));
    if (combined && menu_mexec_lists.empty())
        missing_records("Memory corruption in mExec lists\n", _("Memory corruption in mExec lists"));

    // Every line of the menu as built is looked at again, so a later
    // filter starts from all records, not from this result.
    std::vector<int> matches;
    // Bounded by both counts, so a list shorter than menu_item_count is never indexed past its
    // end.
    const int n = std::min<int>(menu_item_count, static_cast<int>(menu_lines.size()));
    for (int line = 0; line < n; ++line) {
        const menu_line &l = menu_lines[static_cast<size_t>(line)];
        bool match = false;
        if (menu_kind == 'S') {
            // The "No match" line (-1) or an index beyond the records never matches.
            if (l.record_index >= 0 && l.record_index < static_cast<int>(menu_servers.size()))
                match = server_matches(*menu_servers[static_cast<size_t>(l.record_index)], search_mode, search_text);
        } else {
            // Lines of kind 'M' in a combined menu index the mExec lists; all others index the
            // groups.
            const group_array &records = l.kind == 'M' ? menu_mexec_lists : menu_groups;
            if (l.record_index >= 0 && l.record_index < static_cast<int>(records.size()))
                match = group_matches(*records[static_cast<size_t>(l.record_index)], search_mode, search_text);
        }
        if (match)
            matches.push_back(line);
    }
    // No matches becomes the single "No match" item, with the first position current and the
    // locate text cleared.
    show_menu_positions(std::move(matches));
    post_main_menu();
}
