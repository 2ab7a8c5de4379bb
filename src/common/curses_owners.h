// Owners of the curses objects (the menu's and the dialogs' windows), so
// that no window, menu or item outlives the code that made it on any way out.
#pragma once

#include <curses.h>
#include <menu.h>

#include <memory>

struct window_free {
    void operator()(WINDOW *w) const
    {
        if (w)
            delwin(w);
    }
};
// A derived window must be released before the window it lies in.
using window_owner = std::unique_ptr<WINDOW, window_free>;

struct menu_free {
    void operator()(MENU *m) const
    {
        if (m) {
            unpost_menu(m);
            free_menu(m);
        }
    }
};
// Items can be freed only once no menu holds them any more.
using menu_owner = std::unique_ptr<MENU, menu_free>;
