#include "session/server_details.h"

#include "common/i18n.h"
#include "common/term.h"
#include "common/text.h"
#include "config/secrets.h"
#include "db/db.h"
#include "db/loader_support.h"
#include "db/preferences.h"
#include "db/settings.h"
#include "db/ssh_users.h"
#include "db/user.h"
#include "login/login_state.h"
#include "common/screen_text.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t CUSTOM_VALUE_WIDTH = 1024;
constexpr size_t CUSTOM_STORED_WIDTH = 4096;

// A stored text into `format` (one %s): shown, never obeyed by the
// terminal. The shown copy may hold a secret.
void print_shown(const char *format, std::string_view text)
{
    std::string shown = printable_text(text);
    printf(format, shown.c_str());
    OPENSSL_cleanse(shown.data(), shown.size());
}

void label_line(const char *label, const char *value)
{
    printf("\033[0;1m %-25s:\033[0m", printable_text(label).c_str());
    print_shown(" %s\r\n", value);
}

void label_line(const char *label, int value)
{
    printf("\033[0;1m %-25s:\033[0m %d\r\n", label, value);
}

// The pieces of a text between CR and LF characters, or none (after the
// system error under `what`) when there is no memory for them.
bool split_pieces(const char *text, const char *what, std::vector<std::string> &pieces)
{
    try {
        pieces = split_lines_keep_empty(text);
        return true;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        perror(what);
        return false;
    }
}

void print_ssh_user_line(server_record &s)
{
    if (map_ssh_user(s, gateway_login_name()) == -1) {
        printf("\033[0;1m%s\033[0m\r\n\n", _("SSH user mapping failed"));
        return;
    }
    const char *label = s.ssh_user_mode == 1   ? _("Sub SSH User")
                        : s.ssh_user_mode == 2 ? _("Pass SSH User")
                                               : _("SSH User");
    if (s.ssh_user_mode == 0) {
        label_line(label, s.ssh_user);
        return;
    }
    if (s.switch_user[0] == '\0' && s.switch_sudo == 'N') {
        if (s.ssh_user[0] != '\0') {
            label_line(label, s.ssh_user);
            return;
        }
        printf("\033[0;1m %-25s:", label);
        printf("%s\n\t\t%s\033[0m\r\n", _("SSH User mapping failed."),
               _("Re-setup SSH user for this server from the web-panel."));
        return;
    }
    printf("\033[0;1m %-25s:", label);
    printf("%s\n\t\t%s\n\t\t%s\033[0m\r\n", _("SSH User mapping failed."),
           _("Switch user and privilege escalation cannot be enabled in this group."),
           _("Please change the group of this server."));
    // a mapped user may not escalate: nothing of the server's own login
    // may be shown or used
    OPENSSL_cleanse(s.password, sizeof s.password);
    OPENSSL_cleanse(s.ssh_key, sizeof s.ssh_key);
}

// Custom-field rows are drawn from the cursor's line on; a full window
// pages like the rest of the details.
void draw_custom_field(WINDOW *win, const char *name, const char *value)
{
    if (!win)
        return;
    int y = getcury(win);
    if (getcurx(win) != 0)
        ++y;
    const int last = getmaxy(win) - 2;
    if (y > last) {
        wattron(win, A_BOLD);
        mvwaddstr(win, last + 1, 10, _("Press any key for next page..."));
        wattroff(win, A_BOLD);
        wrefresh(win);
        wait_window_key(win);
        werase(win);
        y = 0;
    }
    wmove(win, y, 0);
    char label[160];
    snprintf(label, sizeof label, " %-25s:", name);
    wattron(win, A_BOLD);
    waddstr(win, printable_text(label).c_str());
    wattroff(win, A_BOLD);
    waddstr(win, (" " + printable_text(value)).c_str());
    // the next row starts below, as after a line end
    wmove(win, getcury(win) + (getcurx(win) != 0 ? 1 : 0), 0);
}

}  // namespace

