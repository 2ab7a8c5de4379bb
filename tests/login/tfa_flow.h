// The second-factor step of whole logins, run by tests/login/tfa_driver
// under tmux against a private database: the test answers the prompts on
// the screen and reads the rows, the error log and the mail afterwards.
#pragma once

#include "gateway.h"
#include "rig.h"
#include "testdb.h"
#include "tfa_support.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

namespace tfa {

// One prompt of a login: wait until the screen shows `wait`, then type
// `answer` and Enter (no keys at all when `enter` is false).
struct step {
    std::string wait;
    std::string answer;
    bool enter = true;
    // when set, the answer is made from the screen as it stands
    std::function<std::string(const std::string &screen)> answer_from = nullptr;
};

// The driver in a private tmux server whose pane output is also kept
// whole, so that a message the login replaces at once can still be read.
class tmux_run {
public:
    tmux_run(const std::string &command, const std::string &output_file)
    {
        static int counter = 0;
        socket_ = "tfa-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        tmux_ = "tmux -L " + rig::shell_quote(socket_) + " -f /dev/null";
        std::string out;
        int rc = rig::run(tmux_ + " new-session -d -s t -x 100 -y 30 'sleep 600' && " + tmux_ +
                              " set-option -t t remain-on-exit on && " + tmux_ + " pipe-pane -t t " +
                              rig::shell_quote("cat >>" + rig::shell_quote(output_file)) + " && " + tmux_ +
                              " respawn-pane -k -t t " + rig::shell_quote(command),
                          &out, true);
        EXPECT_EQ(rc, 0) << out;
    }
    ~tmux_run() { rig::run(tmux_ + " kill-server >/dev/null 2>&1"); }
    tmux_run(const tmux_run &) = delete;
    tmux_run &operator=(const tmux_run &) = delete;

    std::string capture() const
    {
        std::string out;
        rig::run_program({"tmux", "-L", socket_, "capture-pane", "-p", "-t", "t"}, &out);
        return out;
    }
    // Polls the screen; the limit bounds a hang, it is no speed requirement.
    bool wait_for(const std::string &text, int limit_seconds) const
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (capture().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    bool dead() const
    {
        std::string out;
        rig::run(tmux_ + " display -p -t t '#{pane_dead}'", &out);
        return out.rfind("1", 0) == 0;
    }
    bool wait_dead(int limit_seconds) const
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (dead())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void keys(const std::vector<std::string> &keys) const
    {
        std::string cmd = tmux_ + " send-keys -t t";
        for (const auto &k : keys)
            cmd += " " + rig::shell_quote(k);
        rig::run(cmd);
    }

private:
    std::string socket_;  // tmux -L
    std::string tmux_;
};

// Terminal output without its control sequences.
inline std::string plain_text(const std::string &raw)
{
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\x1b') {
            if (i + 1 < raw.size() && raw[i + 1] == '[') {
                i += 2;
                while (i < raw.size() && !(raw[i] >= '@' && raw[i] <= '~'))
                    ++i;
            } else if (i + 1 < raw.size() && (raw[i + 1] == ']')) {
                while (i < raw.size() && raw[i] != '\a')
                    ++i;
            } else {
                ++i;
            }
            continue;
        }
        if (c == '\r')
            continue;
        out += c;
    }
    return out;
}

struct outcome {
    int exit = -1;
    std::string screen;
    std::string output;  // everything the login wrote, as text
    std::string result;  // the driver's result file: empty unless the step passed
    std::string log;     // the error log
    std::string activity;               // "status|user id" of the login row
    std::vector<std::string> authlogs;  // "type|status|reason|mode"
    std::string priv, status, suspend_reason;
    std::vector<std::string> mails;
    bool stuck = false;  // a prompt that never came
};

class flow : public ::testing::Test {
protected:
    void SetUp() override
    {
        admin_mail = "admin@" + db.name() + ".test";
        db.exec(db.p("INSERT INTO __PREFIX__usergroups (id, name, force_tfa) VALUES (1, 'admins', 'N'), "
                     "(2, 'users', 'N')"));
        db.exec(db.p("INSERT INTO __PREFIX__users (id, username, usergroup_id, email, status) VALUES (1, 'admin', 1, '" +
                     admin_mail + "', 1)"));
        mails_before = spool();
    }

