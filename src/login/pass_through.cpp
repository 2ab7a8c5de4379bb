#include "login/pass_through.h"

#include "common/i18n.h"
#include "common/privilege.h"
#include "common/text.h"
#include "db/activity.h"
#include "db/preferences.h"
#include "db/user.h"
#include "login/login_state.h"
#include "login/refusal.h"
#include "paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

constexpr const char *scp_program = "/usr/bin/scp";

bool unquoted_special(char c)
{
    switch (c) {
    case ';': case '&': case '|': case '$': case '`': case '<': case '>': case '(': case ')':
    case '{': case '}': case '!': case '*': case '?': case '[': case ']': case '~': case '#':
        return true;
    default:
        return false;
    }
}

std::string cut(std::string s, size_t n)
{
    if (s.size() > n)
        s.resize(n);
    return s;
}

// scp in server mode: -t (to the gateway) or -f (from it), the options the
// scp client itself sends, and one local path.
int scp_argv(const std::vector<std::string> &words, std::vector<std::string> &argv)
{
    if (words.empty() || words[0] != "scp")
        return -1;
    int modes = 0;
    bool options_done = false;
    std::vector<std::string> operands;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string &w = words[i];
        if (!options_done && w.size() > 1 && w[0] == '-') {
            if (w == "--") {
                options_done = true;
                continue;
            }
            for (size_t k = 1; k < w.size(); ++k) {
                char c = w[k];
                if (c == 't' || c == 'f')
                    ++modes;
                else if (c != 'r' && c != 'p' && c != 'd' && c != 'v' && c != 'q')
                    return -1;
            }
            continue;
        }
        operands.push_back(w);
    }
    if (modes != 1 || operands.size() != 1 || operands[0].empty())
        return -1;
    // "host:path" would make scp connect onwards from the gateway.
    const std::string &path = operands[0];
    size_t colon = path.find(':');
    if (colon != std::string::npos && colon < path.find('/'))
        return -1;
    argv.assign(1, scp_program);
    argv.insert(argv.end(), words.begin() + 1, words.end());
    return 0;
}

// What the mosh client passes with -l: its locale, NAME=VALUE with LANG or an
// LC_ name, the value a locale name. Any other variable would reach the
// server's environment (a library path, the login's own variables).
bool locale_setting(std::string_view setting)
{
    size_t eq = setting.find('=');
    if (eq == std::string_view::npos)
        return false;
    std::string_view name = setting.substr(0, eq), value = setting.substr(eq + 1);
    bool name_ok = name == "LANG";
    if (!name_ok && name.size() > 3 && name.substr(0, 3) == "LC_") {
        name_ok = true;
        for (char c : name.substr(3))
            name_ok = name_ok && ((c >= 'A' && c <= 'Z') || c == '_');
    }
    return name_ok && !value.empty() && std::all_of(value.begin(), value.end(), plain_name_char);
}

// mosh-server new with the options the mosh client sends; no command.
int mosh_argv(const std::vector<std::string> &words, std::vector<std::string> &argv,
              const std::vector<std::string> &dirs)
{
    if (words.size() < 2 || words[0] != "mosh-server" || words[1] != "new")
        return -1;
    for (size_t i = 2; i < words.size(); ++i) {
        const std::string &w = words[i];
        if (w == "-s")
            continue;
        if (w == "-c" || w == "-i" || w == "-p" || w == "-l") {
            if (i + 1 >= words.size())
                return -1;
            ++i;
            if (w == "-l" && !locale_setting(words[i]))
                return -1;
            continue;
        }
        return -1;
    }
    std::string program;
    for (const auto &d : dirs) {
        std::string candidate = d + "/mosh-server";
        if (access(candidate.c_str(), X_OK) == 0) {
            program = candidate;
            break;
        }
    }
    if (program.empty())
        program = dirs.empty() ? "/usr/bin/mosh-server" : dirs.front() + "/mosh-server";
    argv.assign(1, program);
    argv.insert(argv.end(), words.begin() + 1, words.end());
    return 0;
}

// The first word of a command line, up to a blank or a tab.
std::string_view first_word(std::string_view line)
{
    return line.substr(0, line.find_first_of(" \t"));
}

const std::string *listed_sftp_server(std::string_view program, const std::vector<std::string> &sftp_servers)
{
    for (const auto &p : sftp_servers)
        if (!p.empty() && program == p)
            return &p;
    return nullptr;
}

int sftp_argv(const std::vector<std::string> &words, std::vector<std::string> &argv,
              const std::vector<std::string> &sftp_servers)
{
    if (words.empty())
        return -1;
    const std::string *program = listed_sftp_server(words[0], sftp_servers);
    if (!program || (*program)[0] != '/' || !trusted_program(*program))
        return -1;
    argv.assign(1, *program);
    argv.insert(argv.end(), words.begin() + 1, words.end());
    return 0;
}

}  // namespace

