// Helpers of the server-access, server-details and SSH-user tests: a
// private database with a decoy copy of the tables, the current user and
// rights, encrypted fields and captured standard error.
#pragma once

#include "support/capture.h"
#include "rig.h"
#include "testdb.h"

#include "config/secrets.h"
#include "db/groups.h"
#include "db/preferences.h"
#include "db/servers.h"
#include "db/settings.h"
#include "db/user.h"
#include "login/login_state.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace accesstest {

using rig::stderr_of;

using rig::encrypt_field;
inline std::string encrypt(const std::string &text)
{
    return encrypt_field(text);
}

// Valid base 64 of one 256-byte block that no key of ours decrypts.
inline std::string foreign_ciphertext()
{
    std::string out;
    int rc = rig::run("head -c 256 /dev/zero | tr '\\0' 'A' | base64 -w0", &out);
    EXPECT_EQ(rc, 0);
    return out;
}

inline std::string q(const std::string &text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "'";
}

inline void set_rights(char value)
{
    std::memset(&acl_flags, value, sizeof acl_flags);
}

inline void set_user(int id, int usergroup_id)
{
    current_user = user_record{};
    current_user.id = id;
    current_user.usergroup_id = usergroup_id;
    current_user.user_pass_through = 'S';
}

// A fresh database under the prefix "kr_" with an unprefixed decoy copy of
// every table, the shell pointed at it, the rig's key material loaded and
// the globals the loaders read reset.
class access_db : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig::available()) << "the test rig is not running";
        db = std::make_unique<rig::test_database>("kr_", true);
        db->use_socket();
        ASSERT_EQ(load_key_material_from((rig::dir() + "/etc/kr.keys").c_str()), 0);
        site_settings = settings_record{};
        site_settings.default_ssh_port = 22;
        site_settings.use_dns = 'N';
        site_settings.user_pass_through = 'N';
        set_user(100, 10);
        set_rights('N');
        selected_group_is_super = 'N';
        selected_mexec_list_id = -1;
        gateway_account = getpwuid(getuid());
    }
    void TearDown() override
    {
        menu_servers.clear();
        menu_groups.clear();
        menu_mexec_lists.clear();
        db.reset();
    }

    void exec(const std::string &sql) { db->exec(db->p(sql)); }

    std::unique_ptr<rig::test_database> db;
};

inline std::vector<std::string> server_names()
{
    std::vector<std::string> names;
    for (const auto &s : menu_servers)
        names.push_back(s->name);
    return names;
}

inline std::vector<std::string> group_names(const group_array &groups)
{
    std::vector<std::string> names;
    for (const auto &g : groups)
        names.push_back(g->name);
    return names;
}

}  // namespace accesstest
