// The editor of the account's authorized SSH key, driven through the real
// shell: what it shows, which keys it takes, what it writes and with
// whose rights, and that it stays shut on a terminal too small for it.
#include "menu_support.h"
#include "menu_logout.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using menutest::menu_login;

constexpr const char *title = "Authorized SSH public key";

std::string typed_key(size_t length, char fill = 'A')
{
    std::string key = "ssh-ed25519 ";
    key.resize(length, fill);
    return key;
}

class key_editor : public menu_login {
protected:
    void SetUp() override
    {
        menu_login::SetUp();
        add_group(1, "Web", "Web front ends");
        home = g.home(account);
        ssh_dir = home + "/.ssh";
        key_file = ssh_dir + "/authorized_keys";
        passwd *pw = getpwnam(account.c_str());
        ASSERT_NE(pw, nullptr);
        user_gid = pw->pw_gid;
    }

    std::unique_ptr<rig::tmux_screen> open_editor()
    {
        auto s = start_direct(100, 40, "C");
        EXPECT_TRUE(s->wait_for("GROUPS [Normal / ]")) << s->capture();
        s->keys({"#"});
        EXPECT_TRUE(s->wait_for(title)) << s->capture();
        EXPECT_TRUE(s->wait_for("Input new key and press 'Enter':")) << s->capture();
        return s;
    }

    void type_line(rig::tmux_screen &s, const std::string &text)
    {
        s.keys({"-l", text});
        s.keys({"Enter"});
    }

    bool exists(const std::string &path) const
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }

    // "mode uid gid" of a path, not following a link.
    std::string owner_and_mode(const std::string &path) const
    {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            return "missing";
        char buf[64];
        snprintf(buf, sizeof buf, "%o %u %u", st.st_mode & 07777, static_cast<unsigned>(st.st_uid),
                 static_cast<unsigned>(st.st_gid));
        return buf;
    }

    std::string expected(const char *mode) const
    {
        return std::string(mode) + " " + std::to_string(g.uid(account)) + " " + std::to_string(user_gid);
    }

    // As the account itself, so the file is the user's as on a real gateway.
    void as_user(const std::string &command)
    {
        ASSERT_EQ(rig::run("runuser -u " + account + " -- sh -c " + rig::shell_quote(command)), 0) << command;
    }

    void close_with(rig::tmux_screen &s, const std::vector<std::string> &keys)
    {
        s.keys(keys);
        ASSERT_TRUE(menutest::wait_gone(s, title)) << s.capture();
        ASSERT_TRUE(s.wait_for("GROUPS [Normal / ]")) << s.capture();
    }

    std::string home, ssh_dir, key_file;
    gid_t user_gid = 0;
};

TEST_F(key_editor, refuses_short_keys_writes_exactly_the_typed_key_as_the_user_and_cancels_on_esc)
{
    auto s = open_editor();
    EXPECT_TRUE(s->wait_for("No key set.")) << s->capture();

    // one character short: refused, and nothing is created on the way
    type_line(*s, typed_key(99));
    ASSERT_TRUE(s->wait_for("Invalid SSH key. Press any key to continue...")) << s->capture();
    EXPECT_FALSE(exists(ssh_dir));
    close_with(*s, {"x"});

    // exactly 100: written with no line end, the directory made for it
    const std::string key = typed_key(100);
    s->keys({"#"});
    ASSERT_TRUE(s->wait_for("No key set.")) << s->capture();
    type_line(*s, key);
    ASSERT_TRUE(menutest::wait_gone(*s, title)) << s->capture();
    EXPECT_EQ(rig::read_all(key_file), key);
    // the user's own files, not the gateway group's
    EXPECT_EQ(owner_and_mode(key_file), expected("644"));
    EXPECT_EQ(owner_and_mode(ssh_dir), expected("700"));

    // shown next time; ESC leaves it as it is
    s->keys({"#"});
    ASSERT_TRUE(s->wait_for("Current key :")) << s->capture();
    EXPECT_NE(s->capture().find(key.substr(0, 40)), std::string::npos) << s->capture();
    s->keys({"-l", typed_key(150, 'B')});
    close_with(*s, {"Escape"});
    EXPECT_EQ(rig::read_all(key_file), key);

    s->keys({"!"});
    EXPECT_TRUE(menutest::wait_logout(g)) << s->capture();
}

