// The tunnel's dialog window: the two ports (and a user name or password
// the server record lacks), the open tunnel, and its result.
#include "tunnel/tunnel.h"

#include "common/i18n.h"
#include "common/term.h"
#include "common/text.h"
#include "common/modal_window.h"
#include "common/screen_text.h"

#include <curses.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int KEY_ESC = 27;
constexpr int KEY_DEL = 127;

enum class field_kind { digits, text, secret };

// Reads one field key by key into buf (at most max characters). false
// when the dialog is cancelled.
bool read_field(WINDOW *w, char *buf, size_t max, field_kind kind)
{
    size_t len = 0;
    buf[0] = '\0';
    for (;;) {
        int ch = wait_window_key(w);
        if (ch == '\n' || ch == '\r' || ch == KEY_ENTER)
            return true;
        // ERR: the terminal is gone, nothing more will come
        if (ch == KEY_ESC || ch == ERR)
            return false;
        if (ch == KEY_DEL) {
            if (len == 0)
                continue;
            int y, x;
            getyx(w, y, x);
            if (x > 0) {
                wmove(w, y, x - 1);
                wdelch(w);
            }
            buf[--len] = '\0';
            wrefresh(w);
            continue;
        }
        bool keep = kind == field_kind::digits ? ch >= '0' && ch <= '9' : ch >= 32 && ch != KEY_DEL && ch <= 255;
        if (!keep || len >= max)
            continue;
        buf[len++] = static_cast<char>(ch);
        buf[len] = '\0';
        // a password is never shown on the screen
        waddch(w, kind == field_kind::secret ? '*' : static_cast<chtype>(static_cast<unsigned char>(ch)));
        wrefresh(w);
    }
}

void announce(WINDOW *w, const char *label)
{
    wattron(w, A_BOLD);
    wprintw(w, "\n\n %s: ", label);
    wattroff(w, A_BOLD);
    wrefresh(w);
}

// A port field: 0 cancels, -1 is no port (nothing, or out of range),
// else the port.
int read_port(WINDOW *w, const char *label)
{
    announce(w, label);
    char digits[7];
    if (!read_field(w, digits, 6, field_kind::digits))
        return 0;
    int port = atoi(digits);
    return port < 1 || port > 65535 ? -1 : port;
}

void bold_at(WINDOW *w, int row, int col, const char *text)
{
    wmove(w, row, col);
    wclrtoeol(w);
    wattron(w, A_BOLD);
    waddstr(w, text);
    wattroff(w, A_BOLD);
}

// The error line and its closing prompt; the key is read by the caller.
void show_error(WINDOW *w, int rows, const char *title, const char *text)
{
    wmove(w, rows - 4, 10);
    wclrtoeol(w);
    wattron(w, A_BOLD);
    wprintw(w, "%s: ", title);
    wattroff(w, A_BOLD);
    waddstr(w, text);
    bold_at(w, rows - 2, 10, _("Press any key to close this window..."));
}

void wait_key_and_close(framed_window &win)
{
    wrefresh(win.inner.get());
    wait_window_key(win.inner.get());
    close_framed_window(win);
}

}  // namespace

void ssh_tunnel_dialog(server_record &server)
{
    int cols = 0;
    int rows = 0;
    int height = LINES;
    int width = COLS;
    if (get_window_size(0, &cols, &rows) && cols > 0 && rows > 0) {
        width = cols <= 40 ? 40 : cols - 2;
        height = rows <= 20 ? 20 : rows - 4;
    }
    // the inner window inside the border, which stays whole
    framed_window win = open_framed_window(height, width, 0, 0, 2, 4, 1, 2);
    if (!win)
        return;
    WINDOW *w = win.inner.get();
    // rows of the inner window; the prompts sit near its bottom
    const int inner_rows = getmaxy(w);

    cbreak();
    noecho();
    // the title names the server the tunnel goes to
    std::string title = std::string(_("SSH Tunnel")) + ": " + printable_text(server.name);
    wattron(w, A_BOLD);
    mvwaddstr(w, 0, 0, cut_to_columns(title, getmaxx(w)).c_str());
    wattroff(w, A_BOLD);
    wrefresh(win.outer.get());

    int ports[2] = {0, 0};
    const char *labels[2] = {_("Input listening port on the gateway"), _("Input forwarding port on the server")};
    for (int i = 0; i < 2; ++i) {
        ports[i] = read_port(w, labels[i]);
        if (ports[i] == 0) {
            close_framed_window(win);
            return;
        }
        if (ports[i] < 0) {
            show_error(w, inner_rows, _("Invalid port"), _("Port numbers go from 1 to 65535"));
            wait_key_and_close(win);
            return;
        }
    }
    tunnel_typed typed;
    if (server.ssh_user[0] == '\0') {
        typed.user = true;
        announce(w, _("Username"));
        char user[33];
        if (!read_field(w, user, 32, field_kind::text) || user[0] == '\0') {
            close_framed_window(win);
            return;
        }
        set_field(server.ssh_user, user);
    }

    const char *tunnel_prompt = _("Press any key to close the tunnel...");
    bold_at(w, inner_rows - 2, 10, tunnel_prompt);
    wrefresh(w);
    char error[TUNNEL_ERROR_SIZE] = "";
    int rc = open_ssh_tunnel(server, ports[0], ports[1], error, typed);

    if (rc == TUNNEL_NO_PASSWORD) {
        mvwprintw(w, inner_rows - 2, 10, "%36s", "");
        wmove(w, 7, 0);
        wprintw(w, "\n %s: ", _("Password"));
        wrefresh(w);
        char password[257];
        bool given = read_field(w, password, 256, field_kind::secret) && password[0] != '\0';
        if (given)
            set_field(server.password, password);
        OPENSSL_cleanse(password, sizeof password);
        if (!given) {
            close_framed_window(win);
            return;
        }
        bold_at(w, inner_rows - 2, 10, tunnel_prompt);
        wrefresh(w);
        typed.password = server.password;
        rc = open_ssh_tunnel(server, ports[0], ports[1], error, typed);
    }

    if (rc != 0)
        show_error(w, inner_rows, _("Error establishing tunnel"), error);
    // after a tunnel, this is the key that ended it
    wait_key_and_close(win);
}
