// The menu's decisions that need no screen: which key does what, how the
// search modes step, which records a filter keeps, what the status lines
// and the help say, and how stored texts are made safe to draw.
#include "db/groups.h"
#include "db/preferences.h"
#include "db/servers.h"
#include "db/settings.h"
#include "db/user.h"
#include "common/text.h"
#include "login/login_state.h"
#include "menu/info_windows.h"
#include "menu/key_loop.h"
#include "menu/menu_state.h"
#include "menu/menu_status.h"
#include "menu/screen_text.h"

#include <gtest/gtest.h>

#include <curses.h>

#include <clocale>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Each test starts from the defaults set by preferences_defaults, so a case that remaps one key
// changes only that field and every other hot key keeps its default character.
preferences_record default_keys()
{
    preferences_record p;
    preferences_defaults(p);
    return p;
}

// Pairs a raw key code, as getch returns it, with the action classify_menu_key should pick for it
// under the default preferences.
struct key_case {
    int key;
    menu_key expected;
};

TEST(menu_keys, default_hot_keys_function_keys_and_fixed_keys)
{
    const preferences_record p = default_keys();
    // Each remappable action is checked on its default character and on its function key. The last
    // rows show that carriage return (13), unlike line feed (10), is typed. So are letters, space,
    // F13 and the zero code, since none of them is an action.
    const std::vector<key_case> cases = {
        {'=', menu_key::refresh},          {KEY_F(5), menu_key::refresh},
        {',', menu_key::menu_mode},        {KEY_F(10), menu_key::menu_mode},
        {'\\', menu_key::prev_menu},       {KEY_F(12), menu_key::prev_menu},
        {'*', menu_key::mexec_menu},       {KEY_F(7), menu_key::mexec_menu},
        {'+', menu_key::help},             {KEY_F(1), menu_key::help},
        {'%', menu_key::mcopy},            {KEY_F(9), menu_key::mcopy},
        {'_', menu_key::group_menu},       {KEY_F(6), menu_key::group_menu},
        {'!', menu_key::exit},             {KEY_F(4), menu_key::exit},
        {']', menu_key::domain},           {KEY_F(11), menu_key::domain},
        {'|', menu_key::about},            {KEY_F(3), menu_key::about},
        {'/', menu_key::mexec_interactive}, {KEY_F(8), menu_key::mexec_interactive},
        {'#', menu_key::authkey},          {KEY_F(2), menu_key::authkey},
        {'[', menu_key::create_tunnel},    {'^', menu_key::rcopy},
        {27, menu_key::clear_search},      {KEY_CANCEL, menu_key::clear_search},
        {9, menu_key::details},            {10, menu_key::enter},
        {KEY_ENTER, menu_key::enter},      {8, menu_key::backspace},
        {KEY_BACKSPACE, menu_key::backspace}, {KEY_DOWN, menu_key::down},
        {KEY_UP, menu_key::up},            {KEY_RIGHT, menu_key::right},
        {KEY_LEFT, menu_key::left},        {KEY_NPAGE, menu_key::page_down},
        {KEY_PPAGE, menu_key::page_up},    {13, menu_key::type},
        {'a', menu_key::type},             {'Z', menu_key::type},
        {' ', menu_key::type},             {KEY_F(13), menu_key::type},
        {0, menu_key::type},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        // The trace shows the numeric key code, so a failing row can be found in the table even
        // when the key has no printable character.
        EXPECT_EQ(classify_menu_key(c.key, p), c.expected);
    }
}

