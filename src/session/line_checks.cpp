#include "session/line_checks.h"

#include "common/i18n.h"
#include "common/term.h"
#include "session/command_guard.h"
#include "session/engine.h"
#include "session/internal_commands.h"
#include "session/krcp.h"
#include "session/line_mirror.h"

#include <libssh2.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t LINE_COPY_WIDTH = 16386;

bool starts_with(const char *line, const char *word)
{
    return strncmp(line, word, strlen(word)) == 0;
}

class rule_checks : public session_line_checks {
public:
    rule_checks(const user_record &user, const settings_record &settings)
    {
        setup_rm_protection(settings, rm_pattern_);
        if (settings.cmd_guard >= 1 && load_command_guard(user.commandgroup_id, settings, regexes_, hashes_) > 0) {
            fputs("Error loading command guard rules", stderr);
            fatal_exit(1, _("Error loading command guard rules"));
        }
        allow_mode_ = user.command_guard_type == 'D' ? 0 : 1;
    }

    int run_internal_command(const char *line, session_call &call) override
    {
        if (starts_with(line, "krinfo") || starts_with(line, "krlist")) {
            // the handlers trim the line in place; the relay's mirror stays
            std::vector<char> copy(LINE_COPY_WIDTH, '\0');
            safe_copy(copy, line);
            if (starts_with(line, "krlist"))
                return run_krlist_command(copy.data());
            // the details load refreshes the record it is given: the running
            // login keeps its own
            const server_record &connected = call.conn ? *call.conn : call.server;
            auto current = std::make_unique<server_record>(call.via_host_node ? call.server : connected);
            int handled = run_krinfo_command(copy.data(), *current, *current, call.via_host_node ? 1 : 0);
            OPENSSL_cleanse(current.get(), sizeof *current);
            return handled;
        }
        if (starts_with(line, "krcp")) {
            LIBSSH2_SESSION *session = call.session.get();
            int was_blocking = libssh2_session_get_blocking(session);
            libssh2_session_set_blocking(session, 1);
            int handled = run_krcp_command(line, session, call.conn ? *call.conn : call.server, call.user,
                                           call.settings, call.gwactivity_id);
            libssh2_session_set_blocking(session, was_blocking);
            return handled;
        }
        return 0;
    }

    // A line that ends in a backslash goes on in the next one: the shell
    // runs them joined, so they are judged joined.
    bool is_dangerous(const char *line) override
    {
        return rm_pattern_matches(rm_pattern_, join_continued_lines(line).c_str()) != 0;
    }

    bool is_allowed(const char *line) override
    {
        // hashed entries alone check nothing
        if (regexes_.empty())
            return true;
        // Pasted text can complete several commands at once, and a line end
        // inside a line separates commands for the remote shell too; each
        // of them must pass, not just the first.
        std::string joined = join_continued_lines(line);
        std::string_view rest(joined);
        while (!rest.empty()) {
            size_t end = rest.find_first_of("\r\n");
            std::string command(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            // an empty line runs nothing
            if (command.empty())
                continue;
            if (!command_allowed(command.c_str()))
                return false;
        }
        return true;
    }

private:
    bool command_allowed(const char *command) const
    {
        if (command_guard_regex_allows(regexes_, allow_mode_, command))
            return true;
        return allow_mode_ && !hashes_.empty() && command_guard_hash_allows(hashes_, command);
    }

    static void safe_copy(std::vector<char> &dst, const char *src)
    {
        size_t n = strnlen(src, dst.size() - 1);
        memcpy(dst.data(), src, n);
        dst[n] = '\0';
    }

    compiled_regex rm_pattern_;
    regex_array regexes_;
    hash_array hashes_;
    int allow_mode_ = 1;
};

}  // namespace

// Without rules every line passes and no internal command is known
// besides the relay's own krexit.

int session_line_checks::run_internal_command(const char *, session_call &)
{
    return 0;
}

bool session_line_checks::is_dangerous(const char *)
{
    return false;
}

bool session_line_checks::is_allowed(const char *)
{
    return true;
}

std::unique_ptr<session_line_checks> load_line_checks(const user_record &user, const settings_record &settings)
{
    return std::make_unique<rule_checks>(user, settings);
}
