/*
 * Runs one visit of the main menu. run_main_menu builds and posts the menu of the current kind,
 * then reads keys one at a time; for each key it updates the activity times and the screen size
 * and hands the key to dispatch. The loop ends when another kind is chosen, the exit key is
 * pressed or a hang-up is pending. dispatch turns each key into a menu_key through
 * classify_menu_key and calls small actions that search, move, open servers or give the terminal
 * to other screens. Actions that leave the menu unpost it first, then clear the screen and post it
 * again. The search text, the selection, next_menu_kind and exit_requested are globals shared with
 * the rest of the menu.
 */
#include "menu/key_loop.h"

#include "common/clock.h"
#include "common/i18n.h"
#include "common/term.h"
#include "common/text.h"
#include "config/secrets.h"
#include "db/activity.h"
#include "db/groups.h"
#include "db/servers.h"
#include "db/settings.h"
#include "db/ssh_users.h"
#include "db/user.h"
#include "login/account_checks.h"
#include "login/login_state.h"
#include "menu/info_windows.h"
#include "menu/key_editor.h"
#include "menu/locate_domain.h"
#include "menu/main_menu.h"
#include "menu/menu_state.h"
#include "menu/menu_status.h"
#include "menu/menu_window.h"
#include "menu/message_box.h"
#include "common/screen_text.h"
#include "multi/multi_action.h"
#include "session/dispatcher.h"
#include "session/server_gate.h"
#include "tunnel/tunnel.h"

#include <curses.h>
#include <menu.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <string>