TEST(menu_keys, remapped_keys_and_the_keys_that_stay)
{
    struct remap_case {
        const char *what;
        // A pointer to a char member of preferences_record, so one loop can change whichever hot
        // key a case names.
        char preferences_record::*field;
        char value;
        int key;
        menu_key expected;
    };
    // Each case sets one preference to value and presses key. A '\0' value disables the character
    // but leaves the function key working. 0xe9 is stored through char, which may be negative, yet
    // must still match the key code 0xe9.
    const std::vector<remap_case> cases = {
        // the new character acts, the old one is typed like any other
        {"refresh moved", &preferences_record::key_refresh, 'r', 'r', menu_key::refresh},
        {"old refresh typed", &preferences_record::key_refresh, 'r', '=', menu_key::type},
        {"F5 still refreshes", &preferences_record::key_refresh, 'r', KEY_F(5), menu_key::refresh},
        {"exit moved", &preferences_record::key_exit, 'q', 'q', menu_key::exit},
        {"old exit typed", &preferences_record::key_exit, 'q', '!', menu_key::type},
        // '[' and '^' keep their meaning whatever the preferences say
        {"tunnel moved", &preferences_record::key_create_tunnel, 't', 't', menu_key::create_tunnel},
        {"[ still tunnels", &preferences_record::key_create_tunnel, 't', '[', menu_key::create_tunnel},
        {"copy-from moved", &preferences_record::key_rcopy, 'c', 'c', menu_key::rcopy},
        {"^ still copies from", &preferences_record::key_rcopy, 'c', '^', menu_key::rcopy},
        // two preferences on one character: the earlier one in the order wins
        {"help on the refresh key", &preferences_record::key_help, '=', '=', menu_key::refresh},
        {"exit on the mode key", &preferences_record::key_exit, ',', ',', menu_key::menu_mode},
        // a key without a character matches no key press
        {"no help character", &preferences_record::key_help, '\0', 0, menu_key::type},
        {"no help character, F1", &preferences_record::key_help, '\0', KEY_F(1), menu_key::help},
        // characters above 127 compare as bytes
        {"byte key", &preferences_record::key_about, static_cast<char>(0xe9), 0xe9, menu_key::about},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh record for every case, so a remap from an earlier row never carries into the
        // next one.
        preferences_record p = default_keys();
        // Writes the case's character through the member pointer, for example key_refresh = 'r' in
        // the first row.
        p.*c.field = c.value;
        EXPECT_EQ(classify_menu_key(c.key, p), c.expected);
    }
}

TEST(menu_keys, a_hot_key_character_is_never_typed_into_the_search)
{
    const preferences_record p = default_keys();
    // The string holds all fourteen default hot-key characters, including the fixed '[' and '^'.
    // The cast keeps them non-negative, as real key codes are, so none of them may fall through to
    // typing.
    for (char c : std::string("=,\\*+%_!]|/#[^"))
        EXPECT_NE(classify_menu_key(static_cast<unsigned char>(c), p), menu_key::type) << c;
}

TEST(menu_keys, the_mode_key_steps_through_the_letters_and_skips_addresses_outside_servers)
{
    struct mode_case {
        const char *letters;
        char kind;
        std::string expected;  // letters visited from index 0, five steps
    };
    const std::vector<mode_case> cases = {
        {"NSIMD", 'S', "SIMDN"},
        {"NSIMD", 'G', "SDNSD"},
        {"NSIMD", 'M', "SDNSD"},
        {"NSMD", 'S', "SMDNS"},
        {"NSMD", 'G', "SMDNS"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.letters) + " " + c.kind);
        // The start index itself is not recorded; seen gets the letter reached after each of the
        // five steps.
        int index = 0;
        std::string seen;
        for (int i = 0; i < 5; ++i) {
            // The returned index feeds the next call, as the mode key would when pressed
            // repeatedly.
            index = next_search_mode_index(c.letters, index, c.kind);
            seen += c.letters[index];
        }
        EXPECT_EQ(seen, c.expected);
    }
}

// A match is a substring test with ASCII letters folded. An empty text matches any non-empty
// field, but an empty field matches nothing, not even empty text.
TEST(menu_filter, field_contains_ignores_ascii_case_and_never_matches_an_empty_field)
{
    struct contains_case {
        const char *field;
        const char *text;
        bool expected;
    };
    // "abcabd"/"abd" and "aaab"/"aab" need the search to resume after a partial match that fails.
    // A search that skipped past the failed prefix would miss them. The accented pair differs only
    // outside ASCII and so does not match.
    const std::vector<contains_case> cases = {
        {"web-1", "WEB", true},   {"web-1", "b-1", true}, {"web-1", "web-12", false},
        {"web-1", "", true},      {"", "", false},        {"", "x", false},
        {"ÉCOLE", "école", false},  // only ASCII letters fold
        {"abcabd", "abd", true},  {"aaab", "aab", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.field) + " / " + c.text);
        EXPECT_EQ(field_contains(c.field, c.text), c.expected);
    }
}

