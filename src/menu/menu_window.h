// The menu's whole list and the window of it that the menu library draws.
// The library keeps item counts and rows in a short, so a list of tens of
// thousands of servers is never given to it: moving, paging, locating and
// filtering work on the list here, and the library gets only the rows on
// the screen, laid out as it would lay out the whole list.
#pragma once

#include "menu/menu_state.h"

#include <string_view>
#include <vector>

// A record's line: its texts made printable and measured.
menu_line make_menu_line(std::string_view name, std::string_view description, int record_index, char kind);

// Replaces the list with these lines, all shown, the first current, the
// locate text empty.
void set_menu_lines(std::vector<menu_line> lines);
// Shows only the lines at these indexes of menu_lines (a filter's
// matches, in order); none shows the single item "No match". The first is
// current.
void show_menu_positions(std::vector<int> positions);

// The line at a position of the menu, and the current one.
const menu_line &menu_line_at(int position);
const menu_line &current_menu_line();

// The widths the menu gives names and descriptions on a screen `columns`
// wide (one column goes to the mark, one separates the two): names whole
// as long as they leave the descriptions a third of the room (or what the
// widest one needs), descriptions in what is left.
struct menu_columns {
    int name;
    int description;
};
menu_columns fit_menu_columns(int widest_name, int widest_description, int columns);

// Creates the library's menu of the rows of the list that `rows` menu rows
// and `columns` columns show, the current item in view (not posted).
void place_menu_window(int rows, int columns);

// The menu library's requests, carried out on the whole list with the
// library's own rules: REQ_DOWN_ITEM, REQ_UP_ITEM, REQ_SCR_DPAGE,
// REQ_SCR_UPAGE, REQ_NEXT_MATCH, REQ_PREV_MATCH, REQ_BACK_PATTERN and
// REQ_CLEAR_PATTERN. E_OK, E_REQUEST_DENIED or E_NO_MATCH; the window is
// placed again by the caller.
int menu_request(int request);

// One typed character (the bytes of one character of the locale) added to
// the locate text: the current item becomes the first, from the current
// one on and around, whose name begins with the text, ignoring the case of
// ASCII letters. E_OK, or E_NO_MATCH with the text unchanged.
int menu_locate(std::string_view character);