TEST_F(key_editor, an_empty_file_counts_as_no_key_and_several_keys_are_replaced_by_one)
{
    struct file_case {
        const char *what;
        std::string before;
        const char *shown;
    };
    const std::vector<file_case> cases = {
        // the directory exists already: its creation is tried and accepted
        {"empty file", "", "No key set."},
        {"two keys", "ssh-ed25519 FIRST one@a\nssh-ed25519 SECOND two@b\n", "ssh-ed25519 SECOND two@b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        as_user("mkdir -p " + rig::shell_quote(ssh_dir) + " && printf %s " + rig::shell_quote(c.before) + " > " +
                rig::shell_quote(key_file) + " && chmod 600 " + rig::shell_quote(key_file));
        hand_over();
        auto s = open_editor();
        ASSERT_TRUE(s->wait_for(c.shown)) << s->capture();
        const std::string key = typed_key(120, 'C') + " new@key";
        type_line(*s, key);
        ASSERT_TRUE(menutest::wait_gone(*s, title)) << s->capture();
        EXPECT_EQ(rig::read_all(key_file), key);
        EXPECT_EQ(owner_and_mode(key_file), expected("644"));
        s->keys({"!"});
        EXPECT_TRUE(menutest::wait_logout(g)) << s->capture();
    }
}

TEST_F(key_editor, a_link_in_place_of_the_file_reaches_nothing_of_the_gateway)
{
    // A file that only the gateway's group may read, and a link to it.
    const std::string secret = home + "/gateway-only";
    ASSERT_EQ(rig::run("printf 'GATEWAY-ONLY-MARKER' > " + rig::shell_quote(secret) + " && chown root:krsh " +
                       rig::shell_quote(secret) + " && chmod 660 " + rig::shell_quote(secret)),
              0);
    as_user("mkdir -p " + rig::shell_quote(ssh_dir) + " && ln -s " + rig::shell_quote(secret) + " " +
            rig::shell_quote(key_file));

    auto s = open_editor();
    ASSERT_TRUE(s->wait_for("No key set.")) << s->capture();
    EXPECT_EQ(s->capture().find("GATEWAY-ONLY-MARKER"), std::string::npos) << s->capture();
    type_line(*s, typed_key(100));
    ASSERT_TRUE(s->wait_for("Could not update SSH key. Press any key to continue...")) << s->capture();
    close_with(*s, {"x"});
    EXPECT_EQ(rig::read_all(secret), "GATEWAY-ONLY-MARKER");
    char target[512] = "";
    ASSERT_GT(readlink(key_file.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), secret);
    s->keys({"!"});
    EXPECT_TRUE(menutest::wait_logout(g)) << s->capture();
}

TEST_F(key_editor, opens_only_on_a_terminal_of_at_least_61_by_31)
{
    struct size_case {
        int cols, rows;
        bool opens;
    };
    const std::vector<size_case> cases = {{60, 40, false}, {100, 30, false}, {61, 31, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
        hand_over();
        auto s = start_direct(c.cols, c.rows, "C");
        ASSERT_TRUE(s->wait_for("GROUPS [Normal / ]")) << s->capture();
        s->keys({"#"});
        if (c.opens) {
            ASSERT_TRUE(s->wait_for(title)) << s->capture();
            s->keys({"Escape"});
            ASSERT_TRUE(menutest::wait_gone(*s, title)) << s->capture();
        } else {
            // the keys that follow reach the menu, not an editor
            s->keys({"-l", "We"});
            ASSERT_TRUE(s->wait_for("GROUPS [Normal / We]")) << s->capture();
            EXPECT_EQ(s->capture().find(title), std::string::npos) << s->capture();
        }
        EXPECT_FALSE(exists(ssh_dir));
        s->keys({"!"});
        EXPECT_TRUE(menutest::wait_logout(g)) << s->capture();
    }
}

}  // namespace