TEST(menu_filter, each_mode_compares_its_own_field)
{
    // The server's description is left empty, so the 'D' rows can show that an empty field is
    // never found.
    menu_server s{};
    s.name = "web-1";
    s.ip_address = "10.0.0.5";
    s.other_ips = "192.0.2.7, 198.51.100.9";
    s.machine_id = "M-101";
    s.description = "";
    group_record g{};
    set_field(g.name, "Production");
    set_field(g.search_description, "web and db");
    set_field(g.description, "web and db");

    struct mode_case {
        char mode;
        const char *text;
        bool server;
        bool group;
    };
    // 'S' compares names, 'I' the main and the other addresses, 'M' the machine id, 'D' the search
    // description. 'N' matches neither record, even on text both contain.
    const std::vector<mode_case> cases = {
        {'S', "WEB", true, false},    {'S', "prod", false, true},
        {'I', "10.0", true, false},   {'I', "198.51", true, false},  // another address matches
        {'I', "prod", false, false},  // groups have no address
        {'M', "m-1", true, false},    {'M', "", true, false},         // groups have no machine id
        {'D', "", false, true},       // a server without description stays hidden
        {'D', "DB", false, true},     {'N', "web", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(1, c.mode) + " " + c.text);
        // The same mode and text are applied to both record kinds, so each row states what a
        // server and what a group would show.
        EXPECT_EQ(server_matches(s, c.mode, c.text), c.server);
        EXPECT_EQ(group_matches(g, c.mode, c.text), c.group);
    }
}

// The status code reads global menu state. Resetting it here keeps each test independent of the
// one before: three mode names, mode 'N' at index 0, no search text, no group.
class menu_status_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        user_preferences = default_keys();
        set_field(search_mode_names[0], "Normal");
        set_field(search_mode_names[1], "Name");
        set_field(search_mode_names[2], "IP");
        search_mode = 'N';
        search_mode_index = 0;
        clear_search_text();
        set_field(current_group_name, "");
        selected_group = 0;
    }
};

TEST_F(menu_status_test, first_line_by_menu_kind_and_second_line_by_mode)
{
    struct status_case {
        char kind;
        char mode;
        int index;
        const char *text;
        int group;
        const char *group_name;
        std::string first;
        std::string second;
    };
    const std::string locate = "Start typing string to locate. ESC: Clear search, F1/+: Help, F4/!: Exit.";
    const std::string search = "Start typing string to search. ESC: Clear search, F1/+: Help, F4/!: Exit.";
    // The first line names the menu kind, and in the server menu the group name with "(group)" or
    // "(mExec list)". The second line says "locate" in mode 'N' and "search" otherwise.
    const std::vector<status_case> cases = {
        {'G', 'N', 0, "", 0, "", "GROUPS [Normal / ]", locate},
        {'M', 'S', 1, "we", 0, "", "MEXEC [Name / we]", search},
        {'S', 'I', 2, "10.", 0, "All servers", "SERVERS [All servers] (group) [IP / 10.]", search},
        {'S', 'N', 0, "", -1, "Both webs", "SERVERS [Both webs] (mExec list) [Normal / ]", locate},
        // a stored name cannot send the terminal a command
        {'S', 'N', 0, "", 3, "ev\033[2Jil", "SERVERS [ev?[2Jil] (group) [Normal / ]", locate},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        menu_kind = c.kind;
        search_mode = c.mode;
        // The mode name shown comes from search_mode_names at this index, not from the mode
        // letter. Row 2 pairs mode 'S' with index 1, "Name".
        search_mode_index = c.index;
        set_field(search_text, c.text);
        // Length and text are set together, since the menu keeps both.
        search_length = static_cast<int>(strlen(c.text));
        // Group 0 and group 3 both read "(group)"; only -1 reads "(mExec list)".
        selected_group = c.group;
        set_field(current_group_name, c.group_name);
        // Width 0 leaves the lines unpadded, as the next test shows.
        auto lines = menu_status_lines(0);
        EXPECT_EQ(lines.first, c.first);
        EXPECT_EQ(lines.second, c.second);
    }
}

