// The windows the menu opens over itself (help, about, server details with
// its key pager, message boxes), on a large and on an 80x24 terminal.
#include "menu_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using menutest::menu_login;
using menutest::screen_lines;

// Each line is matched on its own, after screen_lines has stripped trailing blanks, so an expected
// row must fit inside one screen line and never spans a line break.
bool has_line(const std::string &capture, const std::string &text)
{
    for (const auto &l : screen_lines(capture))
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// The text inside a framed window whose inner area starts at screen column
// `left` and is `width` columns wide (the shell draws ASCII borders in the
// C locale): the rows joined, so that a wrapped text reads as one line.
std::string window_text(const std::string &capture, size_t left, size_t width)
{
    std::string text;
    for (auto line : screen_lines(capture)) {
        // Rows that end before the window's inner area (such as blank rows) add nothing, so a text
        // wrapped over consecutive rows joins up.
        if (line.size() <= left)
            continue;
        line = line.substr(left, width);
        // Pads each row to exactly `width` columns, which restores the trailing blanks that
        // screen_lines stripped. For example, with left 3 and width 56, a 40-column row gives 37
        // characters plus 19 spaces, so word spacing across a wrap is kept.
        line.resize(width, ' ');
        text += line;
    }
    return text;
}

// Each test starts with the view right, a group named Web (the name that to_servers types and
// waits for) and one server, web-1, in it.
class menu_windows : public menu_login {
protected:
    void SetUp() override
    {
        // The base SetUp runs first; it checks the targets and the gateway, creates the account
        // and hands the first login over.
        menu_login::SetUp();
        g.grant({"view"});
        add_group(1, "Web", "Web front ends");
        add_server(1, "web-1", 1, "`description`='First web'");
    }
};

TEST_F(menu_windows, help_and_about_show_all_their_text_on_a_large_and_a_small_terminal)
{
    // help_pages is how many pages the help window takes at that size: one at 120x40, two at
    // 80x24.
    struct size_case {
        int cols, rows;
        int help_pages;
    };
    for (const auto &c : std::vector<size_case>{{120, 40, 1}, {80, 24, 2}}) {
        SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
        // Each login in the loop needs its own hand-over from the web panel's terminal.
        hand_over();
        // The C locale makes the shell draw ASCII borders.
        auto s = start_direct(c.cols, c.rows, "C");
        to_servers(*s);
        s->keys({"+"});
        ASSERT_TRUE(s->wait_for("Help")) << s->capture();
        std::string seen;
        // This runs help_pages - 1 times: it is skipped at 120x40 and covers the first page at
        // 80x24. The captures are added up, so a row may be on any page.
        for (int page = 1; page < c.help_pages; ++page) {
            ASSERT_TRUE(s->wait_for("Press any key for next page...")) << s->capture();
            seen += s->capture();
            s->keys({"x"});
        }
        ASSERT_TRUE(s->wait_for("Press any key to continue...")) << s->capture();
        seen += s->capture();
        for (const char *row : {" Up arrow        Move selection up", " Tab             Show details of the current server",
                                " F1  or +        Context help", " F11 or ]        Enter domain name to locate",
                                " F12 or \\        Go to previous menu"})
            EXPECT_TRUE(has_line(seen, row)) << row << "\n" << seen;
        // Waits until the help is gone before the next key is sent, because keys typed ahead are
        // discarded when a window closes.
        s->keys({"x"});
        EXPECT_TRUE(menutest::wait_gone(*s, "Move selection up")) << s->capture();

        s->keys({"|"});
        ASSERT_TRUE(s->wait_for("Korvessa version 7.29.11")) << s->capture();
        EXPECT_TRUE(has_line(s->capture(), "About")) << s->capture();
        EXPECT_TRUE(has_line(s->capture(), "Press any key to continue...")) << s->capture();
        s->keys({"x"});
        ASSERT_TRUE(menutest::wait_gone(*s, "Korvessa version")) << s->capture();
        s->keys({"!"});
        EXPECT_EQ(s->wait_exit(), 0) << s->capture();
    }
}

TEST_F(menu_windows, server_details_and_the_key_pager_on_a_large_and_a_small_terminal)
{
    // Without these rights the IP, password and passphrase rows would not show their values.
    g.grant({"view_ip", "view_password", "view_privatekey_passphrase"});
    std::string key;
    // The numbers are zero-padded so that "key-line-1" cannot match inside "key-line-10" in
    // has_line's substring search.
    for (int i = 1; i <= 40; ++i)
        key += "key-line-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\n";
    key.pop_back();
    // The key is longer than one RSA block, so it goes through encrypt_long. The SQL escape in the
    // comments stores a line break, which shows as the two rows "first note" and "second note".
    g.sql("UPDATE kr_servers SET `ssh_key`='" + menutest::encrypt_long(g, key) + "', `passphrase`='" +
          g.encrypt("Key-pass1") + "', `password`='" + g.encrypt("Server-pw1") +
          "', `machineid`='M-101', `rackid`='R7', `comments`='first note\\nsecond note' WHERE id=1");
    // A second IP that is not the main one, expected under "Other IPs".
    g.sql("INSERT INTO kr_ips (server_id, ip, main) VALUES (1, '10.9.8.7', 0)");

    struct size_case {
        int cols, rows;
        int detail_pages;
        // Forty key lines give two pages at 32 lines a page and three at 16 lines a page (16, 16
        // and 8).
        int key_pages;
    };
    // 120x40: 32 key lines a page; 80x24: a window of 78x20, 16 key lines a page
    for (const auto &c : std::vector<size_case>{{120, 40, 1, 2}, {80, 24, 2, 3}}) {
        SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
        hand_over();
        auto s = start_direct(c.cols, c.rows, "C");
        to_servers(*s);
        s->keys({"Tab"});
        ASSERT_TRUE(s->wait_for("Server details")) << s->capture();
        std::string seen;
        for (int page = 1; page < c.detail_pages; ++page) {
            ASSERT_TRUE(s->wait_for("Press any key for next page...")) << s->capture();
            seen += s->capture();
            s->keys({"x"});
        }
        ASSERT_TRUE(s->wait_for("Press any key to continue...")) << s->capture();
        seen += s->capture();
        // The SSH port row is checked only up to its colon because the port comes from the rig.
        // The password and passphrase appear in clear because of the rights granted above, while
        // the key shows only a prompt.
        for (const char *row :
             {" Name                     : web-1", " IP                       : 127.0.0.1", " SSH port                 : ",
              " SSH User                 : krt_user", " Password                 : Server-pw1",
              " SSH Key                  : Press space to show key", " Passphrase               : Key-pass1",
              " Group                    : Web", " Machine ID               : M-101", " Rack ID                  : R7",
              " Description              : First web", " Comments                 :", "  first note", "  second note",
              " Other IPs                : 10.9.8.7"})
            EXPECT_TRUE(has_line(seen, row)) << row << "\n" << seen;
        // the outer window is the terminal less two columns and four rows
        auto lines = screen_lines(s->capture());
        EXPECT_EQ(lines[0].size(), static_cast<size_t>(c.cols - 2)) << s->capture();
        // The window is rows - 4 rows tall and starts on row 0, so row rows - 5 (19 on a 24-row
        // terminal) is its last row, and column 0 is its lower-left corner.
        EXPECT_EQ(lines[c.rows - 5].substr(0, 1), "m") << s->capture();

        s->keys({"Space"});
        // The first key page has no number in its title; later pages read " SSH Key page(N) :",
        // starting at N = 2.
        ASSERT_TRUE(s->wait_for(" SSH Key                  :")) << s->capture();
        seen = s->capture();
        for (int page = 2; page <= c.key_pages; ++page) {
            ASSERT_TRUE(s->wait_for("Press any key for next page...")) << s->capture();
            s->keys({"x"});
            ASSERT_TRUE(s->wait_for(" SSH Key page(" + std::to_string(page) + ") :")) << s->capture();
            seen += s->capture();
        }
        ASSERT_TRUE(s->wait_for("Press any key to continue...")) << s->capture();
        seen += s->capture();
        // Every one of the 40 lines must appear on some page.
        for (int i = 1; i <= 40; ++i) {
            std::string line = "  key-line-" + std::string(i < 10 ? "0" : "") + std::to_string(i);
            EXPECT_TRUE(has_line(seen, line)) << line;
        }
        s->keys({"x"});
        EXPECT_TRUE(menutest::wait_gone(*s, "key-line")) << s->capture();

        // any key but space closes the details without the pager
        s->keys({"Tab"});
        // The details are opened again and paged through, but this time they are closed with a key
        // other than space.
        for (int page = 1; page < c.detail_pages; ++page) {
            ASSERT_TRUE(s->wait_for("Press any key for next page...")) << s->capture();
            s->keys({"x"});
        }
        ASSERT_TRUE(s->wait_for("Press any key to continue...")) << s->capture();
        s->keys({"x"});
        EXPECT_TRUE(menutest::wait_gone(*s, "Server details")) << s->capture();
        // The closed details left no key pager behind on the menu.
        EXPECT_FALSE(has_line(s->capture(), "SSH Key")) << s->capture();
        s->keys({"!"});
        EXPECT_EQ(s->wait_exit(), 0) << s->capture();
    }
}

TEST_F(menu_windows, details_show_a_refused_ssh_user_mapping_instead_of_the_credentials)
{
    g.grant({"view_password", "view_privatekey_passphrase"});
    g.sql("INSERT INTO kr_ssh_users (id, username, unmanaged, password, ssh_private_key) VALUES (7, 'krt_user', 'Y', '" +
          g.encrypt("Mapped-pw1") + "', '" + g.encrypt("MAPPED KEY") + "')");
    // Ties the user to the unmanaged SSH user 7. Together with switch_user on the server, this
    // makes the mapping refused.
    user_columns("`ssh_user_id`=7");
    g.sql("UPDATE kr_servers SET `switch_user`='root' WHERE id=1");
    auto s = start_direct(120, 40, "C");
    to_servers(*s);
    s->keys({"Tab"});
    ASSERT_TRUE(s->wait_for("Press any key to continue...")) << s->capture();
    std::string c = s->capture();
    EXPECT_TRUE(has_line(c, " Sub SSH User             : SSH User mapping failed.")) << c;
    EXPECT_TRUE(has_line(c, "Switch user and privilege escalation cannot be enabled in this group.")) << c;
    EXPECT_TRUE(has_line(c, "Please change the group of this server.")) << c;
    EXPECT_TRUE(has_line(c, " Actual SSH User          : krt_user")) << c;
    // The mapped password and key stay hidden even though the rights to view them are granted.
    EXPECT_FALSE(has_line(c, "Mapped-pw1")) << c;
    EXPECT_FALSE(has_line(c, "SSH Key")) << c;
    // keys typed ahead are discarded when a window closes: one at a time
    s->keys({"x"});
    ASSERT_TRUE(menutest::wait_gone(*s, "Server details")) << s->capture();
    s->keys({"!"});
    EXPECT_EQ(s->wait_exit(), 0) << s->capture();
}

TEST_F(menu_windows, message_boxes_show_their_whole_text_on_80x24)
{
    // The user points at SSH user 8, which does not exist yet, so the first case fails to map at
    // all.
    g.sql("INSERT INTO kr_ssh_users (id, username, unmanaged) VALUES (7, 'krt_user', 'Y')");
    user_columns("`ssh_user_id`=8");  // no such SSH user yet
    // web-2 has a switch user, while web-3 and web-4 are plain; these servers are what the
    // selection steps through.
    add_server(2, "web-2", 1, "`switch_user`='root'");
    add_server(3, "web-3", 1);
    add_server(4, "web-4", 1);

    auto s = start_direct(80, 24, "C");
    to_servers(*s);
    struct box_case {
        const char *what;
        std::function<void()> before;
        std::vector<std::string> keys;
        std::string text;
    };
    // The cases run in order on one screen. Each before() changes the database for the next
    // refusal, and each Down moves the kept selection to the next server: web-2, then web-3, then
    // web-4 (deleted after the list was shown).
    const std::vector<box_case> cases = {
        {"mapping fails", [] {}, {"Enter"}, "SSH user mapping failed"},
        {"mapped user with a switch user", [this] { g.sql("UPDATE kr_ssh_users SET id=8 WHERE id=7"); },
         {"Down", "Enter"},
         "SSH User mapping failed. Switch user and privilege escalation cannot be enabled in this group. Please "
         "change the group of this server"},
        {"mapped user without a name", [this] { g.sql("UPDATE kr_ssh_users SET username='' WHERE id=8"); },
         {"Down", "Enter"}, "SSH User mapping failed. Re-setup SSH user for this server from the web-panel"},
        {"server gone", [this] { g.sql("DELETE FROM kr_servers WHERE id=4"); }, {"Down", "Enter"},
         "Server not found. Try refreshing the list."},
        {"tunnel without the right", [] {}, {"["}, "ACL Prevents user from creating SSH Tunnel"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        s->keys(c.keys);
        ASSERT_TRUE(s->wait_for("Message")) << s->capture();
        ASSERT_TRUE(s->wait_for("Press any key to continue...")) << s->capture();
        // inner window: screen column 3, 56 columns; the text begins one in
        EXPECT_NE(window_text(s->capture(), 3, 56).find(" " + c.text), std::string::npos) << s->capture();
        s->keys({"x"});
        // The window must be gone before the next case's keys are sent.
        ASSERT_TRUE(menutest::wait_gone(*s, "Message")) << s->capture();
    }
    s->keys({"!"});
    EXPECT_EQ(s->wait_exit(), 0) << s->capture();
}

}  // namespace