const std::vector<std::string> &sftp_server_paths()
{
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> list;
        std::string_view all = KRSH_SFTP_SERVERS;
        while (!all.empty()) {
            size_t semi = all.find(';');
            std::string_view one = all.substr(0, semi);
            if (!one.empty())
                list.emplace_back(one);
            all = semi == std::string_view::npos ? std::string_view() : all.substr(semi + 1);
        }
        return list;
    }();
    return paths;
}

pass_kind classify_pass_through(std::string_view command, const std::vector<std::string> &sftp_servers)
{
    if (listed_sftp_server(first_word(command), sftp_servers))
        return pass_kind::sftp;
    if (command.substr(0, 4) == "scp ")
        return pass_kind::scp;
    if (command.substr(0, 12) == "mosh-server ")
        return pass_kind::mosh;
    return pass_kind::other;
}

int split_command_line(std::string_view line, std::vector<std::string> &words)
{
    words.clear();
    std::string word;
    bool in_word = false;
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == '\n' || c == '\r')
            return -1;
        if (c == ' ' || c == '\t') {
            if (in_word)
                words.push_back(word);
            word.clear();
            in_word = false;
            ++i;
            continue;
        }
        in_word = true;
        if (c == '\'') {
            size_t end = line.find('\'', i + 1);
            if (end == std::string_view::npos)
                return -1;
            std::string_view quoted = line.substr(i + 1, end - i - 1);
            if (quoted.find_first_of("\r\n") != std::string_view::npos)
                return -1;
            word.append(quoted);
            i = end + 1;
            continue;
        }
        if (c == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char d = line[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                if (d == '$' || d == '`' || d == '\n' || d == '\r')
                    return -1;
                if (d == '\\' && i + 1 < line.size()) {
                    char e = line[i + 1];
                    if (e == '"' || e == '\\') {
                        word += e;
                        i += 2;
                        continue;
                    }
                    if (e == '$' || e == '`' || e == '\n' || e == '\r')
                        return -1;
                }
                word += d;
                ++i;
            }
            if (!closed)
                return -1;
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= line.size())
                return -1;
            char e = line[i + 1];
            if (e == '\n' || e == '\r')
                return -1;
            word += e;
            i += 2;
            continue;
        }
        if (unquoted_special(c))
            return -1;
        word += c;
        ++i;
    }
    if (in_word)
        words.push_back(word);
    return 0;
}

bool trusted_program(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return false;
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           (st.st_mode & S_IXOTH) != 0;
}

const std::vector<std::string> &system_program_dirs()
{
    static const std::vector<std::string> dirs = {"/usr/bin", "/usr/local/bin", "/bin"};
    return dirs;
}

int pass_through_argv(pass_kind kind, const std::vector<std::string> &words, std::vector<std::string> &argv,
                      const std::vector<std::string> &program_dirs, const std::vector<std::string> &sftp_servers)
{
    argv.clear();
    switch (kind) {
    case pass_kind::sftp:
        return sftp_argv(words, argv, sftp_servers);
    case pass_kind::scp:
        return scp_argv(words, argv);
    case pass_kind::mosh:
        return mosh_argv(words, argv, program_dirs);
    default:
        return -1;
    }
}

int run_pass_through(const char *command)
{
    std::string line(command);
    pass_kind kind = classify_pass_through(line);

    const char *status_format = nullptr;
    switch (kind) {
    case pass_kind::sftp:
        if (acl_flags.sftp != 'Y')
            refuse_login({_("FAIL: SFTP disallowed"), current_user.id, _("SFTP disallowed"), mail_kind::failed_login,
                          _("SFTP disallowed"), _("SFTP disallowed")});
        status_format = _("SFTP Subsystem: %s");
        break;
    case pass_kind::scp:
        if (acl_flags.scp != 'Y')
            refuse_login({_("FAIL: SCP disallowed"), current_user.id, nullptr, mail_kind::none, nullptr,
                          _("SCP disallowed.")});
        status_format = _("SCP Subsystem: %s");
        break;
    case pass_kind::mosh:
        if (acl_flags.mosh != 'Y')
            refuse_login({_("FAIL: Mosh disallowed"), current_user.id, _("Mosh disallowed"), mail_kind::failed_login,
                          _("Mosh disallowed"), _("Mosh disallowed")});
        status_format = _("Mosh Subsystem: %s");
        break;
    default:
        break;
    }

    std::vector<std::string> words, argv;
    if (kind == pass_kind::other || split_command_line(line, words) != 0 ||
        pass_through_argv(kind, words, argv, system_program_dirs()) != 0) {
        char status[160];
        snprintf(status, sizeof status, _("FAIL: Invalid subsystem request: %s"), cut(line, 100).c_str());
        refuse_login({status, current_user.id, _("Invalid subsystem request"), mail_kind::failed_login,
                      _("Invalid subsystem request"), _("Invalid subsystem request")});
    }

    char status[101];
    snprintf(status, sizeof status, status_format, line.c_str());
    update_gwactivity_status(gwactivity_id, current_user.id, status);

    fflush(nullptr);
    run_options opts;
    int wait_status = run_program(argv, opts);
    if (wait_status == -1) {
        perror(argv[0].c_str());
        return 126;
    }
    return exit_code_of(wait_status);
}
