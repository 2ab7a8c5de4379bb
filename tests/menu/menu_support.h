// What the menu's end-to-end tests share: the gateway with a signed-in
// test account (handed over by the web panel's terminal, so no second
// factor is asked), groups, lists and servers that point at the target
// daemons, and the shell running on a tmux screen.
#pragma once

#include "gateway.h"
#include "rig.h"
#include "targets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace menutest {

// The target daemons of this rig, started on first use.
inline bool ensure_targets()
{
    if (!rig::targets_available()) {
        rig::file_lock lock(rig::dir() + "/targets.lock");
        if (!lock.ok())
            return false;
        std::string out;
        if (!rig::targets_available() &&
            rig::run(rig::shell_quote(std::string(KRSH_SOURCE_DIR) + "/scripts/rig/targets") + " start " +
                         rig::shell_quote(rig::dir()),
                     &out, true) != 0) {
            ADD_FAILURE() << "scripts/rig/targets start failed:\n" << out;
            return false;
        }
    }
    // The gateway's key, readable by the shell's group as on a gateway.
    rig::run("getent group krsh >/dev/null && chgrp krsh " + rig::shell_quote(rig::dir() + "/etc/id_key") +
             " && chmod 640 " + rig::shell_quote(rig::dir() + "/etc/id_key"));
    return rig::targets_available();
}

class menu_login : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ensure_targets());
        ASSERT_TRUE(g.ok());
        account = g.account(3);
        user_id = g.add_user(account, "`email`='three@example.test'");
        g.grant({"krsh"});
        hand_over();
    }

    // The web panel's terminal vouches for the next login.
    void hand_over()
    {
        std::string token = std::to_string(user_id) + "#" + std::to_string(time(nullptr));
        g.sql("UPDATE kr_users SET ews='" + g.encrypt(token) + "' WHERE id=" + std::to_string(user_id));
    }

    void user_columns(const std::string &columns)
    {
        g.sql("UPDATE kr_users SET " + columns + " WHERE id=" + std::to_string(user_id));
    }

    void preference(const std::string &name, const std::string &value)
    {
        g.sql("INSERT INTO kr_preferences (user_id, name, value) VALUES (" + std::to_string(user_id) + ", '" + name +
              "', '" + value + "')");
    }

    // A server group the user's group may reach.
    void add_group(int id, const std::string &name, const std::string &description)
    {
        g.sql("INSERT INTO kr_servergroups (id, name, description) VALUES (" + std::to_string(id) + ", '" + name +
              "', " + (description.empty() ? "NULL" : "'" + description + "'") + ");" +
              "INSERT INTO kr_usergroup_servergroup_acls (usergroup_id, servergroup_id) VALUES (2, " +
              std::to_string(id) + ")");
    }

    // A server on the target daemon that takes the gateway's key, logged
    // in to as the targets' plain account; `columns` adds or overrides
    // ("`machineid`='M-1'").
    void add_server(int id, const std::string &name, int group, const std::string &columns = "",
                    const std::string &address = "127.0.0.1")
    {
        std::string sql = "INSERT INTO kr_servers SET `id`=" + std::to_string(id) + ", `name`='" + name +
                          "', `servergroup_id`=" + std::to_string(group) + ", `ssh_port`=" +
                          std::to_string(rig::target_int("TARGET_ALL_PORT")) + ", `ssh_user`='" +
                          rig::target("TARGET_USER") + "', `use_dns`='N'" + (columns.empty() ? "" : ", " + columns) +
                          ";INSERT INTO kr_ips (server_id, ip, main) VALUES (" + std::to_string(id) + ", '" +
                          address + "', 1)";
        g.sql(sql);
    }

    void add_list(int id, const std::string &name, const std::string &description, const std::vector<int> &servers)
    {
        std::string sql = "INSERT INTO kr_mexeclists (id, user_id, name, description, public) VALUES (" +
                          std::to_string(id) + ", 0, '" + name + "', '" + description + "', 'Y');";
        for (int s : servers)
            sql += "INSERT INTO kr_mexeclist_servers (mexeclist_id, server_id) VALUES (" + std::to_string(id) + ", " +
                   std::to_string(s) + ");";
        g.sql(sql);
    }

    // The shell started the way sshd starts it for an interactive login,
    // straight on the tmux screen. (The shell keeps only the variables sshd
    // sets, so a lone Escape takes ncurses' own delay, as through sshd.)
    // With `setup`, the shell has a mount namespace of its own in which
    // `setup` (shell commands, as root) runs first: bind mounts over the
    // installation that this login alone sees.
    std::unique_ptr<rig::tmux_screen> start_direct(int cols = 100, int rows = 30, const std::string &lang = "C.UTF-8",
                                                   const std::string &setup = "")
    {
        std::string login = "runuser -u " + account + " -- env -i PATH=/usr/bin:/bin HOME=" +
                            rig::shell_quote(g.home(account)) + " TERM=tmux-256color LANG=" + lang +
                            " SSH_CONNECTION='127.0.0.1 40022 127.0.0.1 22' " + rig::shell_quote(g.shell());
        if (!setup.empty())
            login = "unshare -m sh -c " + rig::shell_quote(setup + " && exec " + login);
        std::string cmd = "cd " + rig::shell_quote(g.home(account)) + " && exec " + login;
        return std::make_unique<rig::tmux_screen>(cmd, cols, rows);
    }

    // The login through the gateway's sshd, as a user makes it.
    std::unique_ptr<rig::tmux_screen> start_ssh(int cols = 100, int rows = 30)
    {
        std::string cmd = "ssh " + g.client_options() + " -tt -p " + std::to_string(g.port()) + " " + account +
                          "@127.0.0.1";
        return std::make_unique<rig::tmux_screen>(cmd, cols, rows);
    }

    // Into the server menu of the group named Web (which the test adds).
    void to_servers(rig::tmux_screen &s)
    {
        ASSERT_TRUE(s.wait_for("GROUPS [Normal / ]")) << s.capture();
        s.keys({"-l", "We"});
        s.keys({"Enter"});
        ASSERT_TRUE(s.wait_for("SERVERS [Web] (group) [Normal / ]")) << s.capture();
    }

    std::string id() const { return std::to_string(user_id); }

    rig::gateway g;
    std::string account;
    int user_id = 0;
};

