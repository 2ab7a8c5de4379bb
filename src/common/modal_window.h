// The framed windows opened over the menu (help, about, server details,
// message box, the tunnel dialog): made to fit the terminal, filled line by
// line, and paged when their text is longer than the window.
#pragma once

#include "common/curses_owners.h"

#include <functional>
#include <string>
#include <vector>

// A window of the wanted size at (y, x), made smaller where the screen
// ends; null when the screen cannot hold even a small one.
window_owner fit_window(int rows, int cols, int y, int x);

// An outer window with the default border and an inner window inside it,
// `margin_rows` rows and `margin_cols` columns smaller, at (inner_y,
// inner_x) of the outer one. Both are null when they cannot be made.
struct framed_window {
    window_owner outer;
    window_owner inner;
    explicit operator bool() const { return outer && inner; }
};
framed_window open_framed_window(int rows, int cols, int y, int x, int margin_rows, int margin_cols, int inner_y,
                                 int inner_x);

// A run of text with its attributes.
struct text_piece {
    attr_t attr;
    std::string text;
};
using text_line = std::vector<text_piece>;

// Writes lines into a window from `first_row` down to `last_row`, each
// line from column 0, a long line wrapping onto the next rows. When the
// next line does not fit, the page ends: `next_prompt` in bold at
// (`last_row` + 1, `prompt_col`), a key, the window erased, and
// `start_page` (given the new page's number, from 2) draws the page's
// heading and returns the row where its lines begin.
class paged_writer {
public:
    paged_writer(WINDOW *win, int first_row, int last_row, int prompt_col, std::function<int(int)> start_page);
    void write(const text_line &line);
    int pages() const { return page_; }

private:
    int rows_for(const text_line &line) const;

    WINDOW *win_;
    int row_;
    int page_first_row_;
    int last_row_;
    int prompt_col_;
    int page_ = 1;
    std::function<int(int)> start_page_;
};

// Rows a text of that many columns takes in a window `width` columns wide.
int wrapped_rows(int columns, int width);

// The closing of every framed window: pending input discarded, the inner
// and outer window deleted, the standard screen touched and refreshed so
// the menu shows again.
void close_framed_window(framed_window &w);