void print_server_details(server_record &s)
{
    if ((site_settings.hide_server_details == 'Y' && current_user.usergroup_id != 1) || acl_flags.view != 'Y')
        return;
    if (load_server_details(s, 'Y', site_settings) != 0) {
        printf("\r\n\n\033[0;31m%s: %s\033[0m\r\n\n", _("ERROR"), _("Could not load server details"));
        return;
    }
    const bool view_password = acl_flags.view_password == 'Y';

    printf("\r\n\n\033[0;1m%s:-\033[0m\r\n\n\033[0;1m", _("Server details"));
    label_line(_("Name"), s.name);
    if (acl_flags.view_ip == 'Y')
        label_line(_("IP"), s.ip_address);
    if (s.enable_ssh == 'Y') {
        label_line(_("SSH port"), s.ssh_port);
        print_ssh_user_line(s);
    }
    if (s.tunnel_host[0])
        label_line(_("Tunnel host"), s.tunnel_host);
    if (view_password && s.ssh_user_mode != 2)
        label_line(_("Password"), s.password);
    if (s.ssh_user_mode == 1 || s.ssh_user_mode == 2) {
        label_line(_("Actual SSH User"), s.actual_ssh_user);
        if (view_password)
            label_line(_("Actual Password"), s.actual_password);
    }
    if (acl_flags.view_privatekey_passphrase == 'Y' && s.ssh_key[0]) {
        printf("\033[0;1m %-25s:\033[0m", _("SSH Key"));
        std::vector<std::string> pieces;
        if (split_pieces(s.ssh_key, "SSH Key copy", pieces))
            for (const std::string &piece : pieces)
                print_shown("  %s\r\n", piece);
        for (std::string &piece : pieces)
            OPENSSL_cleanse(piece.data(), piece.size());
        label_line(_("Passphrase"), s.passphrase);
    }
    label_line(_("Group"), s.group_name);
    if (s.switch_sudo != 'N') {
        label_line(_("Privilege Escalation"), s.switch_sudo == 'Y' ? _("Sudo") : _("Enable"));
    } else if (s.switch_user[0]) {
        label_line(_("Switch user"), s.switch_user);
        if (view_password)
            label_line(_("Switch Password"), s.switch_password);
    }
    if (s.host_name[0])
        label_line(_("On Host"), s.host_name);
    if (view_password && s.cp_url[0])
        label_line(_("CP URL"), s.cp_url);
    if (s.datacenter[0])
        label_line(_("Datacenter"), s.datacenter);
    if (s.machine_id[0])
        label_line(_("Machine ID"), s.machine_id);
    if (s.rack_id[0])
        label_line(_("Rack ID"), s.rack_id);
    if (s.description[0])
        label_line(_("Description"), s.description);
    if (s.comments[0]) {
        if (!strpbrk(s.comments, "\r\n")) {
            label_line(_("Comments"), s.comments);
        } else {
            printf("\033[0;1m %-25s:\033[0m\r\n", _("Comments"));
            std::vector<std::string> pieces;
            if (split_pieces(s.comments, "Comments copy", pieces))
                for (const std::string &piece : pieces)
                    if (!piece.empty())
                        print_shown("  %s\r\n", piece);
        }
    }
    if (s.other_ips[0])
        label_line(_("Other IPs"), s.other_ips);
    print_custom_fields(s.id, 'P', nullptr);
    printf("\r\n");
    fflush(stdout);
}

void print_custom_fields(int server_id, char mode, WINDOW *win)
{
    if (user_preferences.show_custom_fields_krsh != 'Y')
        return;
    db_conn conn;
    db_connect(conn, false);
    db_result res = loader::select_or_exit(
        conn, db_stmt(conn,
                      "SELECT  `%Pserver_fields`.`name`, `%Pserver_field_values`.`value`, "
                      "`%Pserver_fields`.`encrypted`, `%Pserver_fields`.`type` FROM `%Pserver_field_values` "
                      "JOIN `%Pserver_fields` ON `%Pserver_fields`.`id` = `%Pserver_field_values`.`server_field_id` "
                      "WHERE `%Pserver_field_values`.`server_id` = %d",
                      {server_id}));
    while (db_row row = res.fetch()) {
        const char *stored = row.str(1);
        if (stored[0] == '\0')
            continue;
        // NULL flags read as a plain text field
        const bool encrypted = row.flag(2) == '1';
        if (encrypted && acl_flags.view_encrypted_fields != 'Y')
            continue;

        char value[CUSTOM_VALUE_WIDTH] = "";
        if (encrypted) {
            std::vector<char> copy(CUSTOM_STORED_WIDTH, '\0');
            safe_strncpy(copy.data(), stored, copy.size());
            if (rsa_decrypt_field(copy.data(), value, sizeof value) < 0) {
                OPENSSL_cleanse(value, sizeof value);
                set_field(value, _("{ERROR}"));
                fputs("ERROR 7010\n", stderr);
            }
        } else {
            set_field(value, stored);
        }
        const char *shown = value;
        if (strncmp(row.str(3), "checkbox", 8) == 0)
            shown = strcmp(value, "1") == 0 ? _("Yes") : _("No");

        if (mode == 'S')
            draw_custom_field(win, row.str(0), shown);
        else
            label_line(row.str(0), shown);
        OPENSSL_cleanse(value, sizeof value);
    }
}
