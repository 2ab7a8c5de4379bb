// The command guard and the recursive-delete protection: loading the
// user's rules of a command group, compiling them and deciding whether a
// typed command line may reach a server.
//
// Rules are regular expressions stored base64-encoded, or salted crypt
// hashes of exact command lines. The caller owns the rule set for one
// session, virtual shell or multi-server run; the owners below free it.
#pragma once

#include "db/settings.h"

#include <regex.h>

#include <string>
#include <vector>

// One compiled POSIX regular expression, freed with its owner.
class compiled_regex {
public:
    compiled_regex() = default;
    ~compiled_regex() { reset(); }
    compiled_regex(compiled_regex &&o) noexcept;
    compiled_regex &operator=(compiled_regex &&o) noexcept;
    compiled_regex(const compiled_regex &) = delete;
    compiled_regex &operator=(const compiled_regex &) = delete;

    // regcomp's result; on failure the owner stays empty.
    int compile(const char *pattern, int flags);
    const regex_t *get() const { return compiled_ ? &re_ : nullptr; }
    explicit operator bool() const { return compiled_; }
    void reset();

private:
    regex_t re_ = {};
    bool compiled_ = false;
};

// The regular-expression rules in the order the database returned them,
// and the hashed entries (each at most 128 characters). The counts are the
// sizes; the arrays grow with the command group.
using regex_array = std::vector<compiled_regex>;
using hash_array = std::vector<std::string>;

// Longest command line the guard examines.
constexpr size_t GUARD_LINE_MAX = 16384;

// Loads the rules of `commandgroup_id`. 0, or 1 when at least one rule
// could not be decoded or compiled (with cmd_guard 2 the first such rule
// ends the process). A failed statement ends the process.
int load_command_guard(int commandgroup_id, const settings_record &settings, regex_array &regexes,
                       hash_array &hashes);

// Compiles the recursive-delete pattern when cmd_ctrl is 1; leaves the
// owner empty otherwise. A pattern that does not compile ends the process.
void setup_rm_protection(const settings_record &settings, compiled_regex &pattern);
// 1 when the line matches the recursive-delete pattern.
int rm_pattern_matches(const compiled_regex &pattern, const char *line);

// 1 allowed, 0 refused by the regular-expression rules; allow_mode 1 makes
// them an allow-list, 0 a deny-list.
int command_guard_regex_allows(const regex_array &regexes, int allow_mode, const char *line);
// 1 when the line's salted hash verifies against one of the entries.
int command_guard_hash_allows(const hash_array &hashes, const char *line);
