/*
 * Opens curses windows clipped to the screen, and framed pairs of a bordered outer window with an
 * inner one derived from it, released together on any failure. paged_writer fills a window line by
 * line, using each line's screen columns to count the rows it wraps onto, and waits for a key
 * before erasing it for the next page.
 */
#include "common/modal_window.h"

#include "common/i18n.h"
#include "common/term.h"
#include "common/screen_text.h"

#include <algorithm>

namespace {

// Below this a window shows too little to be of use.
constexpr int min_rows = 5;
constexpr int min_cols = 20;

}  // namespace

window_owner fit_window(int rows, int cols, int y, int x)
{
    if (LINES - y < min_rows || COLS - x < min_cols)
        return window_owner(nullptr);
    rows = std::min(rows, LINES - y);
    cols = std::min(cols, COLS - x);
    return window_owner(newwin(rows, cols, y, x));
}

framed_window open_framed_window(int rows, int cols, int y, int x, int margin_rows, int margin_cols, int inner_y,
                                 int inner_x)
{
    framed_window w;
    w.outer = fit_window(rows, cols, y, x);
    if (!w.outer)
        return w;
    int inner_rows = getmaxy(w.outer.get()) - margin_rows;
    int inner_cols = getmaxx(w.outer.get()) - margin_cols;
    // Margins that use up the clipped window leave no room for an inner one; the outer one is
    // dropped so the result tests false.
    if (inner_rows < 1 || inner_cols < 1) {
        w.outer.reset();
        return w;
    }
    w.inner.reset(derwin(w.outer.get(), inner_rows, inner_cols, inner_y, inner_x));
    if (!w.inner) {
        w.outer.reset();
        return w;
    }
    box(w.outer.get(), 0, 0);
    return w;
}

int wrapped_rows(int columns, int width)
{
    if (width < 1)
        return 1;
    // Rounds up: 45 columns in a width of 20 take (45 + 19) / 20 = 3 rows, and an empty text still
    // takes one.
    return std::max(1, (columns + width - 1) / width);
}

paged_writer::paged_writer(WINDOW *win, int first_row, int last_row, int prompt_col,
                           std::function<int(int)> start_page)
    : win_(win), row_(first_row), page_first_row_(first_row), last_row_(last_row), prompt_col_(prompt_col), start_page_(std::move(start_page))
{
}

int paged_writer::rows_for(const text_line &line) const
{
    int cols = 0;
    for (const auto &p : line)
        cols += text_columns(p.text);
    return wrapped_rows(cols, getmaxx(win_));
}

void paged_writer::write(const text_line &line)
{
    int need = rows_for(line);
    // A line taller than a whole page is written on a page of its own and
    // cut at its end.
    if (row_ + need - 1 > last_row_ && row_ > page_first_row_) {
        wattron(win_, A_BOLD);
        mvwaddstr(win_, last_row_ + 1, prompt_col_, _("Press any key for next page..."));
        wattroff(win_, A_BOLD);
        wrefresh(win_);
        wait_window_key(win_);
        werase(win_);
        ++page_;
        row_ = start_page_ ? start_page_(page_) : 0;
        page_first_row_ = row_;
    }
    // Reached only when start_page returned a row past last_row_, leaving no room for any line.
    if (row_ > last_row_)
        return;
    wmove(win_, row_, 0);
    for (const auto &p : line) {
        wattrset(win_, p.attr);
        waddstr(win_, p.text.c_str());
    }
    wattrset(win_, A_NORMAL);
    row_ += need;
}

void close_framed_window(framed_window &w)
{
    drain_screen_input();
    w.inner.reset();
    w.outer.reset();
    touchwin(stdscr);
    refresh();
}
