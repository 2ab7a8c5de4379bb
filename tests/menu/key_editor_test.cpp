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

// A fresh public key line of ssh-keygen: `type` as for -t, with a comment.
std::string real_key(const std::string &type, const std::string &comment = "user@laptop")
{
    rig::temp_dir dir;
    std::string out;
    std::string file = dir.file("key");
    std::string bits = type == "rsa" ? " -b 3072" : type == "ecdsa" ? " -b 384" : "";
    EXPECT_EQ(rig::run("ssh-keygen -q -N '' -t " + type + bits + " -C " + rig::shell_quote(comment) + " -f " +
                           rig::shell_quote(file),
                       &out, true),
              0)
        << out;
    std::string line = rig::read_all(file + ".pub");
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    return line;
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

TEST_F(key_editor, takes_a_public_key_line_of_any_supported_type_and_nothing_else)
{
    const std::string ed25519 = real_key("ed25519");
    const std::string ecdsa = real_key("ecdsa", "ops key");
    const std::string rsa = real_key("rsa", "");
    // a standard ed25519 line is shorter than 100 characters
    ASSERT_LT(ed25519.size(), 100u);
    // the base 64 text between the type and the comment
    const std::string ed25519_blob = ed25519.substr(12, ed25519.find(' ', 12) - 12);
    struct refused_case {
        const char *what;
        std::string line;
    };
    const std::vector<refused_case> refused = {
        {"long but no key", typed_key(150)},
        {"type only", "ssh-ed25519"},
        {"blob cut short", "ssh-ed25519 " + ed25519_blob.substr(0, 40)},
        {"not base 64", "ssh-ed25519 " + ed25519_blob.substr(0, 20) + "!!!!" + ed25519_blob.substr(24)},
        {"type and blob disagree", "ssh-rsa " + ed25519_blob + " x@y"},
        {"unknown type", "ssh-foo " + ed25519_blob},
        // options in front of the key, but none OpenSSH would take
        {"unknown option", "no-such-option " + ed25519},
        {"option value not quoted", "from=10.0.0.1 " + ed25519},
        {"quote never closed", "command=\"id " + ed25519},
        {"value on an option that takes none", "no-pty=\"x\" " + ed25519},
        {"options before a line that is no key", "restrict " + typed_key(150)},
    };
    auto s = open_editor();
    EXPECT_TRUE(s->wait_for("No key set.")) << s->capture();
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        type_line(*s, c.line);
        ASSERT_TRUE(s->wait_for("Invalid SSH key. Press any key to continue...")) << s->capture();
        close_with(*s, {"x"});
        // nothing is created on the way
        EXPECT_FALSE(exists(ssh_dir));
        s->keys({"#"});
        ASSERT_TRUE(s->wait_for("No key set.")) << s->capture();
    }

    // OpenSSH's options narrow what a key may do: taken in front of any key
    // (short keys with them, so that the window shows the whole exchange)
    const std::vector<std::string> accepted = {
        "from=\"10.0.0.0/8,192.168.1.*\",NO-PTY,command=\"echo a, \\\"b c\\\"\" " + ed25519,
        "restrict,port-forwarding,permitopen=\"localhost:80\",environment=\"A=b c\" " + ed25519,
        rsa,
        ecdsa,
        "cert-authority " + ed25519,
        ed25519,
    };
    for (const auto &key : accepted) {
        SCOPED_TRACE(key.substr(0, 40));
        type_line(*s, key);
        ASSERT_TRUE(s->wait_for("SSH key saved. Press any key to continue...")) << s->capture();
        close_with(*s, {"x"});
        // the line as typed, ended by a line end
        EXPECT_EQ(rig::read_all(key_file), key + "\n");
        // the user's own files, not the gateway group's
        EXPECT_EQ(owner_and_mode(key_file), expected("644"));
        EXPECT_EQ(owner_and_mode(ssh_dir), expected("700"));
        s->keys({"#"});
        ASSERT_TRUE(s->wait_for("Current key :")) << s->capture();
    }
    // nothing left beside it
    std::string listing;
    rig::run("ls -A " + rig::shell_quote(ssh_dir), &listing);
    EXPECT_EQ(listing, "authorized_keys\n");

    // shown next time; ESC leaves it as it is
    EXPECT_NE(s->capture().find(ed25519.substr(0, 40)), std::string::npos) << s->capture();
    s->keys({"-l", rsa});
    close_with(*s, {"Escape"});
    EXPECT_EQ(rig::read_all(key_file), ed25519 + "\n");

    s->keys({"!"});
    EXPECT_TRUE(menutest::wait_logout(g)) << s->capture();
}

