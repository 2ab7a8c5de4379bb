#include "login/post_login.h"

#include "common/i18n.h"
#include "common/screen_text.h"
#include "common/term.h"
#include "common/text.h"
#include "db/groups.h"
#include "db/preferences.h"
#include "db/settings.h"
#include "login/login_state.h"

#include <curses.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

bool start_curses()
{
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
        return false;
    // newterm, unlike initscr, reports an unknown terminal instead of exiting.
    SCREEN *screen = newterm(nullptr, stdout, stdin);
    if (!screen)
        return false;
    set_term(screen);
    cbreak();
    noecho();
    return true;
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
    if (user_preferences.mexec_history > 0) {
        read_history(nullptr);
    }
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
