// Keys typed in a server session, in the chunks the terminal delivers them:
// the relay's mirror of the line being typed, and the checks that every
// completed line passes (the recursive-delete protection and the command
// guard's rules).
//
// The mirror has no entry of its own outside the relay, so this target
// compiles the relay's source to reach it. The relay refuses a line by
// writing to its channel, which there is none of here: the checks below
// judge every line but let it pass.
#include "session/relay.cpp"

#include "session/command_guard.h"
#include "session/line_checks.h"

#include <cstdint>
#include <cstdlib>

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

class judging_checks : public session_line_checks {
public:
    explicit judging_checks(rule_set &rules) : rules_(rules) {}

    int run_internal_command(const char *, session_call &) override { return 0; }

    bool is_dangerous(const char *line) override
    {
        check(line);
        rules_.rm_protection->is_dangerous(line);
        return false;
    }

    bool is_allowed(const char *line) override
    {
        check(line);
        command_guard_regex_allows(rules_.guard, 1, line);
        command_guard_regex_allows(rules_.guard, 0, line);
        return true;
    }

private:
    // A completed line is typed text only, ending in the carriage return
    // that completed it.
    static void check(const char *line)
    {
        size_t n = strlen(line);
        if (n == 0 || n > MIRROR_MAX + 1 || line[n - 1] != '\r')
            abort();
        for (size_t i = 0; i < n; ++i)
            if (!((line[i] >= 0x20 && line[i] <= 0x7e) || line[i] == '\r'))
                abort();
    }

    rule_set &rules_;
};

}  // namespace

// Input: chunks, each a length byte and that many bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const user_record user = {};
    static const preferences_record prefs = {};
    static const server_record server = {};
    static const key_material keys = {};
    static rule_set rules;
    static const settings_record settings = [] {
        settings_record s = {};
        s.cmd_ctrl = 1;
        s.cmd_guard = 1;
        return s;
    }();
    session_call call("xterm", "fuzz", user, 0, prefs, settings, server, nullptr, 'S', nullptr, nullptr, keys, 0);
    call.checks = std::make_unique<judging_checks>(rules);
    relay r(call);

    size_t at = 0;
    while (at < size) {
        size_t len = data[at++];
        if (len > size - at)
            len = size - at;
        if (len == 0)
            continue;
        char chunk[INPUT_CHUNK];
        memcpy(chunk, data + at, len);
        at += len;
        // as the relay does: a line that would outgrow the mirror is dropped
        if (r.pos + len > MIRROR_MAX) {
            r.pos = 0;
            r.mirror[0] = '\0';
            continue;
        }
        r.mirror_scan(chunk, len);
        if (!r.check_line(chunk, &len))
            break;
        if (r.pos > MIRROR_MAX || r.mirror[r.pos] != '\0' || strlen(r.mirror) != r.pos)
            abort();
    }
    return 0;
}