namespace {

// Raw key codes as read from the terminal: 27 is ESC, 9 TAB, 10 a line feed from Enter, and 8
// Ctrl-H, which some terminals send for backspace.
constexpr int key_esc = 27;
constexpr int key_tab = 9;
constexpr int key_lf = 10;
constexpr int key_ctrl_h = 8;

// A key is hot when it equals the given function key or the preference letter. A zero function key
// or a NUL letter never matches, so the tunnel and remote-copy preferences can only be letters.
bool is_hot(int key, char pref, int function_key)
{
    if (function_key != 0 && key == function_key)
        return true;
    // The letter is compared as an unsigned byte, so a letter above 127 matches the positive value
    // that a key read for it has.
    return pref != '\0' && key == static_cast<unsigned char>(pref);
}

// ---- the window title ------------------------------------------------------

const char *menu_title()
{
    // An unknown kind only gets a title here; setup_main_menu is where an unknown kind ends the
    // process.
    switch (menu_kind) {
    case 'G':
        return _("Groups");
    case 'S':
        return _("Servers");
    case 'M':
        return _("mExec lists");
    default:
        return _("Invalid menu");
    }
}

void set_window_title(const char *title)
{
    // Both parts come from outside (the settings, a server's name): a BEL or
    // ESC in them would end the title and reach the terminal as a command.
    std::string prefix = printable_text(site_settings.term_title);
    std::string text = printable_text(title);
    // ESC ] 0 ; text BEL is the xterm sequence that sets the window title. It is written to stdout
    // outside curses, with the site prefix before the title, and flushed at once.
    printf("%c]0;%s%s%c", 27, prefix.c_str(), text.c_str(), 7);
    fflush(stdout);
}

void set_menu_window_title()
{
    // The title is cut to max_menu_title columns before it is sent.
    set_window_title(cut_to_columns(menu_title(), max_menu_title).c_str());
}

// ---- the current item ---------------------------------------------------------

bool is_placeholder(const char *name)
{
    // Matched against the stored name, untranslated. Any item with one of these exact names is
    // treated as a placeholder and is never opened or selected, even when a real record has that
    // name.
    return !strcmp(name, "No server") || !strcmp(name, "No server group") || !strcmp(name, "No mExec list");
}

// What the cursor is on. none means the menu has no positions, and no_match means the line has no
// record (record_index is negative). Otherwise server or group points into the loaded records of
// the menu's kind; these pointers are valid only until free_main_menu clears those records.
struct current_choice {
    bool none = true;  // no item at all
    std::string name;  // the record's name, or the item's text without a record
    bool no_match = false;
    bool placeholder = false;
    menu_server *server = nullptr;
    group_record *group = nullptr;  // a group, or a list in a combined menu
    bool is_list = false;
};

// An index outside its array leaves server and group null but keeps the line's text as the name.
current_choice current_menu_item()
{
    current_choice c;
    if (menu_positions.empty())
        return c;
    c.none = false;
    const menu_line &line = current_menu_line();
    c.name = line.name;
    if (line.record_index < 0) {
        c.no_match = true;
        return c;
    }
    const size_t i = static_cast<size_t>(line.record_index);
    if (menu_kind == 'S') {
        if (i < menu_servers.size())
            c.server = menu_servers[i].get();
    } else if (menu_is_combined() && line.kind == 'M') {
        c.is_list = true;
        if (i < menu_mexec_lists.size())
            c.group = menu_mexec_lists[i].get();
    } else if (i < menu_groups.size()) {
        c.group = menu_groups[i].get();
    }
    // The record's name takes the place of the line's text, so the placeholder test and
    // selected_name see the stored name.
    if (c.server)
        c.name = c.server->name;
    else if (c.group)
        c.name = c.group->name;
    c.placeholder = is_placeholder(c.name.c_str());
    return c;
}

// Selects a group or an mExec list for the next menu or for a multi-server action. The two
// selections exclude each other, so the other id is set to -1. Without a group record it does
// nothing.
void choose_item(const current_choice &c)
{
    if (!c.group)
        return;
    if (c.is_list) {
        selected_mexec_list_id = c.group->id;
        selected_group = -1;
    } else {
        selected_group = c.group->id;
        selected_group_is_super = c.group->is_supergroup;
        selected_mexec_list_id = -1;
    }
}

// ---- search --------------------------------------------------------------------

void redraw_status()
{
    draw_menu_status();
    refresh();
}

// A character typed on the terminal: one key for ASCII, several for a
// character that the locale writes in more than one byte.
class typed_character {
public:
    // Takes one key; true once the keys so far make one whole printable
    // character, which text() then holds.
    bool add(int key)
    {
        // Only byte values can be part of a character; a function key or ERR drops the bytes
        // collected so far.
        if (key < 0 || key > 255) {
            reset();
            return false;
        }
        // A character completed on the previous call starts a new one here, so text() stays valid
        // until the next add.
        if (complete_)
            reset();
        char byte = static_cast<char>(key);
        wchar_t wc = 0;
        // mbrtowc gets one byte at a time with the kept shift state. -2 means the bytes so far
        // begin a longer character, -1 means an invalid sequence and 0 means a NUL. In UTF-8, for
        // example, 'é' arrives as two keys: 0xC3 gives -2, then 0xA9 gives 1, and text() holds
        // both bytes.
        size_t n = std::mbrtowc(&wc, &byte, 1, &state_);
        if (n == static_cast<size_t>(-2)) {
            bytes_ += byte;
            return false;
        }
        if (n == static_cast<size_t>(-1) || n == 0) {
            reset();
            return false;
        }
        bytes_ += byte;
        complete_ = true;
        // A whole character that cannot be printed, such as a control code, returns false but
        // still counts as complete, so the next key starts a new character.
        return std::iswprint(static_cast<wint_t>(wc)) != 0;
    }
    // Whether the bytes of a character have begun and it is not whole yet.
    bool pending() const { return !complete_ && !bytes_.empty(); }
    const std::string &text() const { return bytes_; }
    void reset()
    {
        bytes_.clear();
        state_ = std::mbstate_t{};
        complete_ = false;
    }

private:
    std::string bytes_;
    std::mbstate_t state_{};
    bool complete_ = false;
};

// One decoder serves the whole menu. dispatch resets it on any key that is not a continuation byte
// of a pending character.
typed_character typed;

// Appends a whole character, as long as the search text has room for it.
bool append_search_text(const std::string &character)
{
    // A character is taken whole or not at all, so the text never ends in part of a multi-byte
    // character.
    if (search_length + static_cast<int>(character.size()) > max_search_length)
        return false;
    memcpy(search_text + search_length, character.data(), character.size());
    search_length += static_cast<int>(character.size());
    search_text[search_length] = '\0';
    return true;
}

// Drops the last character, all of its bytes.
void drop_search_character()
{
    // Walks back over UTF-8 continuation bytes (10xxxxxx) and stops after the first lead or ASCII
    // byte. For 'aé' (61 C3 A9) it removes A9 and C3 and leaves 'a'.
    while (search_length > 0) {
        unsigned char c = static_cast<unsigned char>(search_text[--search_length]);
        search_text[search_length] = '\0';
        if ((c & 0xC0) != 0x80)
            break;
    }
}

// A request on the list; the menu is drawn again when it was carried out.
void request(int req)
{
    // A request that fails, such as moving past the last item, leaves the screen as it is.
    if (menu_request(req) == E_OK)
        redraw_main_menu();
}

// In normal mode ESC clears the pattern held by the menu library. In the filtering modes ESC
// alternates between two steps: one press filters again with the emptied text, and the next press
// rebuilds the menu from the records.
void esc_action()
{
    clear_search_text();
    if (search_mode == 'N') {
        request(REQ_CLEAR_PATTERN);
        redraw_status();
        return;
    }
    if (search_reset_toggle == 0) {
        filter_menu();
        search_reset_toggle = 1;
    } else {
        free_main_menu();
        setup_main_menu();
        search_reset_toggle = 0;
    }
}

// In normal mode the menu library's pattern loses its last character along with search_text. In a
// filtering mode the list is filtered again with the shorter text.
void backspace_action()
{
    drop_search_character();
    if (search_mode == 'N') {
        request(REQ_BACK_PATTERN);
        redraw_status();
    } else {
        filter_menu();
    }
}

// Nothing happens until a whole printable character has been typed. In normal mode the character
// is added to search_text only when menu_locate accepts it; in the other modes it is added and the
// list is filtered again.
void type_action(int key)
{
    if (!typed.add(key))
        return;
    const std::string &character = typed.text();
    if (search_mode == 'N') {
        if (menu_locate(character) == E_OK) {
            append_search_text(character);
            redraw_main_menu();
            redraw_status();
        }
        return;
    }
    if (append_search_text(character))
        filter_menu();
}

// Moving up, down or by a page drops the normal-mode search. Left and right step between matches
// and keep it.
void move_action(int req, bool clears_search)
{
    request(req);
    if (search_mode == 'N' && clears_search) {
        clear_search_text();
        redraw_status();
    }
}

// With no mode letters the key does nothing. When the new mode is normal, the menu is posted
// again; esc_action then clears the search for the new mode.
void menu_mode_action()
{
    int n = static_cast<int>(strlen(search_mode_letters));
    if (n == 0)
        return;
    search_mode_index = next_search_mode_index(search_mode_letters, search_mode_index, menu_kind);
    search_mode = search_mode_letters[search_mode_index];
    if (search_mode == 'N') {
        unpost_main_menu();
        post_main_menu();
    }
    esc_action();
}

// Reloads the settings and rebuilds the menu from its records. endwin leaves curses before
// setup_main_menu posts the menu again.
void refresh_action()
{
    clear_search_text();
    free_main_menu();
    endwin();
    load_settings(site_settings);
    setup_main_menu();
}

// ---- actions on servers ------------------------------------------------------

void server_not_found()
{
    show_message_box(gate_refusal_text(gate_result::not_found));
}

// When the session returns non-zero, its output stays on the plain terminal with the server's name
// and port until a key is pressed.
void run_session(const server_record &server)
{
    int rc = run_timed_session(server);
    if (rc != 0) {
        std::string name = printable_text(server.name);
        printf("\r\n");
        printf(_("Server: %s, port: %d"), name.c_str(), server.ssh_port);
        printf("\r\n\n%s", _("Press any key to continue..."));
        wait_any_key();
    }
}

// prepare_server_session loads the server and maps its SSH user. Refusals other than not_found and
// mapping_failed are shown only after the menu is taken off and the window title is set to the
// server's name. Every path past that point clears the screen, restores the title and posts the
// menu again.
void enter_server(const menu_server &entry)
{
    auto server = new_server_record();
    gate_result gate = prepare_server_session(*server, entry.id);
    // what cannot be loaded or mapped is said over the menu
    if (gate == gate_result::not_found || gate == gate_result::mapping_failed) {
        show_message_box(gate_refusal_text(gate));
        return;
    }
    unpost_main_menu();
    set_window_title(server->name);
    if (gate == gate_result::open)
        run_session(*server);
    else
        show_message_box(gate_refusal_text(gate));
    clear_screen();
    set_menu_window_title();
    post_main_menu();
}

// The whole record of a listed server for its details window (no SSH-user
// mapping); null after the message box when it is gone.
server_record_owner load_full_server(const menu_server &entry)
{
    auto server = new_server_record();
    // find_server_by_id must return exactly 1 and the details load must return 0; either failure
    // shows the not-found message.
    if (find_server_by_id(*server, entry.id) != 1 || load_server_details(*server, 'Y', site_settings) != 0) {
        server_not_found();
        return nullptr;
    }
    return server;
}

// A multi-server action runs on the plain terminal; the menu comes back
// afterwards.
void multi_action(int mode, server_record *server, int interactive)
{
    unpost_main_menu();
    run_multi_server_action(mode, server, interactive);
    clear_screen();
    post_main_menu();
}

void domain_action()
{
    // Finding a server by domain is offered only in the server menu.
    if (menu_kind != 'S')
        return;
    unpost_main_menu();
    locate_server_by_domain();
    clear_screen();
    post_main_menu();
}

void enter_action()
{
    current_choice c = current_menu_item();
    // selected_name is set before the checks, so it holds the name even when the item turns out to
    // be a placeholder or no match.
    set_field(selected_name, c.name);
    if (c.no_match || c.none)
        return;
    if (search_mode == 'N')
        clear_search_text();
    // Settings are reloaded and the account status is checked on every Enter, before anything is
    // opened.
    load_settings(site_settings);
    check_account_status(current_user);

    // In a server menu Enter opens a session. In a group menu it selects the group and sets
    // next_menu_kind to 'S', which ends this visit. In an mExec menu it runs the multi-server
    // action of the list, but only when the ACL allows mExec.
    switch (menu_kind) {
    case 'S':
        if (!c.placeholder && c.server)
            enter_server(*c.server);
        break;
    case 'G':
        if (!c.placeholder && c.group) {
            set_field(current_group_name, c.name);
            choose_item(c);
            next_menu_kind = 'S';
        }
        break;
    case 'M':
        if (!c.placeholder && c.group) {
            set_field(current_group_name, c.name);
            if (acl_flags.allow_mexec == 'Y') {
                choose_item(c);
                multi_action(0, nullptr, 0);
            }
        }
        break;
    default:
        break;
    }

    if (search_mode == 'N' && menu)
        menu_request(REQ_CLEAR_PATTERN);
    // Time spent in a session or action counts from here, so account_idle_time does not count it
    // as idle at the next key.
    prompt_time = clock_now();
    last_activity = prompt_time;
}

void details_action()
{
    current_choice c = current_menu_item();
    if (c.no_match || c.none)
        return;
    load_settings(site_settings);
    switch (menu_kind) {
    case 'S':
        // Details need the view ACL. When the site hides server details, they are shown only to a
        // user whose usergroup_id is 1.
        if ((site_settings.hide_server_details != 'Y' || current_user.usergroup_id == 1) && acl_flags.view == 'Y' &&
            !c.placeholder && c.server) {
            if (auto server = load_full_server(*c.server))
                show_server_details_window(*server);
        }
        break;
    // In an mExec menu TAB opens the servers of the item, as Enter does in the group menu.
    case 'M':
        set_field(selected_name, c.name);
        if (!c.placeholder && c.group) {
            set_field(current_group_name, c.name);
            choose_item(c);
            next_menu_kind = 'S';
        }
        break;
    default:
        break;
    }
}

// mode 1 copies to the servers, 2 from them.
void copy_action(int mode)
{
    current_choice c = current_menu_item();
    set_field(selected_name, c.name);
    if (c.no_match || c.placeholder || c.none)
        return;
    // A server passes the same gate as a session before files are copied. An mExec list needs
    // allow_mexec; a group in the combined menu has no branch here.
    if (menu_kind == 'S' && c.server) {
        auto server = new_server_record();
        gate_result gate = prepare_server_session(*server, c.server->id);
        if (gate == gate_result::open)
            multi_action(mode, server.get(), 0);
        else
            show_message_box(gate_refusal_text(gate));
    } else if (menu_kind == 'M' && acl_flags.allow_mexec == 'Y' && c.group) {
        choose_item(c);
        multi_action(mode, nullptr, 0);
    }
}

// Runs the interactive multi-server action (mode 0, interactive 1) on the selected group or list.
void interactive_action()
{
    if (menu_kind != 'M' && menu_kind != 'G')
        return;
    current_choice c = current_menu_item();
    set_field(selected_name, c.name);
    if (c.no_match || c.placeholder || !c.group)
        return;
    choose_item(c);
    multi_action(0, nullptr, 1);
}

void tunnel_action()
{
    load_settings(site_settings);
    // The ACL is checked before the menu kind, so the refusal shows in every menu.
    if (acl_flags.ssh_tunnel != 'Y') {
        show_message_box(_("ACL Prevents user from creating SSH Tunnel"));
        return;
    }
    if (menu_kind != 'S')
        return;
    current_choice c = current_menu_item();
    if (c.no_match || c.placeholder || !c.server)
        return;
    // a tunnel logs in with the gateway's credentials like a session: the
    // same mapping and the same refusals
    auto server = new_server_record();
    gate_result gate = prepare_server_session(*server, c.server->id);
    if (gate == gate_result::open)
        ssh_tunnel_dialog(*server);
    else
        show_message_box(gate_refusal_text(gate));
}

// ---- one key -------------------------------------------------------------------

void dispatch(int key)
{
    // the further bytes of a character being typed are no keys of their own
    if (typed.pending() && key >= 0x80 && key <= 0xBF) {
        type_action(key);
        return;
    }
    // Any other key abandons a character that was only partly typed.
    typed.reset();
    // In normal mode left and right step through the menu library's matches; in the other modes
    // they move like down and up.
    const bool normal = search_mode == 'N';
    switch (classify_menu_key(key, user_preferences)) {
    case menu_key::refresh:
        refresh_action();
        break;
    case menu_key::menu_mode:
        menu_mode_action();
        break;
    case menu_key::prev_menu:
        next_menu_kind = previous_menu_kind;
        break;
    case menu_key::mexec_menu:
        next_menu_kind = 'M';
        break;
    case menu_key::help:
        load_settings(site_settings);
        show_help_window();
        break;
    case menu_key::mcopy:
        copy_action(1);
        break;
    case menu_key::rcopy:
        copy_action(2);
        break;
    case menu_key::group_menu:
        next_menu_kind = 'G';
        break;
    case menu_key::exit:
        exit_requested = 'Y';
        break;
    case menu_key::domain:
        domain_action();
        break;
    case menu_key::about:
        show_about_window();
        break;
    case menu_key::mexec_interactive:
        interactive_action();
        break;
    case menu_key::authkey:
        edit_authorized_key();
        break;
    case menu_key::create_tunnel:
        tunnel_action();
        break;
    case menu_key::clear_search:
        esc_action();
        break;
    case menu_key::details:
        details_action();
        break;
    case menu_key::enter:
        enter_action();
        break;
    case menu_key::backspace:
        backspace_action();
        break;
    case menu_key::down:
        move_action(REQ_DOWN_ITEM, true);
        break;
    case menu_key::up:
        move_action(REQ_UP_ITEM, true);
        break;
    case menu_key::right:
        move_action(normal ? REQ_NEXT_MATCH : REQ_DOWN_ITEM, false);
        break;
    case menu_key::left:
        move_action(normal ? REQ_PREV_MATCH : REQ_UP_ITEM, false);
        break;
    case menu_key::page_down:
        move_action(REQ_SCR_DPAGE, true);
        break;
    case menu_key::page_up:
        move_action(REQ_SCR_UPAGE, true);
        break;
    case menu_key::type:
        type_action(key);
        break;
    }
}

// A new terminal size (the resize signal, or a size that changed while
// something else had the terminal) lays the menu out again for it before
// the key is handled: its items and status lines would otherwise stay
// where the old size put them.
void follow_window_size()
{
    int cols = 0, rows = 0;
    // exchange reads and clears the resize flag in one step, so a signal that arrives after it is
    // seen at the next key.
    const bool resized = window_resized.exchange('N') == 'Y';
    if (!get_window_size(STDIN_FILENO, &cols, &rows) || cols <= 0 || rows <= 0)
        return;
    // Without a signal the menu is laid out again only when the size differs from curses' COLS and
    // LINES.
    if (!resized && cols == COLS && rows == LINES)
        return;
    post_main_menu();
}

}  // namespace