TEST_F(key_editor, a_write_that_fails_leaves_the_previous_key_whole)
{
    const std::string old_key = real_key("ed25519", "old@key");
    as_user("mkdir -p " + rig::shell_quote(ssh_dir) + " && printf '%s\\n' " + rig::shell_quote(old_key) + " > " +
            rig::shell_quote(key_file));
    // The shell may write files of 512 bytes at the most; the new key's
    // long comment makes its line longer than that.
    const std::string new_key = real_key("ed25519", std::string(600, 'c'));
    std::string cmd = "cd " + rig::shell_quote(home) + " && exec runuser -u " + account +
                      " -- sh -c 'ulimit -f 1; trap \"\" XFSZ; exec env -i PATH=/usr/bin:/bin HOME=" +
                      rig::shell_quote(home) +
                      " TERM=tmux-256color LANG=C ESCDELAY=25 SSH_CONNECTION=\"127.0.0.1 40022 127.0.0.1 22\" " +
                      rig::shell_quote(g.shell()) + "'";
    auto s = std::make_unique<rig::tmux_screen>(cmd, 100, 40);
    ASSERT_TRUE(s->wait_for("GROUPS [Normal / ]")) << s->capture();
    s->keys({"#"});
    ASSERT_TRUE(s->wait_for("Current key :")) << s->capture();
    type_line(*s, new_key);
    ASSERT_TRUE(s->wait_for("Could not update SSH key. Press any key to continue...")) << s->capture();
    close_with(*s, {"x"});
    EXPECT_EQ(rig::read_all(key_file), old_key + "\n");
    std::string listing;
    rig::run("ls -A " + rig::shell_quote(ssh_dir), &listing);
    EXPECT_EQ(listing, "authorized_keys\n");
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
        const std::string key = real_key("ed25519", "new@key");
        type_line(*s, key);
        ASSERT_TRUE(s->wait_for("SSH key saved.")) << s->capture();
        close_with(*s, {"x"});
        EXPECT_EQ(rig::read_all(key_file), key + "\n");
        EXPECT_EQ(owner_and_mode(key_file), expected("644"));
        s->keys({"!"});
        EXPECT_TRUE(menutest::wait_logout(g)) << s->capture();
    }
}

// A link in place of the file is read with the account's own rights, so it
// shows what the user could read anyway and nothing of the gateway; saving
// puts a file in the link's place, and the editor says so beforehand.
TEST_F(key_editor, a_link_in_place_of_the_file_shows_what_the_user_may_read_and_is_replaced)
{
    const std::string own_key = real_key("ed25519", "kept@elsewhere");
    struct link_case {
        const char *what;
        std::string target;
        std::string make_target;  // shell commands, as root
        std::string before;       // what the target holds
        const char *shown;
    };
    const std::vector<link_case> cases = {
        {"a file only the gateway's group may read", home + "/gateway-only",
         "printf 'GATEWAY-ONLY-MARKER' > {t} && chown root:krsh {t} && chmod 660 {t}", "GATEWAY-ONLY-MARKER",
         "No key set."},
        {"the user's own key file elsewhere", home + "/keys/main.pub",
         "mkdir -p " + rig::shell_quote(home + "/keys") + " && printf '%s\\n' " + rig::shell_quote(own_key) +
             " > {t} && chown -R " + account + ": " + rig::shell_quote(home + "/keys"),
         own_key + "\n", "Current key :"},
        // a read through the link must never wait for a writer
        {"a fifo", home + "/key-fifo", "mkfifo {t} && chown " + account + ": {t}", "", "No key set."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        rig::run("rm -rf " + rig::shell_quote(ssh_dir));
        ASSERT_EQ(rig::run(rig::replace_all(c.make_target, "{t}", rig::shell_quote(c.target))), 0);
        as_user("mkdir -p " + rig::shell_quote(ssh_dir) + " && ln -s " + rig::shell_quote(c.target) + " " +
                rig::shell_quote(key_file));
        hand_over();
        auto s = open_editor();
        ASSERT_TRUE(s->wait_for(c.shown)) << s->capture();
        ASSERT_TRUE(s->wait_for("symbolic link")) << s->capture();
        EXPECT_EQ(s->capture().find("GATEWAY-ONLY-MARKER"), std::string::npos) << s->capture();
        if (c.before == own_key + "\n") {
            EXPECT_NE(s->capture().find(own_key.substr(0, 40)), std::string::npos) << s->capture();
        }

        const std::string key = real_key("ed25519", "new@key");
        type_line(*s, key);
        ASSERT_TRUE(s->wait_for("SSH key saved. Press any key to continue...")) << s->capture();
        close_with(*s, {"x"});
        // the new file takes the link's place; what it pointed to is untouched
        if (!c.before.empty()) {
            EXPECT_EQ(rig::read_all(c.target), c.before);
        }
        EXPECT_EQ(owner_and_mode(key_file), expected("644"));
        EXPECT_EQ(rig::read_all(key_file), key + "\n");
        s->keys({"!"});
        EXPECT_TRUE(menutest::wait_logout(g)) << s->capture();
        rig::run("rm -rf " + rig::shell_quote(c.target) + " " + rig::shell_quote(home + "/keys"));
    }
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
