#include "menu/info_windows.h"

#include "common/i18n.h"
#include "common/term.h"
#include "common/text.h"
#include "common/version.h"
#include "db/preferences.h"
#include "db/settings.h"
#include "db/ssh_users.h"
#include "db/user.h"
#include "login/login_state.h"
#include "menu/menu_state.h"
#include "common/screen_text.h"
#include "session/server_details.h"

#include <curses.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string format(const char *fmt, const char *a, const char *b = "")
{
    char buf[512];
    snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

// Where a text of that many columns starts in a window: at the wanted
// column, or further left when the window is too narrow for it there.
int fitting_col(WINDOW *w, int wanted, const char *text)
{
    int room = getmaxx(w) - text_columns(text);
    return std::max(0, std::min(wanted, room));
}

void put_bold(WINDOW *w, int row, int col, const char *text, attr_t extra = A_NORMAL)
{
    wattron(w, A_BOLD | extra);
    mvwaddstr(w, row, fitting_col(w, col, text), text);
    wattroff(w, A_BOLD | extra);
}

void wait_and_close(framed_window &fw)
{
    wrefresh(fw.outer.get());
    wrefresh(fw.inner.get());
    wait_window_key(fw.inner.get());
    close_framed_window(fw);
}

text_line help_row(const char *key, const char *description)
{
    char buf[512];
    snprintf(buf, sizeof buf, " %-15s %s", key, description);
    return {{A_NORMAL, printable_text(buf)}};
}

text_line function_row(const char *name, char key, const char *description)
{
    char glyph = static_cast<unsigned char>(key) >= 32 && static_cast<unsigned char>(key) < 127 ? key : '?';
    char buf[512];
    snprintf(buf, sizeof buf, " %-3s or %c        %s", name, glyph, description);
    return {{A_NORMAL, printable_text(buf)}};
}

// A labelled row of the details: the label in bold, the value after it.
text_line label_row(const char *label, const std::string &value)
{
    return {{A_BOLD, format(" %-25s:", label)}, {A_NORMAL, " " + printable_text(value)}};
}

const std::string tabs(16, ' ');

}  // namespace

std::vector<text_line> help_lines(char kind)
{
    const preferences_record &k = user_preferences;
    std::vector<text_line> lines;
    lines.push_back(help_row(_("Up arrow"), _("Move selection up")));
    lines.push_back(help_row(_("Down arrow"), _("Move selection down")));
    lines.push_back(help_row(_("Right arrow"), _("Move selection to next match")));
    lines.push_back(help_row(_("Left arrow"), _("Move selection to previous match")));
    lines.push_back(help_row(_("Page Up"), _("Scroll up one screen")));
    lines.push_back(help_row(_("Page Down"), _("Scroll down one screen")));
    lines.push_back(help_row(_("ESC"), _("Clear incremental search buffer")));
    lines.push_back(help_row(_("Backspace"), _("Clear last character from search buffer")));

    const bool servers = kind == 'S';
    const bool mexec = kind == 'M';
    const bool may_mexec = acl_flags.allow_mexec == 'Y';
    if (servers) {
        if ((site_settings.hide_server_details != 'Y' || current_user.usergroup_id == 1) && acl_flags.view == 'Y')
            lines.push_back(help_row(_("Tab"), _("Show details of the current server")));
        lines.push_back(help_row(_("Enter"), _("Choose the current selection")));
    } else if (mexec) {
        lines.push_back(help_row(_("Tab"), _("Show servers in the current list")));
        if (may_mexec)
            lines.push_back(help_row(_("Enter"), _("Parallel shell")));
    } else {
        lines.push_back(help_row(_("Enter"), _("Choose the current selection")));
    }

    lines.push_back(function_row("F1", k.key_help, _("Context help")));
    lines.push_back(function_row("F2", k.key_authkey, _("View/change authorized SSH key")));
    lines.push_back(function_row("F3", k.key_about, _("About Korvessa")));
    lines.push_back(function_row("F4", k.key_exit, _("Exit")));
    lines.push_back(function_row("F5", k.key_refresh, _("Refresh current list")));
    lines.push_back(function_row("F6", k.key_group_menu, _("Group menu")));
    lines.push_back(function_row("F7", k.key_mexec_parallel, _("Multi-server menu")));
    if (mexec || kind == 'G')
        lines.push_back(function_row("F8", k.key_mexec_interactive, _("Interactive shell")));
    if (servers || (mexec && may_mexec)) {
        lines.push_back(function_row("F9", k.key_mcopy, _("Secure copy to server(s)")));
        lines.push_back(function_row("^", k.key_rcopy, _("Secure copy from server(s)")));
    }
    lines.push_back(function_row("F10", k.key_menu_mode, _("Change menu mode (normal/search)")));
    if (servers)
        lines.push_back(function_row(
            "F11", k.key_domain, _("Enter domain name to locate and login to the server hosting the domain")));
    lines.push_back(function_row("F12", k.key_prev_menu, _("Go to previous menu")));
    if (servers && acl_flags.ssh_tunnel == 'Y')
        lines.push_back(
            function_row("[", k.key_create_tunnel, _("Establish SSH Tunnel from gateway to this server")));

    lines.push_back({});
    if (mexec)
        lines.push_back({{A_NORMAL, format(" %s", _("Interactive shell: [y/s/x] -> yes / skip / exit"))}});
    return lines;
}

