/*
 * Turns a command group's stored rules into compiled regular expressions and salted hash entries,
 * then judges typed lines against them. load_command_guard fills the caller's arrays, which
 * command_guard_regex_allows and command_guard_hash_allows later read, each passing the line
 * through guarded_text first. The recursive-delete pattern is compiled on its own by
 * setup_rm_protection and tested by rm_pattern_matches. compiled_regex frees its regex_t only
 * after a successful compile, so moved-from and failed owners free nothing.
 */
#include "session/command_guard.h"

#include "common/i18n.h"
#include "common/term.h"
#include "common/text.h"
#include "config/secrets.h"
#include "db/db.h"
#include "db/loader_support.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr size_t HASH_ENTRY_MAX = 128;
constexpr size_t HASHED_TEXT_MAX = 255;
constexpr size_t REGERROR_MAX = 80;

// Recursive rm with force aimed at a path that begins with '*', '.' or
// '/', with the options before or after the path.
constexpr const char RM_PATTERN[] =
    "(rm\\s+((-\\S*[rRfF]\\S*[rRfF])|(((-\\S*[rRfF]\\S*\\s+)|(--recursive))(-\\S*\\s+)*((-\\S*[rRfF]\\S*)|(--force)"
    ")))\\s+[*./].*)|(rm\\s+[*./].*)\\s+((-\\S*[rRfF]\\S*[rRfF])|(((-\\S*[rRfF]\\S*\\s+)|(--recursive))(-\\S*\\s+)*(("
    "-\\S*[rRfF]\\S*)|(--force))))";
static_assert(sizeof RM_PATTERN - 1 == 229);

std::string regex_error_text(int rc, const regex_t *re)
{
    char buf[REGERROR_MAX] = "";
    regerror(rc, re, buf, sizeof buf);
    return buf;
}

// The command as the rules see it: a line that holds a carriage return
// loses its last character. Longer lines than the guard examines end the
// process.
std::string guarded_text(const char *line)
{
    std::string text(line ? line : "");
    if (text.find('\r') != std::string::npos && !text.empty())
        text.pop_back();
    if (text.size() > GUARD_LINE_MAX)
        fatal_exit(1, _("Command overflow"));
    return text;
}

// step names the stage that failed: 1 for a rule that would not decode, 2 for one that would not
// compile.
[[noreturn]] void guard_setup_failed(int step)
{
    char msg[256];
    snprintf(msg, sizeof msg, "%s: %d", _("Error setting up command guard"), step);
    fatal_exit(1, msg);
}

}  // namespace

compiled_regex::compiled_regex(compiled_regex &&o) noexcept : re_(o.re_), compiled_(o.compiled_)
{
    // The regex_t is copied by value, so the source must forget it or both destructors would free
    // the same expression.
    o.compiled_ = false;
}

compiled_regex &compiled_regex::operator=(compiled_regex &&o) noexcept
{
    if (this != &o) {
        reset();
        re_ = o.re_;
        compiled_ = o.compiled_;
        o.compiled_ = false;
    }
    return *this;
}

int compiled_regex::compile(const char *pattern, int flags)
{
    reset();
    int rc = regcomp(&re_, pattern, flags);
    compiled_ = rc == 0;
    return rc;
}

void compiled_regex::reset()
{
    if (compiled_)
        regfree(&re_);
    compiled_ = false;
}

int load_command_guard(int commandgroup_id, const settings_record &settings, regex_array &regexes,
                       hash_array &hashes)
{
    regexes.clear();
    hashes.clear();
    int result = 0;

    db_conn conn;
    db_connect(conn, false);
    db_result res = loader::select_or_exit(
        conn, db_stmt(conn,
                      "SELECT `commands`.`regex` AS `regex`, `commands`.`name` AS `command_name`, "
                      "`commands`.`hashed` AS `hashed` FROM `%Pcommands` AS `commands` JOIN "
                      "`%Pcommandgroup_commands` AS `commandgroup_commands` ON "
                      "`commands`.`id`=`commandgroup_commands`.`command_id` WHERE "
                      "`commandgroup_commands`.`commandgroup_id`='%d'",
                      {commandgroup_id}));
    // Column 0 is the stored rule, 1 the command name (used only in messages), 2 the hashed flag;
    // an empty rule is skipped without counting as an error.
    while (db_row row = res.fetch()) {
        std::string_view stored = row.view(0);
        if (stored.empty())
            continue;

        if (row.flag(2) == 'Y') {
            try {
                // A hashed entry is kept as stored, cut to its first 128 characters.
                hashes.emplace_back(stored.substr(0, HASH_ENTRY_MAX));
            } catch (const std::bad_alloc &) {
                fprintf(stderr, "Cannot allocate memory for command guard hash (%d): (%d) %s\n",
                        static_cast<int>(hashes.size()), ENOMEM, strerror(ENOMEM));
                fatal_exit(1, _("Not enough memory"));
            }
            continue;
        }

        // sized for the stored text, so no rule is too long to decode
        std::vector<unsigned char> decoded(stored.size() / 4 * 3 + 1, 0);
        size_t len = 0;
        if (base64_decode(stored.data(), stored.size(), decoded.data(), &len) != 0) {
            fprintf(stderr, _("Regular expression decode error [%d]: %s (%s)\n"), static_cast<int>(regexes.size()),
                    row.str(0), row.str(1));
            // With cmd_guard 2 a broken rule ends the process; otherwise it is dropped, the
            // remaining rules still load and the result becomes 1.
            if (settings.cmd_guard == 2)
                guard_setup_failed(1);
            result = 1;
            continue;
        }
        // len never exceeds what the buffer holds, so this terminator stays inside it: eight
        // stored characters make 8 / 4 * 3 + 1 = 7 bytes, six of data and one for the terminator.
        decoded[len] = '\0';

        compiled_regex re;
        int rc = re.compile(reinterpret_cast<const char *>(decoded.data()), REG_EXTENDED | REG_NOSUB);
        if (rc != 0) {
            fprintf(stderr, _("Regular expression error: %s\n"), regex_error_text(rc, nullptr).c_str());
            if (settings.cmd_guard == 2)
                guard_setup_failed(2);
            result = 1;
            continue;
        }
        regexes.push_back(std::move(re));
    }
    return result;
}

