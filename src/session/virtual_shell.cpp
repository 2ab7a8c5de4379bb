#include "session/dispatcher.h"

#include "common/i18n.h"
#include "common/owners.h"
#include "common/screen_text.h"
#include "common/term.h"
#include "common/text.h"
#include "login/account_checks.h"
#include "session/line_checks.h"
#include "session/prompt_input.h"
#include "session/prompt_line.h"
#include "session/session.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace {

void print_refusal(const char *text)
{
    printf("\r\n\033[0;31m%s\033[0m\n", text);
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

    // \001 and \002 tell readline which bytes of the prompt take no room;
    // the stored name is shown, never obeyed by the terminal
    char prompt[160];
    char name[128];
    safe_strncpy(name, server.name, sizeof name);
    snprintf(prompt, sizeof prompt, "\n\001\033[0;33m\002[%s]#\001\033[0m\002 ", printable_text(name).c_str());

    while (!hangup_pending()) {
        prompt_input input = read_prompt_line(prompt);
        check_account_expiry();
        // a line cut short by a hang-up is never run
        if (!input.line || hangup_pending())
            break;
        size_t n = trim_whitespace(input.line.get());
        if (n == 0 && !input.too_long)
            continue;

        // refused before any expansion, and kept out of the history
        std::optional<std::string> expanded;
        if (!input.too_long && n <= max_command_line)
            expanded = expand_history_line(input.line.get());
        if (!expanded) {
            print_refusal(_("Sorry, the command is too long."));
            continue;
        }
        std::string line = std::move(*expanded);
        add_stamped_history(line);

        if (line == "exit" || line == "logout" || line == "quit")
            break;
        if (line == "history") {
            list_history();
            continue;
        }
        line_verdict verdict = check_prompt_line(line, n, settings, *checks);
        if (verdict == line_verdict::too_long)
            print_refusal(_("Sorry, the command is too long."));
        else if (verdict == line_verdict::dangerous)
            print_refusal(_("Sorry, this command is dangerous!"));
        else if (verdict == line_verdict::not_allowed)
            print_refusal(_("Sorry, this command is not allowed!"));
        if (verdict != line_verdict::run)
            continue;
        // a Ctrl-C typed at the prompt is not meant for the next command
        interrupted = 'N';
        run_server_session(terminal_type, login_name, user, gwactivity_id, prefs, settings, server, line.c_str(),
                           mode, second_path, run_id, keys, 1);
    }

    write_history_file(prefs.mexec_history);
    checks.reset();
    disarm_interrupt();
    return 0;
}
