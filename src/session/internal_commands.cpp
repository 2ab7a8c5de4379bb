/*
 * Answers the gateway's internal commands krinfo and krlist from a typed line. parse_command trims
 * the line and sorts it into bare command, command with argument, another line, or an argument too
 * long. krinfo then prints the current server, or looks another one up by address or name and
 * wipes the record afterwards. krlist queries the server names that the access condition allows,
 * optionally filtered by a pattern.
 */
#include "session/internal_commands.h"

#include "common/i18n.h"
#include "common/screen_text.h"
#include "common/term.h"
#include "db/db.h"
#include "db/loader_support.h"
#include "session/server_details.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr size_t ARGUMENT_MAX = 100;

void print_error(const char *text)
{
    printf("\r\n\n\033[0;31m%s\033[0m\r\n\n", text);
}

// Trailing blanks go, down to the second character.
size_t trim_trailing_blanks(char *line)
{
    size_t n = strlen(line);
    // Stops at length 1, so a line of blanks keeps its first character; "krlist   " becomes
    // "krlist" with 6 returned.
    while (n > 1 && line[n - 1] == ' ')
        line[--n] = '\0';
    return n;
}

// The second blank-separated word of the line; further words are ignored.
std::string_view second_word(std::string_view line)
{
    // Skips from the first blank past the whole run of blanks; with no blank at all both finds
    // give npos and the result is empty, e.g. "krlist  web db" gives "web".
    size_t start = line.find_first_not_of(' ', line.find(' '));
    if (start == std::string_view::npos)
        return {};
    size_t end = line.find(' ', start);
    return line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

bool looks_like_address(std::string_view arg)
{
    int dots = 0;
    for (char c : arg) {
        if (c == '.')
            ++dots;
        else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            return false;
    }
    return dots == 3;
}

bool starts_with(const char *line, const char *word)
{
    return strncmp(line, word, strlen(word)) == 0;
}

enum class command_form { bare, argument, other, too_long };

// How the typed line uses the command word (6 characters): alone, with
// an argument (in *arg), not at all, or with an argument too long to be a
// server name (reported here).
command_form parse_command(char *line, const char *word, std::string *arg)
{
    // Both command words are 6 characters, so a trimmed length of 6 stands for the word alone.
    if (trim_trailing_blanks(line) == 6)
        return command_form::bare;
    // The trailing blank in the prefix keeps "krinfox" from matching "krinfo".
    if (!starts_with(line, (std::string(word) + " ").c_str()))
        return command_form::other;
    *arg = second_word(line);
    if (arg->size() > ARGUMENT_MAX) {
        print_error(_("Server name too long"));
        return command_form::too_long;
    }
    return command_form::argument;
}

}  // namespace

int run_krinfo_command(char *line, server_record &connected, server_record &container, int via_host_node)
{
    std::string arg;
    switch (parse_command(line, "krinfo", &arg)) {
    case command_form::bare:
        // A nonzero via_host_node selects the host node's container record.
        print_server_details(via_host_node ? container : connected);
        return 1;
    case command_form::other:
        return 0;
    case command_form::too_long:
        return 1;
    case command_form::argument:
        break;
    }
    // The record is zeroed before the lookup so the cleanse below wipes only what the lookup
    // filled in.
    auto server = std::make_unique<server_record>();
    *server = server_record{};
    if (looks_like_address(arg)) {
        // A lookup result of 1 means exactly one server was found.
        if (find_server_by_ip(*server, arg.c_str()) == 1)
            print_server_details(*server);
        else
            print_error(_("Could not locate server with IP"));
    } else {
        if (find_server_by_name(*server, arg.c_str()) == 1)
            print_server_details(*server);
        else
            print_error(_("Could not locate server with name"));
    }
    // the lookup decrypted the server's credentials
    OPENSSL_cleanse(server.get(), sizeof *server);
    return 1;
}

int run_krlist_command(char *line)
{
    std::string pattern;
    switch (parse_command(line, "krlist", &pattern)) {
    case command_form::bare:
        list_accessible_servers(nullptr);
        return 1;
    case command_form::other:
        return 0;
    case command_form::too_long:
        return 1;
    case command_form::argument:
        break;
    }
    list_accessible_servers(pattern.c_str());
    return 1;
}

void list_accessible_servers(const char *pattern)
{
    db_conn conn;
    if (db_connect(conn, true) != 0) {
        print_error(_("Failed to connect to database"));
        return;
    }
    std::string condition = build_server_acl_condition(conn);
    std::string stmt;
    // The access condition is inserted raw, and the doubled percent signs become LIKE wildcards
    // around the pattern, so "web" matches any name containing it.
    if (pattern && pattern[0])
        stmt = db_stmt(conn, "SELECT  `name` FROM `%Pservers` AS `servers` WHERE `name` LIKE '%%%s%%' AND (%r)",
                       {pattern, db_raw(condition)});
    else
        stmt = db_stmt(conn, "SELECT  `name` FROM `%Pservers` AS `servers` WHERE %r", {db_raw(condition)});
    db_result res = loader::select_or_exit(conn, stmt);
    while (db_row row = res.fetch())
        printf("\r\n %s", printable_text(row.str(0)).c_str());
    printf("\r\n");
}