// Order settles clashes: a key goes to the first hot key that matches it. If a user sets the
// refresh letter to '[', then '[' refreshes and no longer opens a tunnel.
menu_key classify_menu_key(int key, const preferences_record &prefs)
{
    if (is_hot(key, prefs.key_refresh, KEY_F(5)))
        return menu_key::refresh;
    if (is_hot(key, prefs.key_menu_mode, KEY_F(10)))
        return menu_key::menu_mode;
    if (is_hot(key, prefs.key_prev_menu, KEY_F(12)))
        return menu_key::prev_menu;
    if (is_hot(key, prefs.key_mexec_parallel, KEY_F(7)))
        return menu_key::mexec_menu;
    if (is_hot(key, prefs.key_help, KEY_F(1)))
        return menu_key::help;
    if (is_hot(key, prefs.key_mcopy, KEY_F(9)))
        return menu_key::mcopy;
    if (is_hot(key, prefs.key_group_menu, KEY_F(6)))
        return menu_key::group_menu;
    if (is_hot(key, prefs.key_exit, KEY_F(4)))
        return menu_key::exit;
    if (is_hot(key, prefs.key_domain, KEY_F(11)))
        return menu_key::domain;
    if (is_hot(key, prefs.key_about, KEY_F(3)))
        return menu_key::about;
    if (is_hot(key, prefs.key_mexec_interactive, KEY_F(8)))
        return menu_key::mexec_interactive;
    if (is_hot(key, prefs.key_authkey, KEY_F(2)))
        return menu_key::authkey;
    if (is_hot(key, prefs.key_create_tunnel, 0))
        return menu_key::create_tunnel;
    if (is_hot(key, prefs.key_rcopy, 0))
        return menu_key::rcopy;

    // '[' and '^' open a tunnel and copy from servers even when no such preference letter is set.
    switch (key) {
    case key_esc:
    case KEY_CANCEL:
        return menu_key::clear_search;
    case key_tab:
        return menu_key::details;
    case key_lf:
    case KEY_ENTER:
        return menu_key::enter;
    case key_ctrl_h:
    case KEY_BACKSPACE:
        return menu_key::backspace;
    case '[':
        return menu_key::create_tunnel;
    case '^':
        return menu_key::rcopy;
    case KEY_DOWN:
        return menu_key::down;
    case KEY_UP:
        return menu_key::up;
    case KEY_RIGHT:
        return menu_key::right;
    case KEY_LEFT:
        return menu_key::left;
    case KEY_NPAGE:
        return menu_key::page_down;
    case KEY_PPAGE:
        return menu_key::page_up;
    default:
        return menu_key::type;
    }
}