void setup_rm_protection(const settings_record &settings, compiled_regex &pattern)
{
    // Cleared first, so with cmd_ctrl other than 1 the owner is empty and rm_pattern_matches
    // answers 0.
    pattern.reset();
    if (settings.cmd_ctrl != 1)
        return;
    int rc = pattern.compile(RM_PATTERN, REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
        fputs(_("Command control setup error\n"), stderr);
        fprintf(stderr, "regcomp(): %s\n", regex_error_text(rc, nullptr).c_str());
        fatal_exit(1, _("Error setting up recursive delete protection."));
    }
}

int rm_pattern_matches(const compiled_regex &pattern, const char *line)
{
    if (!pattern || !line)
        return 0;
    // A regexec error is reported and counts as no match.
    int rc = regexec(pattern.get(), line, 0, nullptr, 0);
    if (rc != 0 && rc != REG_NOMATCH)
        fprintf(stderr, "regexec() error: %s\n", regex_error_text(rc, pattern.get()).c_str());
    return rc == 0 ? 1 : 0;
}

int command_guard_regex_allows(const regex_array &regexes, int allow_mode, const char *line)
{
    std::string text = guarded_text(line);
    // The first rule that matches decides; each rule that misses sets the answer to the opposite
    // of allow_mode, and a rule whose regexec fails leaves it. With no rules the answer is
    // allow_mode itself; allow-list rules [a] with line b give 0, deny-list rules [a] with line b
    // give 1.
    int allowed = allow_mode ? 1 : 0;
    for (const compiled_regex &re : regexes) {
        int rc = regexec(re.get(), text.c_str(), 0, nullptr, 0);
        if (rc == 0)
            return allow_mode ? 1 : 0;
        if (rc == REG_NOMATCH)
            allowed = allow_mode ? 0 : 1;
        else
            fprintf(stderr, "regexec() error: %s\n", regex_error_text(rc, re.get()).c_str());
    }
    return allowed;
}

int command_guard_hash_allows(const hash_array &hashes, const char *line)
{
    std::string text = guarded_text(line);
    // guarded_text has already run, so an overlong line ends the process even when there are no
    // hashed entries to check.
    if (hashes.empty())
        return 0;

    // The salt goes in front of the line and the pair is cut to 255 characters before hashing, so
    // lines that agree in those first characters share a key.
    std::string salted = std::string(log_key_material.log_salt) + text;
    if (salted.size() > HASHED_TEXT_MAX)
        salted.resize(HASHED_TEXT_MAX);
    char key[41];
    bool ok = sha1_hex(salted, key);
    OPENSSL_cleanse(salted.data(), salted.size());
    if (!ok)
        return 0;

    // One crypt_data serves every entry and is zeroed before each call so no state carries over
    // from the previous entry.
    auto data = std::make_unique<crypt_data>();
    int found = 0;
    for (const std::string &entry : hashes) {
        std::memset(data.get(), 0, sizeof *data);
        // Each entry serves as crypt's setting, so its own salt and method rehash the key, and a
        // match means the result equals the entry exactly.
        const char *hashed = crypt_r(key, entry.c_str(), data.get());
        // an unusable setting yields NULL or a "*"-token that never equals it
        if (hashed && entry == hashed) {
            found = 1;
            break;
        }
    }
    OPENSSL_cleanse(key, sizeof key);
    return found;
}
