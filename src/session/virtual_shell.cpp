#include "session/dispatcher.h"

#include "common/i18n.h"
#include "common/term.h"
#include "common/text.h"
#include "login/account_checks.h"
#include "session/line_checks.h"
#include "session/session.h"

#include <readline/history.h>
#include <readline/readline.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace {

constexpr size_t MAX_COMMAND = 16384;

struct free_deleter {
    void operator()(char *p) const { free(p); }
};
using malloc_text = std::unique_ptr<char, free_deleter>;

void print_refusal(const char *text)
{
    printf("\r\n\033[0;31m%s\033[0m\n", text);
    fflush(stdout);
}

void list_history()
{
    HIST_ENTRY **list = history_list();
    if (!list)
        return;
    for (int i = 0; list[i]; ++i) {
        char stamp[27];
        safe_strncpy(stamp, list[i]->timestamp ? list[i]->timestamp : "", sizeof stamp);
        time_t t = stamp[0] ? atoi(stamp + 1) : 0;
        char when[64] = "";
        if (ctime_r(&t, when)) {
            size_t len = strlen(when);
            if (len > 0)
                when[len - 1] = '\0';
        }
        printf("%d (%s): %s\n", i, when, list[i]->line);
    }
    fflush(stdout);
}

}  // namespace

int run_virtual_shell(const char *terminal_type, const char *login_name, const user_record &user,
                      row_id gwactivity_id, const preferences_record &prefs, const settings_record &settings,
                      const server_record &server, const char *, char mode, const char *second_path,
                      const char *run_id, const key_material &keys)
{
    arm_interrupt();
    std::unique_ptr<session_line_checks> checks = load_line_checks(user, settings);

    // \001 and \002 tell readline which bytes of the prompt take no room
    char prompt[160];
    char name[128];
    safe_strncpy(name, server.name, sizeof name);
    snprintf(prompt, sizeof prompt, "\n\001\033[0;33m\002[%s]#\001\033[0m\002 ", name);

    for (;;) {
        malloc_text input(readline(prompt));
        check_account_expiry();
        if (!input)
            break;
        size_t n = trim_whitespace(input.get());
        if (n == 0)
            continue;

        std::string line = input.get();
        char *expanded = nullptr;
        int rc = history_expand(input.get(), &expanded);
        malloc_text expansion(expanded);
        if ((rc == 0 || rc == 1) && expansion)
            line = expansion.get();

        add_history(line.c_str());
        char stamp[27];
        snprintf(stamp, sizeof stamp, "%c%ld", history_comment_char ? history_comment_char : '#',
                 static_cast<long>(time(nullptr)));
        add_history_time(stamp);

        if (line == "exit" || line == "logout" || line == "quit")
            break;
        if (line == "history") {
            list_history();
            continue;
        }
        if (n > MAX_COMMAND) {
            print_refusal(_("Sorry, the command is too long."));
            continue;
        }
        if (line.empty())
            continue;
        if (settings.cmd_ctrl == 1 && checks->is_dangerous(line.c_str())) {
            print_refusal(_("Sorry, this command is dangerous!"));
            continue;
        }
        if (settings.cmd_guard > 0 && !checks->is_allowed(line.c_str())) {
            print_refusal(_("Sorry, this command is not allowed!"));
            continue;
        }
        // a Ctrl-C typed at the prompt is not meant for the next command
        interrupted = 'N';
        run_server_session(terminal_type, login_name, user, gwactivity_id, prefs, settings, server, line.c_str(),
                           mode, second_path, run_id, keys, 1);
    }

    stifle_history(prefs.mexec_history);
    if (prefs.mexec_history > 0)
        write_history(nullptr);
    checks.reset();
    disarm_interrupt();
    return 0;
}