    // The user of the login, in group 2, with extra columns.
    void add_user(const std::string &name, int id, const std::string &columns = "")
    {
        db.exec(db.p("INSERT INTO __PREFIX__users SET id=" + std::to_string(id) + ", username='" + name +
                     "', usergroup_id=2, status=1" + (columns.empty() ? "" : ", " + columns)));
    }
    void set_user(int id, const std::string &columns)
    {
        db.exec(db.p("UPDATE __PREFIX__users SET " + columns + " WHERE id=" + std::to_string(id)));
    }
    // The secret settings are stored encrypted, as the web panel does.
    void setting(const std::string &name, const std::string &value)
    {
        static const std::vector<std::string> secret = {"eyc", "eys", "edikey", "edskey", "edhost", "edakey"};
        if (std::find(secret.begin(), secret.end(), name) != secret.end()) {
            db.exec(db.p("REPLACE INTO __PREFIX__settings (name, value) VALUES ('" + name + "', '" + encrypt(value) +
                         "')"));
            return;
        }
        db.exec(db.p("REPLACE INTO __PREFIX__settings (name, value) VALUES ('" + name + "', '" + value + "')"));
    }
    // A secret as the web panel stores it.
    static std::string encrypt(const std::string &plain)
    {
        std::string out;
        rig::run(rig::shell_quote(std::string(KRSH_SOURCE_DIR) + "/scripts/rig/encrypt-field") + " " +
                     rig::shell_quote(rig::dir()) + " " + rig::shell_quote(plain),
                 &out);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // The stored form of a security code: the digest of pass phrase and code.
    static std::string security_code_digest(const std::string &code)
    {
        return rig::sha1_hex(rig::get("LOG_PASSPHRASE") + code);
    }

    static std::string driver()
    {
        std::string bin = KRSH_BINARY;
        return bin.substr(0, bin.rfind('/')) + "/tests/tfa_driver";
    }

    outcome login(const std::string &user, const std::vector<step> &steps,
                  const std::vector<std::string> &extra = {}, const std::string &env = "")
    {
        std::string cmd = env + (env.empty() ? "" : " ") + rig::shell_quote(driver());
        std::vector<std::string> args = {"--socket", rig::get("MYSQL_SOCK"), "--db", db.name(), "--prefix",
                                         db.prefix(), "--rig-env", rig::dir() + "/rig.env", "--user", user,
                                         "--log", tmp.file("krsh.log"), "--result", tmp.file("result")};
        args.insert(args.end(), extra.begin(), extra.end());
        for (const auto &a : args)
            cmd += " " + rig::shell_quote(a);
        // the exit status as the shell saw it, kept in a file of our own
        cmd += "; echo $? >" + rig::shell_quote(tmp.file("exit"));
        unlink(tmp.file("exit").c_str());
        unlink(tmp.file("output").c_str());
        unlink(tmp.file("result").c_str());
        unlink(tmp.file("krsh.log").c_str());
        db.exec(db.p("DELETE FROM __PREFIX__gwactivity_logs; DELETE FROM __PREFIX__authlogs"));

        outcome o;
        {
            tmux_run screen(cmd, tmp.file("output"));
            for (const auto &s : steps) {
                // the captured screen has no blanks at the ends of its lines
                std::string wait = s.wait;
                while (!wait.empty() && wait.back() == ' ')
                    wait.pop_back();
                if (!wait.empty() && !screen.wait_for(wait, 60)) {
                    ADD_FAILURE() << "no \"" << s.wait << "\" on the screen:\n" << screen.capture();
                    o.stuck = true;
                    o.screen = screen.capture();
                    return o;
                }
                std::string answer = s.answer_from ? s.answer_from(screen.capture()) : s.answer;
                if (!answer.empty())
                    screen.keys({"-l", answer});
                if (s.enter)
                    screen.keys({"Enter"});
            }
            screen.wait_dead(90);
            o.screen = screen.capture();
            std::string status = rig::read_all(tmp.file("exit"));
            o.exit = status.empty() ? -1 : std::atoi(status.c_str());
        }
        o.output = plain_text(rig::read_all(tmp.file("output")));
        o.result = rig::read_all(tmp.file("result"));
        o.log = rig::read_all(tmp.file("krsh.log"));
        o.activity = db.value(db.p("SELECT CONCAT(status, '|', user_id) FROM __PREFIX__gwactivity_logs"));
        o.authlogs = db.rows(db.p("SELECT CONCAT(type, '|', status, '|', IFNULL(reason, '-'), '|', IFNULL(mode, '-')) "
                                  "FROM __PREFIX__authlogs ORDER BY id"));
        std::string row = db.value(db.p("SELECT CONCAT(priv, '|', status, '|', IFNULL(suspend_reason, '-')) FROM "
                                        "__PREFIX__users WHERE username='" + user + "'"));
        size_t a = row.find('|'), b = row.rfind('|');
        if (a != std::string::npos) {
            o.priv = row.substr(0, a);
            o.status = row.substr(a + 1, b - a - 1);
            o.suspend_reason = row.substr(b + 1);
        }
        o.mails = new_mails();
        return o;
    }

    // Mails to this test's administrator that arrived since the last look.
    std::vector<std::string> new_mails()
    {
        std::vector<std::string> found;
        for (const auto &f : spool()) {
            if (std::binary_search(mails_before.begin(), mails_before.end(), f))
                continue;
            std::string text = rig::read_all(f);
            if (text.find("TO: " + admin_mail + "\r\n") != std::string::npos)
                found.push_back(text.substr(text.find('\n') + 1));
        }
        mails_before = spool();
        return found;
    }

    static std::vector<std::string> spool()
    {
        std::vector<std::string> names;
        std::string dir = rig::get("MAIL_SPOOL");
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (std::string(e->d_name).rfind("msg.", 0) == 0)
                    names.push_back(dir + "/" + e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    rig::test_database db;
    rig::temp_dir tmp;
    std::string admin_mail;
    std::vector<std::string> mails_before;
};

inline bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

}  // namespace tfa