TEST_F(menu_status_test, lines_are_padded_to_the_terminal_width_but_never_past_255)
{
    menu_kind = 'G';
    struct width_case {
        int columns;
        size_t expected;
    };
    // Cases: 80 columns pads the 18-character line to 80, 300 stops at 255, and 10 or 0 leave it
    // at its own 18, never cut.
    for (const auto &c : std::vector<width_case>{{80, 80}, {300, 255}, {10, 18}, {0, 18}}) {
        SCOPED_TRACE(c.columns);
        auto lines = menu_status_lines(c.columns);
        EXPECT_EQ(lines.first.size(), c.expected);
        EXPECT_EQ(lines.first.substr(0, 18), "GROUPS [Normal / ]");
    }
    // the reminder line is longer than 10 columns and stays whole
    EXPECT_EQ(menu_status_lines(10).second.size(), 73u);
}

TEST_F(menu_status_test, the_reminder_shows_the_users_own_help_and_exit_keys)
{
    menu_kind = 'G';
    user_preferences.key_help = 'h';
    // An escape as the exit key is shown as '?', the same treatment stored texts get, so the
    // reminder cannot carry a terminal command.
    user_preferences.key_exit = '\033';
    EXPECT_EQ(menu_status_lines(0).second,
              "Start typing string to locate. ESC: Clear search, F1/h: Help, F4/?: Exit.");
}

