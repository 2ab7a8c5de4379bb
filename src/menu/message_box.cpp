#include "menu/message_box.h"

#include "common/i18n.h"
#include "common/term.h"
#include "common/modal_window.h"

#include <curses.h>

void show_message_box(const char *text)
{
    // Made smaller on a small terminal, so that the text is always shown.
    framed_window box_window = open_framed_window(30, 60, 1, 1, 2, 4, 1, 2);
    if (!box_window)
        return;
    window_owner &outer = box_window.outer;
    window_owner &inner = box_window.inner;
    const int prompt_row = getmaxy(inner.get()) - 1;

    wattron(inner.get(), A_BOLD | A_UNDERLINE);
    mvwaddstr(inner.get(), 0, 24, _("Message"));
    wattroff(inner.get(), A_BOLD | A_UNDERLINE);
    // addstr, not printw: the text is shown as it is, percent signs included
    mvwaddstr(inner.get(), 2, 1, text ? text : "");
    wattron(inner.get(), A_BOLD);
    mvwaddstr(inner.get(), prompt_row, 10, _("Press any key to continue..."));
    wattroff(inner.get(), A_BOLD);

    wrefresh(outer.get());
    wrefresh(inner.get());
    wait_window_key(inner.get());

    drain_screen_input();
    inner.reset();
    outer.reset();
    touchwin(stdscr);
    refresh();
}
