#include "menu/menu_window.h"

#include "common/i18n.h"
#include "common/term.h"
#include "menu/screen_text.h"

#include <curses.h>
#include <menu.h>

#include <algorithm>
#include <cstdio>
#include <numeric>

namespace {

const menu_line no_match_line = {"No match", "", 8, 0, -1, 0};

// Rows the window had when it was last placed: paging moves by them.
int window_rows = 0;

[[noreturn]] void out_of_memory()
{
    fputs("Cannot allocate memory for the menu\n", stderr);
    fatal_exit(1, _("Not enough memory"));
}

int line_count()
{
    return static_cast<int>(menu_positions.size());
}

int rows_shown()
{
    int rows = window_rows > 0 ? window_rows : std::max(1, LINES - 3);
    return std::min(rows, line_count());
}

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool begins_with(std::string_view name, std::string_view pattern)
{
    if (pattern.size() > name.size())
        return false;
    for (size_t i = 0; i < pattern.size(); ++i)
        if (ascii_lower(name[i]) != ascii_lower(pattern[i]))
            return false;
    return true;
}

// The first position, looking at `first` and then stepping around the
// list, whose name begins with the pattern; -1 when none does.
int scan_for(int first, int step, std::string_view pattern)
{
    const int n = line_count();
    for (int k = 0, p = first; k < n; ++k, p = (p + step + n) % n)
        if (begins_with(menu_line_at(p).name, pattern))
            return p;
    return -1;
}

// The next (step 1) or previous (step -1) item matching the locate text,
// other than the current one.
int step_match(int step)
{
    const int n = line_count();
    if (locate_pattern.empty()) {
        int p = menu_current + step;
        if (p < 0 || p >= n)
            return E_REQUEST_DENIED;
        menu_current = p;
        return E_OK;
    }
    int p = scan_for((menu_current + step + n) % n, step, locate_pattern);
    if (p < 0 || p == menu_current)
        return E_NO_MATCH;
    menu_current = p;
    return E_OK;
}

// The library's rule after a move: the window follows the current item.
void keep_current_in_view()
{
    const int shown = rows_shown();
    if (menu_current < menu_top)
        menu_top = menu_current;
    else if (menu_current >= menu_top + shown)
        menu_top = menu_current - shown + 1;
}

// Drops the last character (all of its bytes) of a text.
void drop_last_character(std::string &text)
{
    size_t end = text.size();
    while (end > 0) {
        --end;
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80)
            break;
    }
    text.resize(end);
}

// The columns a text takes once made printable; plain ASCII, as most
// names are, is counted without converting it.
int shown_columns(std::string_view text)
{
    for (unsigned char c : text)
        if (c < 32 || c > 126)
            return text_columns(printable_text(text));
    return static_cast<int>(text.size());
}

// A record's text as a row of the menu shows it.
std::string shown_text(std::string_view text, int columns)
{
    return columns > 0 ? cut_to_columns(printable_text(text), columns) : std::string();
}

void set_menu_options(MENU *m, int rows)
{
    menu_opts_on(m, O_SHOWDESC | O_ONEVALUE | O_IGNORECASE | O_SHOWMATCH | O_NONCYCLIC);
    menu_opts_off(m, O_ROWMAJOR);
    set_menu_format(m, rows, 1);
    set_menu_mark(m, "*");
    set_menu_win(m, stdscr);
}

}  // namespace

menu_line make_menu_line(std::string_view name, std::string_view description, int record_index, char kind)
{
    menu_line line;
    line.name = name;
    line.description = description;
    // an empty name is shown as a blank: the library refuses it
    line.name_columns = std::max(1, shown_columns(name));
    line.description_columns = shown_columns(description);
    line.record_index = record_index;
    line.kind = kind;
    return line;
}

void set_menu_lines(std::vector<menu_line> lines)
{
    menu_lines = std::move(lines);
    std::vector<int> all(menu_lines.size());
    std::iota(all.begin(), all.end(), 0);
    show_menu_positions(std::move(all));
}

void show_menu_positions(std::vector<int> positions)
{
    if (positions.empty())
        positions.push_back(-1);
    menu_positions = std::move(positions);
    menu_current = 0;
    menu_top = 0;
    locate_pattern.clear();
}

const menu_line &menu_line_at(int position)
{
    if (position < 0 || position >= line_count())
        return no_match_line;
    int line = menu_positions[static_cast<size_t>(position)];
    if (line < 0 || line >= static_cast<int>(menu_lines.size()))
        return no_match_line;
    return menu_lines[static_cast<size_t>(line)];
}

const menu_line &current_menu_line()
{
    return menu_line_at(menu_current);
}