TEST(menu_text, stored_texts_are_drawn_without_control_characters)
{
    // Decoding multibyte text depends on the locale. The test switches to UTF-8 and restores "C"
    // at the end, so later tests do not inherit it.
    setlocale(LC_ALL, "C.UTF-8");
    struct text_case {
        std::string in;
        std::string out;
    };
    // Each control byte becomes one '?', but a tab becomes a space, and CR and LF give one '?'
    // each. Valid UTF-8 stays, each byte of an invalid sequence becomes '?', and the two-byte C1
    // CSI becomes a single '?'.
    const std::vector<text_case> cases = {
        {"web-1", "web-1"},
        {"red\033[31mX", "red?[31mX"},
        {"bell\007title\033]0;x\007", "bell?title?]0;x?"},
        {"tab\there", "tab here"},
        {"line\r\nnext", "line??next"},
        {"d\xc3\xa9lta", "d\xc3\xa9lta"},  // a real character stays
        {"bad\xff\xfe", "bad??"},          // bytes that are no character
        {"c1\xc2\x9b" "2J", "c1?2J"},       // an 8-bit CSI
        {std::string("nul\0x", 5), "nul?x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(printable_text(c.in), c.out);
    }
    setlocale(LC_ALL, "C");
}

TEST(menu_text, texts_are_cut_and_padded_by_screen_columns)
{
    // Column counts of UTF-8 text depend on the locale, as above.
    setlocale(LC_ALL, "C.UTF-8");
    EXPECT_EQ(cut_to_columns("abcdef", 3), "abc");
    EXPECT_EQ(cut_to_columns("abc", 10), "abc");
    EXPECT_EQ(cut_to_columns("d\xc3\xa9lta", 2), "d\xc3\xa9");  // é is one column, two bytes
    // The second wide character would need columns 3 and 4, so with only 3 columns the cut stops
    // after the first one rather than splitting it.
    EXPECT_EQ(cut_to_columns("\xe6\x97\xa5\xe6\x9c\xac", 3), "\xe6\x97\xa5");  // wide characters are not split
    EXPECT_EQ(text_columns("\xe6\x97\xa5\xe6\x9c\xac"), 4);
    // "dé" is two columns, so two spaces reach four. A longer text comes back whole, never cut.
    EXPECT_EQ(pad_to_columns("d\xc3\xa9", 4), "d\xc3\xa9  ");
    EXPECT_EQ(pad_to_columns("abcdef", 4), "abcdef");
    setlocale(LC_ALL, "C");
}

TEST(menu_text, key_and_comments_split_at_every_line_end)
{
    struct split_case {
        const char *text;
        std::vector<std::string> pieces;
    };
    // Carriage return and line feed each end a piece, so "\r\n" leaves an empty piece between. A
    // trailing line end gives an empty last piece, and empty input is one empty piece.
    const std::vector<split_case> cases = {
        {"one", {"one"}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb", {"a", "", "b"}},
        {"a\n", {"a", ""}},
        {"", {""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_lines_keep_empty(c.text), c.pieces);
    }
}

// The help lists what the menu of its kind offers to this user.
class help_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        user_preferences = default_keys();
        // Fills every byte of the flag record with 'N', so each right starts as not granted.
        memset(&acl_flags, 'N', sizeof acl_flags);
        site_settings = settings_record{};
        // Details start visible. usergroup 2 is not the group 1 that the admin row needs, so the
        // hiding applies to this user.
        site_settings.hide_server_details = 'N';
        current_user = user_record{};
        current_user.usergroup_id = 2;
    }

    static std::vector<std::string> texts(char kind)
    {
        std::vector<std::string> out;
        // help_lines gives each line as pieces; their texts are joined so a whole row compares as
        // one string.
        for (const auto &line : help_lines(kind)) {
            std::string t;
            for (const auto &p : line)
                t += p.text;
            out.push_back(t);
        }
        return out;
    }

    static bool has(const std::vector<std::string> &lines, const std::string &text)
    {
        // Only an exact match counts, so a row with the wrong padding or key is not found.
        for (const auto &l : lines)
            if (l == text)
                return true;
        return false;
    }
};

TEST_F(help_test, function_key_rows_have_the_fixed_layout)
{
    auto lines = texts('G');
    EXPECT_TRUE(has(lines, " F1  or +        Context help"));
    EXPECT_TRUE(has(lines, " F10 or ,        Change menu mode (normal/search)"));
    EXPECT_TRUE(has(lines, " Up arrow        Move selection up"));
    // The F1 row shows the user's own help character in place of '+', with the same column layout.
    user_preferences.key_help = 'h';
    EXPECT_TRUE(has(texts('G'), " F1  or h        Context help"));
}

TEST_F(help_test, rows_depend_on_the_menu_kind_and_the_rights)
{
    struct row_case {
        const char *what;
        char kind;
        // std::function holds the differing lambdas in one table. Each lambda grants only the
        // rights or settings its row needs.
        std::function<void()> setup;
        std::string row;
        bool shown;
    };
    const std::string tab_details = " Tab             Show details of the current server";
    const std::string copy_to = " F9  or %        Secure copy to server(s)";
    const std::string tunnel = " [   or [        Establish SSH Tunnel from gateway to this server";
    const std::string parallel = " Enter           Parallel shell";
    const std::string interactive = " F8  or /        Interactive shell";
    const std::string domain =
        " F11 or ]        Enter domain name to locate and login to the server hosting the domain";
    const std::vector<row_case> cases = {
        {"details need the view right", 'S', [] {}, tab_details, false},
        {"details with the view right", 'S', [] { acl_flags.view = 'Y'; }, tab_details, true},
        {"hidden details", 'S',
         [] {
             acl_flags.view = 'Y';
             site_settings.hide_server_details = 'Y';
         },
         tab_details, false},
        {"hidden details, admin group", 'S',
         [] {
             acl_flags.view = 'Y';
             site_settings.hide_server_details = 'Y';
             current_user.usergroup_id = 1;
         },
         tab_details, true},
        {"copy in the server menu", 'S', [] {}, copy_to, true},
        {"no copy in mExec without the right", 'M', [] {}, copy_to, false},
        {"copy in mExec with the right", 'M', [] { acl_flags.allow_mexec = 'Y'; }, copy_to, true},
        {"no copy in the group menu", 'G', [] { acl_flags.allow_mexec = 'Y'; }, copy_to, false},
        {"no parallel shell without the right", 'M', [] {}, parallel, false},
        {"parallel shell with the right", 'M', [] { acl_flags.allow_mexec = 'Y'; }, parallel, true},
        {"tunnel needs the right", 'S', [] {}, tunnel, false},
        {"tunnel with the right", 'S', [] { acl_flags.ssh_tunnel = 'Y'; }, tunnel, true},
        {"interactive shell in groups", 'G', [] {}, interactive, true},
        {"no interactive shell among servers", 'S', [] {}, interactive, false},
        {"domain among servers", 'S', [] {}, domain, true},
        {"no domain among groups", 'G', [] {}, domain, false},
        {"mExec explains the answers", 'M', [] {}, " Interactive shell: [y/s/x] -> yes / skip / exit", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The lambdas change globals, and the fixture's SetUp runs once per TEST_F. Calling it
        // again here stops a right granted in one row from leaking into the next.
        SetUp();
        c.setup();
        EXPECT_EQ(has(texts(c.kind), c.row), c.shown);
    }
}

// The details rows that need no SSH-user mapping (SSH turned off).
TEST(server_details, rows_follow_the_rights_and_the_fields)
{
    // Joins each details line into a string. When the key flag comes back set, a "<key row>"
    // marker is added, so the key row can be checked like any other.
    auto rows_of = [](server_record s) {
        bool key_row = false;
        std::vector<std::string> out;
        for (const auto &line : server_details_lines(s, key_row)) {
            std::string t;
            for (const auto &p : line)
                t += p.text;
            out.push_back(t);
        }
        if (key_row)
            out.push_back("<key row>");
        return out;
    };
    auto has = [](const std::vector<std::string> &rows, const std::string &start) {
        for (const auto &r : rows)
            if (r.rfind(start, 0) == 0)
                return true;
        return false;
    };
    server_record s{};
    set_field(s.name, "web-1");
    set_field(s.ip_address, "10.0.0.5");
    set_field(s.password, "Secret-1");
    set_field(s.ssh_key, "-----BEGIN KEY-----\nAAAA\n-----END KEY-----");
    set_field(s.passphrase, "kp");
    set_field(s.group_name, "Web");
    set_field(s.cp_url, "https://cp.example.test/");
    set_field(s.switch_user, "root");
    set_field(s.switch_password, "Root-pw1");
    // Comments contain CRLF and a blank line. They are split at every line end and shown indented,
    // so both words must appear as their own rows.
    set_field(s.comments, "first\r\n\r\nsecond");
    s.enable_ssh = 'N';
    s.switch_sudo = 'N';

    // No fixture runs here, so the flags are reset. A help test may have left rights granted.
    memset(&acl_flags, 'N', sizeof acl_flags);
    auto none = rows_of(s);
    EXPECT_EQ(none.front(), " Name                     : web-1");
    // With no rights, the address, password, switch password, panel URL, SSH port and key rows are
    // absent. The switch user and comments still show.
    for (const char *hidden : {" IP ", " Password ", " Switch Password", " CP URL", " SSH port", "<key row>"})
        EXPECT_FALSE(has(none, hidden)) << hidden;
    EXPECT_TRUE(has(none, " Switch User              : root"));
    EXPECT_TRUE(has(none, " Comments                 :"));
    EXPECT_TRUE(has(none, "  first"));
    EXPECT_TRUE(has(none, "  second"));

    // These three rights together bring back the address, both passwords, the panel URL, and the
    // passphrase and key rows. The key itself is offered as a prompt, not printed.
    acl_flags.view_ip = 'Y';
    acl_flags.view_password = 'Y';
    acl_flags.view_privatekey_passphrase = 'Y';
    auto all = rows_of(s);
    for (const char *shown : {" IP                       : 10.0.0.5", " Password                 : Secret-1",
                              " Switch Password          : Root-pw1", " CP URL                   : https://",
                              " SSH Key                  : Press space to show key", " Passphrase               : kp",
                              "<key row>"})
        EXPECT_TRUE(has(all, shown)) << shown;

    // With sudo or enable as the switch method, a "Privilege Escalation" row replaces the
    // switch-user row. 'Y' reads Sudo and 'E' reads Enable.
    s.switch_sudo = 'Y';
    auto sudo = rows_of(s);
    EXPECT_TRUE(has(sudo, " Privilege Escalation     : Sudo"));
    EXPECT_FALSE(has(sudo, " Switch User"));
    s.switch_sudo = 'E';
    EXPECT_TRUE(has(rows_of(s), " Privilege Escalation     : Enable"));
}

}  // namespace