// Polls the screen until `text` is no longer on it; a bound on a hang,
// not a speed requirement.
inline bool wait_gone(const rig::tmux_screen &s, const std::string &text, int limit_seconds = 60)
{
    for (int i = 0; i < limit_seconds * 20; ++i) {
        if (s.capture().find(text) == std::string::npos)
            return true;
        usleep(50000);
    }
    return false;
}

// Lines of a screen capture, trailing blanks removed.
inline std::vector<std::string> screen_lines(const std::string &capture)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= capture.size()) {
        size_t end = capture.find('\n', start);
        if (end == std::string::npos)
            end = capture.size();
        std::string line = capture.substr(start, end - start);
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// The menu's items: the lines above the status lines that are not blank.
inline std::vector<std::string> menu_items(const std::string &capture)
{
    std::vector<std::string> items;
    for (const auto &l : screen_lines(capture)) {
        if (l.rfind("GROUPS [", 0) == 0 || l.rfind("SERVERS [", 0) == 0 || l.rfind("MEXEC [", 0) == 0)
            break;
        if (!l.empty())
            items.push_back(l);
    }
    return items;
}

}  // namespace menutest

namespace menutest {

// A stored secret longer than one RSA block, as the web panel writes it:
// the text encrypted in pieces, the blocks joined, then base 64.
inline std::string encrypt_long(const rig::gateway &g, const std::string &plain)
{
    (void)g;
    rig::temp_dir dir;
    std::string blocks = dir.file("blocks");
    rig::run(": > " + rig::shell_quote(blocks));
    for (size_t at = 0, n = 0; at < plain.size(); at += 190, ++n) {
        std::string piece = dir.write("piece" + std::to_string(n), plain.substr(at, 190));
        rig::run("openssl pkeyutl -encrypt -pubin -inkey " + rig::shell_quote(rig::get("FIELD_PUBKEY")) +
                 " -pkeyopt rsa_padding_mode:oaep -in " + rig::shell_quote(piece) + " >> " + rig::shell_quote(blocks));
    }
    std::string out;
    rig::run("base64 -w0 " + rig::shell_quote(blocks), &out);
    return out;
}

}  // namespace menutest
