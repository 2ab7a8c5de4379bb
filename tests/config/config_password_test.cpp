#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "common/text.h"
#include "config/kr_conf.h"
#include "config/secrets.h"
#include "support/rig.h"

namespace {

// The key that writes kr.conf passwords when kr.keys has no config_key;
// every installation of a build shares it, so it must not drift.
const std::string builtin_key_hex = "366c668f42f1db4324b372a7a89051b6";
const std::string other_key_hex = "00112233445566778899aabbccddeeff";
const std::string other_key_b64 = "ABEiM0RVZneImaq7zN3u/w==";
const std::string iv_hex = "0f0e0d0c0b0a09080706050403020100";

// base 64 of IV, 32 filler bytes and the AES-128-CBC ciphertext, made by
// the openssl tool as an installer would
std::string envelope(const rig::temp_dir &dir, const std::string &key_hex, const std::string &plain)
{
    std::string iv;
    for (size_t i = 0; i < iv_hex.size(); i += 2)
        iv += static_cast<char>(std::stoi(iv_hex.substr(i, 2), nullptr, 16));
    dir.write("iv", iv + std::string(32, 'f'));
    dir.write("plain", plain);
    std::string cmd = "cd " + rig::shell_quote(dir.path()) + " && { cat iv; openssl enc -aes-128-cbc -K " + key_hex +
                      " -iv " + iv_hex + " -in plain; } | openssl base64 -A";
    std::string out;
    EXPECT_EQ(rig::run(cmd, &out), 0) << cmd;
    return out;
}

std::string base64_of_bytes(const rig::temp_dir &dir, const std::string &bytes)
{
    std::string in = dir.write("bytes", bytes);
    std::string out;
    EXPECT_EQ(rig::run("openssl base64 -A -in " + rig::shell_quote(in), &out), 0);
    return out;
}

class ConfigPassword : public ::testing::Test {
protected:
    void SetUp() override { log_key_material = key_material{}; }
    rig::temp_dir dir;
};

TEST_F(ConfigPassword, CverDecidesWhetherTheLineIsDecrypted)
{
    std::string env = envelope(dir, builtin_key_hex, "S3cret pass");
    struct row {
        const char *name;
        std::string file;
        std::string pass;
    };
    const std::vector<row> rows = {
        {"cver 2 before", "cver 2\ndb_user kr\ndb_pass " + env + "\ndb_name krsh\n", "S3cret pass"},
        {"cver 2 after", "db_user kr\ndb_pass " + env + "\ndb_name krsh\ncver 2\n", env},
        {"cver 0 before", "cver 0\ndb_user kr\ndb_pass " + env + "\ndb_name krsh\n", env},
        {"cver 1 before", "cver 1\ndb_user kr\ndb_pass " + env + "\ndb_name krsh\n", env},
        {"negative cver reads as large", "cver -1\ndb_user kr\ndb_pass " + env + "\ndb_name krsh\n", "S3cret pass"},
    };
    for (const row &r : rows) {
        std::string path = dir.write("kr.conf", r.file, 0640);
        int rc = 99;
        std::string err = capture::stderr_of([&] { rc = load_db_configuration_from(path.c_str()); });
        EXPECT_EQ(rc, 0) << r.name;
        EXPECT_EQ(err, "") << r.name;
        EXPECT_EQ(std::string(db_config.db_pass), r.pass) << r.name;
    }
}

TEST_F(ConfigPassword, ConfigKeyOfKeyMaterialReplacesBuiltInKey)
{
    std::string keys = dir.write("kr.keys", "node_name n1\nconfig_key " + other_key_b64 + "\n", 0640);
    ASSERT_EQ(load_key_material_from(keys.c_str()), 0);
    ASSERT_STREQ(log_key_material.config_key, other_key_b64.c_str());
    char dest[257] = "";
    int rc = decrypt_config_password(dest, sizeof dest, envelope(dir, other_key_hex, "other-key pw").c_str());
    EXPECT_EQ(rc, 12);
    EXPECT_STREQ(dest, "other-key pw");
}

// What an operator runs to write an encrypted db_pass: the installation's
// config_key, the password on standard input.
TEST_F(ConfigPassword, OperatorScriptWritesWhatTheShellDecrypts)
{
    std::string keys = dir.write("kr.keys", "node_name n1\nconfig_key " + other_key_b64 + "\n", 0640);
    const std::string password = "pass with blanks & \"quotes\" and \xc3\xa9";
    std::string in = dir.write("password", password + "\n");
    std::string out;
    ASSERT_EQ(rig::run(std::string(KRSH_SOURCE_DIR) + "/scripts/encrypt-db-password " + rig::shell_quote(keys) +
                           " <" + rig::shell_quote(in),
                       &out),
              0);
    std::string value = out.substr(0, out.find('\n'));
    ASSERT_EQ(load_key_material_from(keys.c_str()), 0);
    std::string conf = dir.write("kr.conf", "db_user kr\ndb_name krsh\ncver 2\ndb_pass " + value + "\n", 0640);
    std::string cause;
    ASSERT_EQ(load_db_configuration_from(conf.c_str(), &cause), 0) << cause;
    EXPECT_EQ(std::string(db_config.db_pass), password);
    // a fresh IV every time
    std::string again;
    rig::run(std::string(KRSH_SOURCE_DIR) + "/scripts/encrypt-db-password " + rig::shell_quote(keys) + " <" +
                 rig::shell_quote(in),
             &again);
    EXPECT_NE(again, out);
}

TEST_F(ConfigPassword, LengthLimits)
{
    struct row {
        const char *name;
        std::string plain;
        int rc;
        std::string err;
    };
    const std::vector<row> rows = {
        {"fits exactly", std::string(256, 'p'), 256, ""},
        {"one too long for db_pass", std::string(257, 'p'), -6, "ERROR 0987-1\n"},
        {"far too long", std::string(1500, 'p'), -6, "ERROR 0987-1\n"},
    };
    for (const row &r : rows) {
        std::string env = envelope(dir, builtin_key_hex, r.plain);
        char dest[257] = "kept";
        int rc = 99;
        std::string err =
            capture::stderr_of([&] { rc = decrypt_config_password(dest, sizeof dest, env.c_str()); });
        EXPECT_EQ(rc, r.rc) << r.name;
        EXPECT_EQ(err, r.err) << r.name;
        EXPECT_EQ(std::string(dest), r.rc >= 0 ? r.plain : "kept") << r.name;
    }
}

TEST_F(ConfigPassword, RefusedValuesAndKeys)
{
    struct row {
        const char *name;
        std::string config_key;
        std::string value;
        int rc;
        std::string err;
    };
    std::string good = envelope(dir, builtin_key_hex, "pw");
    const std::vector<row> rows = {
        {"text over 4095 characters", "", std::string(4096, 'A'), -1, "ERROR 0986-2\n"},
        {"not base 64", "", "QUJD!EFG" + good, -5, "ERROR 0985-1\n"},
        {"line break inside", "", good.substr(0, 8) + "\n" + good.substr(8), -5, "ERROR 0985-1\n"},
        {"key not base 64", "not*base64*", good, -3, "ERROR 0975-1\n"},
        {"key of 18 bytes", std::string(24, 'A'), good, -2, "ERROR 0976-1\n"},
        {"key of 3 bytes", "QUJD", good, -2, "ERROR 0976-1\n"},
    };
    for (const row &r : rows) {
        set_field(log_key_material.config_key, r.config_key);
        char dest[257] = "";
        int rc = 99;
        std::string err =
            capture::stderr_of([&] { rc = decrypt_config_password(dest, sizeof dest, r.value.c_str()); });
        EXPECT_EQ(rc, r.rc) << r.name;
        EXPECT_EQ(err, r.err) << r.name;
        EXPECT_STREQ(dest, "") << r.name;
    }
}

TEST_F(ConfigPassword, RefusedPasswordLeavesConfigurationIncomplete)
{
    std::string path =
        dir.write("kr.conf", "cver 2\ndb_user kr\ndb_pass " + std::string(5000, 'A') + "\ndb_name krsh\n", 0640);
    int rc = 99;
    std::string cause;
    std::string err = capture::stderr_of([&] { rc = load_db_configuration_from(path.c_str(), &cause); });
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(err, "ERROR 0986-2\nError loading db configuration.");
    EXPECT_EQ(cause, path + " line 3: \"db_pass\" could not be decrypted");
}

TEST_F(ConfigPassword, CipherFailureEndsTheProcess)
{
    struct row {
        const char *name;
        std::string value;
    };
    const std::vector<row> rows = {
        {"wrong key", envelope(dir, other_key_hex, "pw")},
        {"header only", base64_of_bytes(dir, std::string(48, 'h'))},
        {"shorter than the header", base64_of_bytes(dir, std::string(20, 'h'))},
        {"partial block", base64_of_bytes(dir, std::string(48 + 15, 'h'))},
    };
    for (const row &r : rows) {
        capture::child_result res = capture::in_child([&] {
            char dest[257] = "";
            decrypt_config_password(dest, sizeof dest, r.value.c_str());
        });
        EXPECT_EQ(res.exit_code, 1) << r.name;
        EXPECT_NE(res.output.find("Cipher context error"), std::string::npos) << r.name << ": " << res.output;
    }
}

}  // namespace
