#include "menu/key_editor.h"

#include "common/i18n.h"
#include "common/term.h"
#include "common/text.h"
#include "login/login_state.h"
#include "menu/modal_window.h"
#include "menu/screen_text.h"
#include "session/ssh_owners.h"
#include "session/user_files.h"

#include <curses.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr int outer_rows = 30;
constexpr int outer_cols = 60;
constexpr size_t key_buffer_size = 8192;
constexpr size_t min_key_length = 100;
constexpr int key_esc = 27;
constexpr int key_lf = 10;


// The editor's windows at their full size only: on a smaller terminal the
// editor does not open at all rather than take input it cannot show.
framed_window open_editor_window()
{
    framed_window w = open_framed_window(outer_rows, outer_cols, 1, 1, 2, 4, 1, 2);
    if (w && (getmaxy(w.outer.get()) != outer_rows || getmaxx(w.outer.get()) != outer_cols)) {
        w.inner.reset();
        w.outer.reset();
    }
    return w;
}

void put_bold(WINDOW *w, const char *text)
{
    wattron(w, A_BOLD);
    waddstr(w, text);
    wattroff(w, A_BOLD);
}

// The file's lines as the user's own text, but never as terminal commands.
void put_file_text(WINDOW *w, std::string_view text)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        waddstr(w, printable_text(text.substr(start, end - start)).c_str());
        waddch(w, '\n');
        start = end + 1;
    }
}

// The file and its directory are the user's: both are made with the user's
// own rights, and a link planted in place of the file is not followed.
bool store_key(const std::string &ssh_dir, const std::string &path, const std::string &key, bool had_key)
{
    if (!had_key && mkdir_as_user(ssh_dir.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    unique_fd fd(open_as_user(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
    if (fd.get() < 0)
        return false;
    if (fd_write_all(fd.get(), key.data(), key.size()) != 0)
        return false;
    (void)fchmod(fd.get(), 0644);
    return true;
}

void notice_and_wait(WINDOW *w, const char *notice)
{
    char line[512];
    snprintf(line, sizeof line, "\n\n%s %s", notice, _("Press any key to continue..."));
    put_bold(w, line);
    wrefresh(w);
    drain_window_input(w);
    wgetch(w);
}

}  // namespace

void edit_authorized_key()
{
    const char *home = gateway_account ? gateway_account->pw_dir : nullptr;
    if (!home)
        return;
    char path[256];
    char ssh_dir[256];
    snprintf(path, sizeof path, "%s/.ssh/authorized_keys", home);
    snprintf(ssh_dir, sizeof ssh_dir, "%s/.ssh", home);

    framed_window fw = open_editor_window();
    if (!fw)
        return;
    WINDOW *w = fw.inner.get();

    wattron(w, A_BOLD);
    mvwaddstr(w, 26, 11, _("Press Esc key to cancel..."));
    wattron(w, A_UNDERLINE);
    mvwaddstr(w, 0, 14, _("Authorized SSH public key"));
    wattroff(w, A_BOLD | A_UNDERLINE);

    // Read with the user's rights too: the file could be a link to what
    // only the gateway's group may read.
    std::string current(key_buffer_size, '\0');
    bool had_key;
    {
        unique_fd fd(open_as_user(path, O_RDONLY | O_NOFOLLOW, 0));
        ssize_t n = read_fd(fd.get(), current.data(), current.size());
        had_key = n > 0;
        current.resize(had_key ? static_cast<size_t>(n) : 0);
    }
    char line[512];
    if (!had_key) {
        snprintf(line, sizeof line, "\n\n%s\n", _("No key set."));
        put_bold(w, line);
    } else {
        snprintf(line, sizeof line, "\n\n%s :\n\n", _("Current key"));
        put_bold(w, line);
        put_file_text(w, current);
    }
    std::string prompt = std::string("\n\n") + _("Input new key and press 'Enter'") + ":\n" +
                         _("NOTE: SSH key is local to the node. If cluster is configured, add the key on the other "
                           "node as well.") +
                         "\n\n";
    put_bold(w, prompt.c_str());

    wrefresh(fw.outer.get());
    wrefresh(w);
    echo();

    std::string key;
    bool ended_by_lf = false;
    bool cancelled = false;
    while (key.size() < key_buffer_size) {
        int c = wgetch(w);
        // A failed read (the terminal is gone) gives no key, as ESC would.
        if (c == key_esc || c == ERR) {
            cancelled = true;
            break;
        }
        if (c == key_lf) {
            ended_by_lf = true;
            break;
        }
        key.push_back(static_cast<char>(c));
    }
    noecho();

    if (!cancelled) {
        if (ended_by_lf && key.size() >= min_key_length) {
            if (!store_key(ssh_dir, path, key, had_key))
                notice_and_wait(w, _("Could not update SSH key."));
        } else {
            notice_and_wait(w, _("Invalid SSH key."));
        }
    }
    close_framed_window(fw);
}
