/*
 * Shared readline plumbing for the prompts. A key reader waits on the terminal in STOP_CHECK_MS
 * slices, so a pending hang-up ends the wait. History expansion and history entries are kept
 * within max_command_line, and each entry is followed by a timestamp entry. A verdict decides
 * whether a typed line runs, and use_prompt_key_reader installs the reader for every later
 * readline call.
 */
#include "session/prompt_line.h"

#include "common/owners.h"
#include "common/term.h"
#include "common/text.h"
#include "session/history_expansion.h"

#include <poll.h>
#include <readline/history.h>
#include <readline/readline.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

int read_prompt_key(FILE *in)
{
    // Each poll slice ends after STOP_CHECK_MS so hangup_pending is asked again even when no key
    // arrives; READERR is returned while readline reads a command line, EOF otherwise.
    for (;;) {
        if (hangup_pending())
            return RL_ISSTATE(RL_STATE_READCMD) ? READERR : EOF;
        pollfd p = {fileno(in), POLLIN, 0};
        int r = poll(&p, 1, STOP_CHECK_MS);
        if (r > 0 || (r < 0 && errno != EINTR))
            return rl_getc(in);
        // what readline caught itself (Ctrl-C, a hang-up) it handles as
        // always, passing it on to the shell's own handler
        if (r < 0)
            rl_check_signals();
    }
}

}  // namespace

void use_prompt_key_reader()
{
    rl_getc_function = read_prompt_key;
}

std::optional<std::string> expand_history_line(const char *line)
{
    // The bound is checked before history_expand runs, so an expansion that could outgrow
    // max_command_line is never built.
    if (history_expansion_bound(line, max_command_line) > max_command_line)
        return std::nullopt;
    std::string text = line;
    char *expanded = nullptr;
    int rc = history_expand(text.data(), &expanded);
    malloc_text expansion(expanded);
    // history_expand returns 0 for no expansion and 1 for an expanded line; -1 (error) and 2
    // (print only) fall back to the text as typed.
    if ((rc == 0 || rc == 1) && expansion)
        return expansion.get();
    return text;
}

void add_stamped_history(const std::string &line)
{
    if (line.size() > max_command_line)
        return;
    add_history(line.c_str());
    char stamp[27];
    snprintf(stamp, sizeof stamp, "%c%lld", history_comment_char ? history_comment_char : '#',
             static_cast<long long>(time(nullptr)));
    add_history_time(stamp);
    trim_history_to_file_size();
}

void list_history()
{
    HIST_ENTRY **list = history_list();
    if (!list)
        return;
    for (int i = 0; list[i]; ++i) {
        char stamp[27];
        safe_strncpy(stamp, list[i]->timestamp ? list[i]->timestamp : "", sizeof stamp);
        // Stamps start with the comment character, so stamp + 1 skips it; an entry without a stamp
        // is shown at time 0.
        time_t t = stamp[0] ? static_cast<time_t>(atoll(stamp + 1)) : 0;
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

line_verdict check_prompt_line(const std::string &line, size_t typed_length, const settings_record &settings,
                               session_line_checks &checks)
{
    // history expansion can make a line that fits one that does not
    if (typed_length > max_command_line || line.size() > max_command_line)
        return line_verdict::too_long;
    if (line.empty())
        return line_verdict::empty;
    if (settings.cmd_ctrl == 1 && checks.is_dangerous(line.c_str()))
        return line_verdict::dangerous;
    if (settings.cmd_guard > 0 && !checks.is_allowed(line.c_str()))
        return line_verdict::not_allowed;
    return line_verdict::run;
}