void show_help_window()
{
    framed_window fw = open_framed_window(32, 100, 1, 1, 2, 4, 1, 2);
    if (!fw)
        return;
    WINDOW *w = fw.inner.get();
    const int prompt_row = getmaxy(w) - 1;
    // Not translated: the window's name.
    auto heading = [w](int) {
        put_bold(w, 0, 17, "Help", A_UNDERLINE);
        return 2;
    };
    heading(1);
    wrefresh(fw.outer.get());
    paged_writer out(w, 2, prompt_row - 1, 17, heading);
    for (const auto &line : help_lines(menu_kind))
        out.write(line);
    put_bold(w, prompt_row, 17, _("Press any key to continue..."));
    wait_and_close(fw);
}

void show_about_window()
{
    window_owner w = fit_window(30, 60, 1, 1);
    if (!w)
        return;
    WINDOW *win = w.get();
    box(win, 0, 0);
    wattron(win, A_BOLD | A_UNDERLINE);
    mvwaddstr(win, 1, fitting_col(win, 25, _("About")), _("About"));
    wattroff(win, A_UNDERLINE);
    char version[64];
    snprintf(version, sizeof version, " %d.%d.%d", program_version_major, program_version_minor,
             program_version_patch);
    std::string line = std::string(_("Korvessa version")) + version;
    mvwaddstr(win, 3, 2, line.c_str());
    wattroff(win, A_BOLD);
    const int prompt_row = std::min(28, getmaxy(win) - 2);
    put_bold(win, prompt_row, 12, _("Press any key to continue..."));
    wrefresh(win);
    wait_window_key(win);
    drain_screen_input();
    w.reset();
    touchwin(stdscr);
    refresh();
}

std::vector<text_line> server_details_lines(server_record &s, bool &key_row_shown)
{
    std::vector<text_line> lines;
    const bool view_password = acl_flags.view_password == 'Y';
    key_row_shown = false;

    lines.push_back(label_row(_("Name"), s.name));
    if (acl_flags.view_ip == 'Y')
        lines.push_back(label_row(_("IP"), s.ip_address));
    if (s.enable_ssh == 'Y') {
        lines.push_back(label_row(_("SSH port"), std::to_string(s.ssh_port)));
        if (map_ssh_user(s, gateway_login_name()) == -1) {
            lines.push_back({{A_BOLD, _("SSH user mapping failed")}});
            lines.push_back({});
        } else {
            const char *label = s.ssh_user_mode == 1   ? _("Sub SSH User")
                                : s.ssh_user_mode == 2 ? _("Pass SSH User")
                                                       : _("SSH User");
            const bool escalates = s.switch_user[0] != '\0' || s.switch_sudo != 'N';
            if (s.ssh_user_mode == 0) {
                lines.push_back(label_row(label, s.ssh_user));
            } else if (escalates) {
                lines.push_back({{A_BOLD, format(" %-25s:", label)},
                                 {A_BOLD, format(" %s", _("SSH User mapping failed."))}});
                lines.push_back({});
                lines.push_back(
                    {{A_BOLD, tabs + _("Switch user and privilege escalation cannot be enabled in this group.")}});
                lines.push_back({{A_BOLD, tabs + _("Please change the group of this server.")}});
                s.password[0] = '\0';
                s.ssh_key[0] = '\0';
            } else if (s.ssh_user[0] != '\0') {
                lines.push_back(label_row(label, s.ssh_user));
            } else {
                lines.push_back({{A_BOLD, format(" %-25s:", label)},
                                 {A_BOLD, format(" %s", _("SSH User mapping failed."))}});
                lines.push_back({});
                lines.push_back({{A_BOLD, tabs + _("Re-setup SSH user for this server from the web-panel.")}});
            }
        }
    }
    if (s.tunnel_host[0])
        lines.push_back(label_row(_("Tunnel host"), s.tunnel_host));
    if (view_password && s.ssh_user_mode != 2)
        lines.push_back(label_row(_("Password"), s.password));
    if (s.ssh_user_mode > 0) {
        lines.push_back(label_row(_("Actual SSH User"), s.actual_ssh_user));
        if (view_password)
            lines.push_back(label_row(_("Actual Password"), s.actual_password));
    }
    if (acl_flags.view_privatekey_passphrase == 'Y' && s.ssh_key[0]) {
        lines.push_back({{A_BOLD, format(" %-25s:", _("SSH Key"))},
                         {A_BOLD, format(" %s", _("Press space to show key"))}});
        lines.push_back(label_row(_("Passphrase"), s.passphrase));
        key_row_shown = true;
    }
    if (s.switch_sudo != 'N') {
        lines.push_back(label_row(_("Privilege Escalation"), s.switch_sudo == 'Y' ? _("Sudo") : _("Enable")));
    } else if (s.switch_user[0]) {
        lines.push_back(label_row(_("Switch User"), s.switch_user));
        if (view_password)
            lines.push_back(label_row(_("Switch Password"), s.switch_password));
    }
    lines.push_back(label_row(_("Group"), s.group_name));
    if (s.host_name[0])
        lines.push_back(label_row(_("On Host"), s.host_name));
    if (view_password && s.cp_url[0])
        lines.push_back(label_row(_("CP URL"), s.cp_url));
    if (s.datacenter[0])
        lines.push_back(label_row(_("Datacenter"), s.datacenter));
    if (s.machine_id[0])
        lines.push_back(label_row(_("Machine ID"), s.machine_id));
    if (s.rack_id[0])
        lines.push_back(label_row(_("Rack ID"), s.rack_id));
    if (s.description[0])
        lines.push_back(label_row(_("Description"), s.description));
    if (s.comments[0]) {
        if (strpbrk(s.comments, "\r\n")) {
            lines.push_back({{A_BOLD, format(" %-25s:", _("Comments"))}});
            for (const auto &piece : split_lines_keep_empty(s.comments))
                if (!piece.empty())
                    lines.push_back({{A_NORMAL, "  " + printable_text(piece)}});
        } else {
            lines.push_back(label_row(_("Comments"), s.comments));
        }
    }
    if (s.other_ips[0])
        lines.push_back(label_row(_("Other IPs"), s.other_ips));
    return lines;
}

