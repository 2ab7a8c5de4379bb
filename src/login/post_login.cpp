#include "login/post_login.h"

#include "common/i18n.h"
#include "common/screen_text.h"
#include "common/term.h"
#include "common/text.h"
#include "db/groups.h"
#include "db/preferences.h"
#include "db/settings.h"
#include "db/user.h"
#include "login/history_file.h"
#include "login/login_state.h"
#include "login/refusal.h"

#include <curses.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// curses sizes its screens by the window size as it starts, and again
// whenever it comes back from the plain terminal: from the first moment it
// takes the bounded size. readline would write the terminal's own report
// over it.
SCREEN *new_bounded_screen(const char *type)
{
    int cols = 0, rows = 0;
    get_window_size(STDIN_FILENO, &cols, &rows);
    keep_curses_size(cols > 0 ? cols : 80, rows > 0 ? rows : 24);
    rl_change_environment = 0;
    return newterm(type, stdout, stdin);
}

// The menu is drawn by moving the cursor about the screen.
bool addresses_cursor()
{
    const char *cup = tigetstr("cup");
    return cup != nullptr && cup != reinterpret_cast<const char *>(-1);
}

}  // namespace

terminal_start start_curses()
{
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
        return terminal_start::not_a_terminal;
    const char *type = getenv("TERM");
    if (type == nullptr || *type == '\0')
        return terminal_start::no_type;
    if (strlen(type) > max_terminal_type_length)
        return terminal_start::unknown_type;
    // newterm, unlike initscr, reports an unknown terminal instead of exiting.
    SCREEN *screen = new_bounded_screen(type);
    if (!screen)
        return terminal_start::unknown_type;
    set_term(screen);
    if (!addresses_cursor()) {
        endwin();
        return terminal_start::no_cursor_addressing;
    }
    cbreak();
    noecho();
    return terminal_start::started;
}

void refuse_unusable_terminal(terminal_start why, const char *term)
{
    std::string message = _("An interactive login needs a terminal.");
    // the client chose the text: shown as text, and not at any length
    const std::string type = cut_to_columns(printable_text(term ? term : ""), 64);
    const char *hint = _("Choose another one when you log in, for instance: TERM=xterm-256color ssh ...");
    switch (why) {
    case terminal_start::started:
    case terminal_start::not_a_terminal:
        fputs("No usable terminal\n", stderr);
        hint = nullptr;
        break;
    case terminal_start::no_type:
        fputs("No usable terminal: no terminal type was sent\n", stderr);
        message = _("No terminal type was sent.");
        hint = _("Choose one when you log in, for instance: TERM=xterm-256color ssh ...");
        break;
    case terminal_start::unknown_type:
        fprintf(stderr, "No usable terminal: unknown terminal type \"%s\"\n", type.c_str());
        message = format_text(256, _("Unknown terminal type \"%s\"."), type.c_str());
        break;
    case terminal_start::no_cursor_addressing:
        fprintf(stderr, "No usable terminal: terminal type \"%s\" cannot move the cursor\n", type.c_str());
        message = format_text(256, _("Terminal type \"%s\" cannot move the cursor."), type.c_str());
        break;
    }
    if (hint != nullptr) {
        message += "\r\n";
        message += hint;
    }
    refuse_login({_("FAIL: No terminal"), current_user.id, _("No terminal"), mail_kind::failed_login,
                  _("No terminal"), message.c_str()});
}

void show_motd()
{
    if (site_settings.motd[0] == '\0')
        return;
    clear_screen();
    printf("\r\n%s\r\n\n%s", printable_lines(site_settings.motd).c_str(), _("Press any key to continue..."));
    fflush(stdout);
    memset(site_settings.motd, 0, sizeof site_settings.motd);
    drain_stdin();
    getchar();
}

std::string terminal_type_for(const char *preference, const char *term)
{
    char type[max_terminal_type_length + 1];
    if (strcmp(preference, "auto") == 0)
        set_field(type, term ? term : "vt102");
    else
        set_field(type, preference);
    return type;
}

void prepare_menu_state()
{
    if (user_preferences.skip_group_menu == 'Y') {
        next_menu_kind = 'S';
        selected_group = user_preferences.default_group_id;
        selected_group_is_super = user_preferences.default_group_type == 'G' ? 'N' : 'Y';
        load_group_name(selected_group, selected_group_is_super);
    }
    previous_menu_kind = next_menu_kind;

    set_field(terminal_type, terminal_type_for(user_preferences.terminal_emulation, getenv("TERM")));

    int n = 0;
    set_field(search_mode_names[n++], _("Normal"));
    set_field(search_mode_names[n++], _("Name"));
    if (acl_flags.view_ip == 'Y')
        set_field(search_mode_names[n++], _("IP"));
    set_field(search_mode_names[n++], _("Machine ID"));
    set_field(search_mode_names[n++], _("Description"));
}

void start_history()
{
    using_history();
    history_comment_char = '#';
    history_write_timestamps = 1;
    read_history_file(user_preferences.mexec_history);
}

void choose_search_mode()
{
    search_mode = user_preferences.default_menu_mode;
    if (next_menu_kind != 'S' && search_mode == 'I')
        search_mode = 'S';
    const char *at = search_mode ? strchr(search_mode_letters, search_mode) : nullptr;
    if (at)
        search_mode_index = static_cast<int>(at - search_mode_letters);
}
