// Keys typed in a server session, in the chunks the terminal delivers them:
// the mirror of the line being typed, and the checks that every completed
// line passes (the recursive-delete protection and the command guard's
// rules).
#include "session/command_guard.h"
#include "session/line_checks.h"
#include "session/line_mirror.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// The rules, compiled once: the recursive-delete protection as a session
// loads it, and a few command-guard rules.
struct rule_set {
    std::unique_ptr<session_line_checks> rm_protection;
    regex_array guard;

    rule_set()
    {
        settings_record rm_only = {};
        rm_only.cmd_ctrl = 1;
        rm_protection = load_line_checks(user_record{}, rm_only);
        for (const char *rule : {"^ls( -[a-z]+)*( [^;&|]*)?$", "^cd [/a-z]+$", "rm .*-r"}) {
            guard.emplace_back();
            if (guard.back().compile(rule, REG_EXTENDED | REG_NOSUB) != 0)
                abort();
        }
    }
};

// What a read completed: lines of typed text, each ending in the carriage
// return that completed it.
void check_judged(const std::string &judged)
{
    if (judged.empty())
        return;
    if (judged.back() != '\r')
        abort();
    for (char c : judged)
        if (c == '\0')
            abort();
}

}  // namespace

// Input: chunks, each a length byte and that many bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static rule_set rules;
    typed_line_mirror mirror;

    size_t at = 0;
    while (at < size) {
        size_t len = data[at++];
        if (len > size - at)
            len = size - at;
        if (len == 0)
            continue;
        const char *chunk = reinterpret_cast<const char *>(data + at);
        at += len;
        if (!mirror_keys(mirror, chunk, len)) {
            // a refused read never reaches the server
            mirror_clear(mirror);
            continue;
        }
        if (mirror.line.size() > MIRROR_MAX || mirror.starts.size() > MIRROR_MAX_STARTS)
            abort();
        check_judged(mirror.judged);
        if (!mirror.judged.empty()) {
            rules.rm_protection->is_dangerous(mirror.judged.c_str());
            // the guard judges each command of the read, as a session does
            const std::string joined = join_continued_lines(mirror.judged);
            std::string_view rest(joined);
            while (!rest.empty()) {
                size_t end = rest.find_first_of("\r\n");
                const std::string command(rest.substr(0, end));
                rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
                command_guard_regex_allows(rules.guard, 1, command.c_str());
                command_guard_regex_allows(rules.guard, 0, command.c_str());
            }
        }
    }
    return 0;
}