namespace {

void show_key_pager(framed_window &fw, const server_record &s)
{
    WINDOW *outer = fw.outer.get();
    window_owner pager(derwin(outer, getmaxy(fw.inner.get()), getmaxx(fw.inner.get()), 0, 1));
    if (!pager)
        return;
    WINDOW *w = pager.get();
    const int prompt_row = getmaxy(w) - 1;
    werase(w);
    wattron(w, A_BOLD);
    mvwaddstr(w, 0, 0, format(" %-25s:", _("SSH Key")).c_str());
    wattroff(w, A_BOLD);
    auto heading = [w](int page) {
        char buf[128];
        snprintf(buf, sizeof buf, " %s(%d) :", _("SSH Key page"), page);
        wattron(w, A_BOLD);
        mvwaddstr(w, 0, 0, printable_text(buf).c_str());
        wattroff(w, A_BOLD);
        return 1;
    };
    paged_writer out(w, 1, prompt_row - 1, 10, heading);
    for (const auto &piece : split_lines_keep_empty(s.ssh_key))
        out.write({{A_NORMAL, "  " + printable_text(piece)}});
    put_bold(w, prompt_row, 10, _("Press any key to continue..."));
    wrefresh(outer);
    wrefresh(w);
    wait_window_key(w);
}

}  // namespace

void show_server_details_window(server_record &server)
{
    int cols = 0, rows = 0;
    // Without the terminal's size there is no place to draw the details.
    if (!get_window_size(STDIN_FILENO, &cols, &rows))
        return;
    const int width = cols > 60 ? cols - 2 : 60;
    const int height = rows > 20 ? rows - 4 : 18;
    framed_window fw = open_framed_window(height, width, 0, 0, 2, 4, 0, 1);
    if (!fw)
        return;
    WINDOW *w = fw.inner.get();
    const int prompt_row = getmaxy(w) - 1;
    auto heading = [w](int) {
        put_bold(w, 1, 11, _("Server details"), A_UNDERLINE);
        return 3;
    };
    heading(1);
    wrefresh(fw.outer.get());

    bool key_row_shown = false;
    std::vector<text_line> lines = server_details_lines(server, key_row_shown);
    paged_writer out(w, 3, prompt_row - 1, 10, heading);
    for (const auto &line : lines)
        out.write(line);
    print_custom_fields(server.id, 'S', w);

    put_bold(w, prompt_row, 10, _("Press any key to continue..."));
    wrefresh(fw.outer.get());
    wrefresh(w);
    int key = wait_window_key(w);
    if (key == ' ' && key_row_shown && acl_flags.view_privatekey_passphrase == 'Y')
        show_key_pager(fw, server);
    close_framed_window(fw);
}
