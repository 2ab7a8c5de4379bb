// Helpers of the in-process login tests: a private database with the
// installation's key material, the process-wide login state reset, a
// stored secret as the web panel writes it, and running a step that may
// end the process in a child.
#pragma once

#include "support/capture.h"
#include "rig.h"
#include "testdb.h"

#include "common/text.h"
#include "config/secrets.h"
#include "db/preferences.h"
#include "db/settings.h"
#include "db/user.h"
#include "login/login_state.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

namespace logintest {

using rig::encrypt_field;

struct child_result {
    int status = -1;  // exit code, or 128 + signal
    std::string out;
    std::string err;
};

// Runs fn in a child process with its own standard output and error, and
// returns how the child ended: 0 when fn returned.
inline child_result in_child(const std::function<void()> &fn)
{
    rig::temp_dir dir;
    std::string out = dir.file("out"), err = dir.file("err");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        fn();
        fflush(nullptr);
        _exit(0);
    }
    child_result r;
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid)
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = rig::read_all(out);
    r.err = rig::read_all(err);
    return r;
}

// A private database with the login globals pointing at it.
class login_db : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig::available()) << "no rig at " << rig::dir();
        db.use_socket();
        ASSERT_EQ(load_key_material(), 0);
        site_settings = settings_record{};
        strcpy(site_settings.default_lang, "en_US");
        current_user = user_record{};
        user_preferences = preferences_record{};
        memset(&acl_flags, 'N', sizeof acl_flags);
        gwactivity_id = 0;
        system_uid = getuid();
        parse_ssh_connection("127.0.0.1 50000 127.0.0.1 22");
        set_field(login_mode, "System");
        set_field(search_mode_letters, "NSIMD");
        prompt_time = time(nullptr);
        last_activity = prompt_time;
        account = passwd{};
        account.pw_name = name;
        gateway_account = &account;
    }

    void TearDown() override { gateway_account = nullptr; }

    // The user as load_user fills current_user.
    int add_user(const std::string &username, const std::string &columns = "")
    {
        db.exec(db.p("INSERT INTO __PREFIX__users SET `username`='" + username + "', `usergroup_id`=2" +
                     (columns.empty() ? "" : ", " + columns)));
        return std::atoi(db.value(db.p("SELECT id FROM __PREFIX__users WHERE username='" + username + "'")).c_str());
    }

    rig::test_database db;
    passwd account{};
    char name[32] = "alice";
};

}  // namespace logintest