int next_search_mode_index(const char *letters, int index, char kind)
{
    int n = static_cast<int>(strlen(letters));
    if (n == 0)
        return 0;
    // The index wraps: with "NSIMD" and index 4 it goes to 0.
    index = (index + 1) % n;
    // Addresses are searched only among servers; "NSIMD" then goes N, S, D.
    if (kind != 'S' && letters[index] == 'I')
        index = (index + 2) % n;
    return index;
}

// The kind is read from next_menu_kind once at the start. A key that changes next_menu_kind ends
// the loop, and the caller's next call shows the new kind.
void run_main_menu()
{
    check_account_status(current_user);
    menu_kind = next_menu_kind;
    set_menu_window_title();
    setup_main_menu();

    do {
        int key = wait_window_key(stdscr);
        if (key == ERR) {
            // a terminal whose input has ended is gone: the login ends as
            // on a hang-up
            on_hangup(SIGHUP);
            break;
        }
        // Each key's time is recorded before the expiry and idle checks; account_idle_time then
        // measures the gap since prompt_time.
        last_activity = clock_now();
        check_account_expiry();
        account_idle_time();
        follow_window_size();
        dispatch(key);
        refresh();
    } while (next_menu_kind == menu_kind && exit_requested != 'Y' && !hangup_pending());

    free_main_menu();
    clear_search_text();
    // Leaving for a menu other than servers while in mode 'I' steps back one mode, so the next
    // menu does not start in the mode that next_search_mode_index gives only to servers.
    if (next_menu_kind != 'S' && search_mode == 'I' && search_mode_index > 0) {
        --search_mode_index;
        search_mode = search_mode_letters[search_mode_index];
    }
    previous_menu_kind = menu_kind;
}