menu_columns fit_menu_columns(int widest_name, int widest_description, int columns)
{
    const int room = std::max(1, columns - 1);
    int name = std::min(widest_name, room);
    if (widest_description > 0) {
        // long names leave the descriptions a third of the room
        int keep = std::min(widest_description, room / 3);
        name = std::min(name, room - 1 - keep);
    }
    name = std::max(name, 1);
    int description = std::clamp(room - name - 1, 0, widest_description);
    return {name, description};
}

void place_menu_window(int rows, int columns)
{
    if (menu_positions.empty())
        menu_positions.push_back(-1);
    window_rows = std::max(1, rows);
    const int n = line_count();
    const int shown = rows_shown();
    menu_current = std::clamp(menu_current, 0, n - 1);
    keep_current_in_view();
    menu_top = std::clamp(menu_top, 0, n - shown);

    // The columns are those of the whole list, so that they stay where
    // they are while the window moves over it.
    int widest_name = 1;
    int widest_description = 0;
    for (int p = 0; p < n; ++p) {
        const menu_line &l = menu_line_at(p);
        widest_name = std::max(widest_name, l.name_columns);
        widest_description = std::max(widest_description, l.description_columns);
    }
    const menu_columns fit = fit_menu_columns(widest_name, widest_description, columns);

    std::vector<std::pair<std::string, std::string>> texts;
    int slice_name = 1;
    int slice_description = 0;
    for (int p = menu_top; p < menu_top + shown; ++p) {
        const menu_line &l = menu_line_at(p);
        std::string name = shown_text(l.name, fit.name);
        if (name.empty())
            name.push_back(' ');
        std::string description = shown_text(l.description, fit.description);
        slice_name = std::max(slice_name, text_columns(name));
        slice_description = std::max(slice_description, text_columns(description));
        texts.emplace_back(std::move(name), std::move(description));
    }
    // The library sizes its columns by the items it holds: when the window
    // shows part of the list, its rows are padded to the widths of the
    // whole list, so that the columns stay put while it moves.
    if (shown < n) {
        const int name_width = std::min(widest_name, fit.name);
        const int description_width = std::min(widest_description, fit.description);
        for (auto &[name, description] : texts) {
            if (slice_name < name_width)
                name = pad_to_columns(name, name_width);
            if (slice_description < description_width)
                description = pad_to_columns(description, description_width);
        }
    }

    menu.reset();
    menu_item_array.reset(shown);
    int p = 0;
    for (auto &[name, description] : texts) {
        if (!menu_item_array.set(p, std::move(name), std::move(description)))
            out_of_memory();
        ++p;
    }
    menu_item_array.terminate(p);
    menu.reset(new_menu(menu_item_array.data()));
    if (!menu)
        out_of_memory();
    set_menu_options(menu.get(), window_rows);
    set_current_item(menu.get(), menu_item_array.data()[menu_current - menu_top]);
}

int menu_request(int request)
{
    if (request != REQ_BACK_PATTERN && request != REQ_NEXT_MATCH && request != REQ_PREV_MATCH)
        locate_pattern.clear();
    const int n = line_count();
    const int shown = rows_shown();
    int result = E_OK;
    switch (request) {
    case REQ_DOWN_ITEM:
        if (menu_current + 1 < n)
            ++menu_current;
        else
            result = E_REQUEST_DENIED;
        break;
    case REQ_UP_ITEM:
        if (menu_current > 0)
            --menu_current;
        else
            result = E_REQUEST_DENIED;
        break;
    case REQ_SCR_DPAGE: {
        int rows = std::min(n - (shown + menu_top), shown);
        if (rows <= 0) {
            result = E_REQUEST_DENIED;
        } else {
            menu_top += rows;
            menu_current = std::min(menu_current + rows, n - 1);
        }
        break;
    }
    case REQ_SCR_UPAGE: {
        int rows = std::min(shown, menu_top);
        if (rows <= 0) {
            result = E_REQUEST_DENIED;
        } else {
            menu_top -= rows;
            menu_current = std::max(menu_current - rows, 0);
        }
        break;
    }
    case REQ_NEXT_MATCH:
        result = step_match(1);
        break;
    case REQ_PREV_MATCH:
        result = step_match(-1);
        break;
    case REQ_BACK_PATTERN:
        if (locate_pattern.empty())
            result = E_REQUEST_DENIED;
        else
            drop_last_character(locate_pattern);
        break;
    case REQ_CLEAR_PATTERN:
        break;
    default:
        result = E_UNKNOWN_COMMAND;
        break;
    }
    if (result == E_OK)
        keep_current_in_view();
    return result;
}

int menu_locate(std::string_view character)
{
    std::string pattern = locate_pattern;
    pattern.append(character);
    int p = scan_for(menu_current, 1, pattern);
    if (p < 0)
        return E_NO_MATCH;
    locate_pattern = std::move(pattern);
    menu_current = p;
    keep_current_in_view();
    return E_OK;
}
