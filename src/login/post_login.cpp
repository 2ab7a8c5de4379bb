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

terminal_start start_curses()
{
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
        return terminal_start::not_a_terminal;
    // newterm, unlike initscr, reports an unknown terminal instead of exiting.
    SCREEN *screen = newterm(nullptr, stdout, stdin);
    if (!screen)
        return terminal_start::unknown_type;
    set_term(screen);
    cbreak();
    noecho();
    return terminal_start::started;
}

void refuse_unusable_terminal(terminal_start why, const char *term)
{
    std::string message = _("An interactive login needs a terminal.");
    if (why != terminal_start::unknown_type) {
        fputs("No usable terminal\n", stderr);
    } else {
        // the client chose the text: shown as text, and not at any length
        const std::string type = cut_to_columns(printable_text(term ? term : ""), 64);
        fprintf(stderr, "No usable terminal: unknown terminal type \"%s\"\n", type.c_str());
        message = format_text(256, _("Unknown terminal type \"%s\"."), type.c_str());
        message += "\r\n";
        message += _("Choose another one when you log in, for instance: TERM=xterm-256color ssh ...");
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
    char type[20];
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
