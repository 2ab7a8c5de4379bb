#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "common/text.h"
#include "config/kr_conf.h"
#include "config/secrets.h"
#include "support/rig.h"

namespace {

// Keys and fields made once per program with the openssl tool, the way the
// web panel's side of an installation makes them.
struct fixtures {
    rig::temp_dir dir;
    std::string key_b64;        // encrypted PKCS#8 PEM, pass phrase "P"
    std::string trad_key_b64;   // traditional "RSA PRIVATE KEY" PEM, same key
    std::string ec_key_b64;
    std::string one_block;      // "first piece"
    std::string two_blocks;     // "first piece" + "second piece"
    std::string eight_blocks;   // "p0" ... "p7"
    std::string max_piece;      // 214 bytes, the most OAEP puts in a block
    std::string other_key_field;

    std::string sh(const std::string &cmd)
    {
        std::string out;
        EXPECT_EQ(rig::run("cd " + rig::shell_quote(dir.path()) + " && " + cmd, &out), 0) << cmd;
        return out;
    }
    // one ciphertext block of `plain` under pub, in file out
    void block(const std::string &pub, const std::string &plain, const std::string &out)
    {
        dir.write("plain", plain);
        sh("openssl pkeyutl -encrypt -pubin -inkey " + pub + " -pkeyopt rsa_padding_mode:oaep -in plain -out " + out);
    }

    fixtures()
    {
        sh("openssl genrsa -aes256 -passout pass:P -out key.pem 2048 2>/dev/null");
        sh("openssl rsa -in key.pem -passin pass:P -pubout -out pub.pem 2>/dev/null");
        sh("openssl rsa -in key.pem -passin pass:P -traditional -aes256 -passout pass:P -out trad.pem 2>/dev/null");
        sh("openssl genrsa -out other.pem 2048 2>/dev/null");
        sh("openssl rsa -in other.pem -pubout -out other_pub.pem 2>/dev/null");
        sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem 2>/dev/null");
        key_b64 = sh("base64 -w0 key.pem");
        trad_key_b64 = sh("base64 -w0 trad.pem");
        ec_key_b64 = sh("base64 -w0 ec.pem");

        block("pub.pem", "first piece", "b1");
        block("pub.pem", "second piece", "b2");
        one_block = sh("openssl base64 -A -in b1");
        two_blocks = sh("cat b1 b2 | openssl base64 -A");
        std::string parts;
        for (int i = 0; i < 8; ++i) {
            block("pub.pem", "p" + std::to_string(i), "e" + std::to_string(i));
            parts += " e" + std::to_string(i);
        }
        eight_blocks = sh("cat" + parts + " | openssl base64 -A");
        block("pub.pem", std::string(214, 'm'), "bmax");
        max_piece = sh("openssl base64 -A -in bmax");
        block("other_pub.pem", "first piece", "bo");
        other_key_field = sh("openssl base64 -A -in bo");
    }
};

fixtures *fx;

class Secrets : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!fx)
            fx = new fixtures();
    }
    static void TearDownTestSuite()
    {
        delete fx;
        fx = nullptr;
    }
    void SetUp() override
    {
        log_key_material = key_material{};
        set_field(log_key_material.field_private_key, fx->key_b64);
        set_field(log_key_material.field_key_passphrase, "P");
    }
};

struct field_case {
    const char *name;
    std::string key_b64;  // empty: the fixture's key
    std::string passphrase;
    std::string field;
    size_t outsize;
    int rc;
    std::string out;
    std::string err;
};

TEST_F(Secrets, DecryptFieldTable)
{
    const std::string first = "first piece";
    const std::string aaaa_2049 = [] {
        std::string s;
        for (int i = 0; i < 683; ++i)
            s += "AAAA";
        return s;
    }();
    const std::vector<field_case> cases = {
        {"one block into 257", "", "P", fx->one_block, 257, 11, first, ""},
        {"traditional PEM key", fx->trad_key_b64, "P", fx->one_block, 257, 11, first, ""},
        {"largest piece into 257", "", "P", fx->max_piece, 257, 214, std::string(214, 'm'), ""},
        {"one block into 256", "", "P", fx->one_block, 256, -1, "", "ERROR 4199: space error\n"},
        {"one block into 1", "", "P", fx->one_block, 1, -1, "", "ERROR 4199: space error\n"},
        {"two blocks into 257", "", "P", fx->two_blocks, 257, -1, first, "ERROR 4199: space error\n"},
        // a further block needs the plaintext so far plus a whole block below the size
        {"two blocks into 267", "", "P", fx->two_blocks, 267, -1, first, "ERROR 4199: space error\n"},
        {"two blocks into 268", "", "P", fx->two_blocks, 268, 23, first + "second piece", ""},
        {"two blocks into 1024", "", "P", fx->two_blocks, 1024, 23, first + "second piece", ""},
        {"eight blocks, the most a field holds", "", "P", fx->eight_blocks, 4096, 16, "p0p1p2p3p4p5p6p7", ""},
        {"wrong pass phrase", "", "Q", fx->one_block, 257, -1, "", "ERROR 4192: key error\n"},
        {"empty pass phrase", "", "", fx->one_block, 257, -1, "", "ERROR 4192: key error\n"},
        {"not an RSA key", fx->ec_key_b64, "", fx->one_block, 257, -1, "", "ERROR 4192: key error\n"},
        {"key text not base 64", "not base64!", "P", fx->one_block, 257, -1, "", "ERROR 4190: key error\n"},
        {"no key", "-", "P", fx->one_block, 257, -1, "", "ERROR 4190: key error\n"},
        {"key text not PEM", "QUJDREVG", "P", fx->one_block, 257, -1, "", "ERROR 4192: key error\n"},
        {"other key", "", "P", fx->other_key_field, 257, -1, "", "ERROR 4193: key error\n"},
        {"cut block", "", "P", fx->one_block.substr(0, 300), 257, -1, "", "ERROR 4193: key error\n"},
        {"line break in text", "", "P", fx->one_block.substr(0, 64) + "\n" + fx->one_block.substr(64), 257, -1,
         "", "ERROR 3190: data error\n"},
        {"empty text", "", "P", "", 257, -1, "", "ERROR 3190: data error\n"},
        {"text shorter than a group", "", "P", "QUJ", 257, 0, "", ""},
        {"text over 2732 characters", "", "P", fx->eight_blocks + "AAAA", 4096, -1, "", "ERROR 3190: data error\n"},
        {"2732 characters of 2049 bytes", "", "P", aaaa_2049, 4096, -1, "", "ERROR 3190: data error\n"},
    };
    for (const field_case &c : cases) {
        if (c.key_b64 == "-")
            log_key_material.field_private_key[0] = '\0';
        else
            set_field(log_key_material.field_private_key, c.key_b64.empty() ? fx->key_b64 : c.key_b64);
        set_field(log_key_material.field_key_passphrase, c.passphrase);
        std::vector<char> out(c.outsize + 1, 'x');
        out[c.outsize] = 'G';  // guard just past the buffer
        int rc = 99;
        std::string err = capture::stderr_of([&] { rc = rsa_decrypt_field(c.field.c_str(), out.data(), c.outsize); });
        EXPECT_EQ(rc, c.rc) << c.name;
        EXPECT_EQ(err, c.err) << c.name;
        if (c.rc >= 0 || !c.out.empty() || c.err.find("4199") != std::string::npos) {
            EXPECT_EQ(std::string(out.data(), strnlen(out.data(), c.outsize)), c.out) << c.name;
        }
        EXPECT_EQ(out[c.outsize], 'G') << c.name << ": wrote past the output";
    }
}

TEST_F(Secrets, FieldsDecryptOnParallelThreads)
{
    std::vector<std::thread> threads;
    std::vector<std::string> results(4);
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] {
            char out[1024];
            for (int n = 0; n < 3; ++n) {
                int rc = rsa_decrypt_field(i % 2 ? fx->two_blocks.c_str() : fx->one_block.c_str(), out, sizeof out);
                results[i] += rc < 0 ? std::string("<fail>") : std::string(out) + ";";
            }
        });
    }
    for (auto &t : threads)
        t.join();
    for (size_t i = 0; i < results.size(); ++i) {
        std::string one = i % 2 ? "first piecesecond piece;" : "first piece;";
        EXPECT_EQ(results[i], one + one + one) << i;
    }
}

TEST(PassphraseCallback, CopiesWithoutNul)
{
    log_key_material = key_material{};
    struct row {
        const char *passphrase;
        int size;
        int rc;
        std::string copied;
    };
    const std::vector<row> rows = {
        {"abcdef", 40, 6, "abcdef"},
        {"abcdef", 4, 4, "abcd"},
        {"", 40, 0, ""},
        {"abcdef", 0, 0, ""},
    };
    for (const row &r : rows) {
        set_field(log_key_material.field_key_passphrase, r.passphrase);
        char buf[41];
        memset(buf, '#', sizeof buf);
        int rc = pem_passphrase_cb(buf, r.size, 0, nullptr);
        EXPECT_EQ(rc, r.rc) << r.passphrase << "/" << r.size;
        EXPECT_EQ(std::string(buf, rc > 0 ? rc : 0), r.copied);
        EXPECT_EQ(buf[rc > 0 ? rc : 0], '#') << "no NUL written";
    }
}

TEST(Markers, CredentialUsable)
{
    struct row {
        std::string value;
        bool usable;
    };
    const std::vector<row> rows = {
        {"", false},
        {marker_empty(), false},
        {marker_error(), false},
        {"{EMPTY}", false},
        {"{ERROR}", false},
        {"secret", true},
        {" {ERROR}", true},
    };
    for (const row &r : rows)
        EXPECT_EQ(credential_usable(r.value), r.usable) << "'" << r.value << "'";
}

TEST(KeyMaterial, ItemsRead)
{
    rig::temp_dir dir;
    std::string path = dir.write("kr.keys",
                                 "# key material\n"
                                 "log_passphrase lp secret\n"
                                 "log_salt 0011223344556677\n"
                                 "field_private_key QUJD\n"
                                 "field_key_passphrase fkp\n"
                                 "node_name node-one-and-more\n"
                                 "config_key " + std::string("ABEiM0RVZneImaq7zN3u/w==") + "\n", 0640);
    ASSERT_EQ(load_key_material_from(path.c_str()), 0);
    EXPECT_STREQ(log_key_material.log_passphrase, "lp secret");
    EXPECT_STREQ(log_key_material.log_salt, "0011223344556677");
    EXPECT_STREQ(log_key_material.field_private_key, "QUJD");
    EXPECT_STREQ(log_key_material.field_key_passphrase, "fkp");
    EXPECT_STREQ(log_key_material.node_name, "node-one-a");
    EXPECT_STREQ(log_key_material.config_key, "ABEiM0RVZneImaq7zN3u/w==");

    // a second load starts from nothing
    std::string other = dir.write("other.keys", "node_name n2\n", 0640);
    ASSERT_EQ(load_key_material_from(other.c_str()), 0);
    EXPECT_STREQ(log_key_material.node_name, "n2");
    EXPECT_STREQ(log_key_material.log_passphrase, "");
    EXPECT_STREQ(log_key_material.config_key, "");
}

TEST(KeyMaterial, RefusedFilesNameTheirCause)
{
    rig::temp_dir dir;
    struct row {
        const char *name;
        std::string path;
        int rc;
        std::string cause;  // after the path
    };
    const std::vector<row> rows = {
        {"missing", dir.file("none"), -1, ": No such file or directory"},
        {"empty", dir.write("empty", "", 0640), -1, ": the file is empty"},
        // a refusal names a key of the file's own, never other text of it:
        // a pass phrase or a key pasted on a line of its own reaches every
        // user's terminal and log
        {"unknown item", dir.write("unknown", "node_name n1\nfield_key_pasphrase x\n", 0640), -2,
         " line 2: unknown key"},
        {"pass phrase on a line of its own", dir.write("phrase", "log_salt s\nS3cret-Phrase\n", 0640), -2,
         " line 2: no known key and no value"},
        {"wrapped key line", dir.write("wrapped", "field_private_key LS0tLS1CRUdJTg\nb3dJQkFBS0NBUUVB\n", 0640),
         -2, " line 2: no known key and no value"},
        {"words of a pass phrase", dir.write("words", "node_name n1\ncorrect horse battery\n", 0640), -2,
         " line 2: unknown key"},
        {"pass phrase after a tab", dir.write("tab", "node_name n1\nmy-phrase\tS3cret\n", 0640), -2,
         " line 2: no known key and no value"},
        {"item without value", dir.write("novalue", "# keys\nlog_salt\n", 0640), -2,
         " line 2: \"log_salt\" has no value (a blank separates key and value)"},
        {"carriage return", dir.write("crlf", "node_name n1\r\n", 0640), -2,
         " line 1: the line ends in a carriage return (CR LF line ends)"},
        // the secrets of every login, like a private key OpenSSH refuses
        {"others may read", dir.write("world", "node_name n1\n", 0644), -1,
         ": other accounts may read it (it must be root:krsh, mode 0640)"},
        {"group may write", dir.write("groupw", "node_name n1\n", 0660), -1,
         ": accounts other than root may write it (it must be root:krsh, mode 0640)"},
        {"others may write", dir.write("otherw", "node_name n1\n", 0642), -1,
         ": accounts other than root may write it (it must be root:krsh, mode 0640)"},
    };
    for (const row &r : rows) {
        std::string cause;
        EXPECT_EQ(load_key_material_from(r.path.c_str(), &cause), r.rc) << r.name;
        EXPECT_EQ(cause, r.path + r.cause) << r.name;
    }
}

// The gateway's key is read once, with the same check of its mode; an
// installation without one has no key to offer, and one whose file cannot
// be read offers none either and says why.
TEST(GatewayKey, ReadOnceWithItsModeChecked)
{
    rig::temp_dir dir;
    const std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
    struct row {
        const char *name;
        std::string path;
        int rc;
        std::string key;
        std::string cause;          // after the path, when refused
        std::string problem = "";  // after the path, when not offered
    };
    const std::string not_offered = ": the gateway's key is not offered to servers";
    const std::vector<row> rows = {
        {"as installed", dir.write("id_key", text, 0640), 0, text, ""},
        {"missing", dir.file("none"), 0, "", ""},
        {"others may read", dir.write("id_world", text, 0644), -1, "",
         ": other accounts may read it (it must be root:krsh, mode 0640)"},
        {"group may write", dir.write("id_groupw", text, 0660), -1, "",
         ": accounts other than root may write it (it must be root:krsh, mode 0640)"},
        {"empty", dir.write("id_empty", "", 0640), 0, "", "", ": the file is empty" + not_offered},
        {"a directory", dir.path(), 0, "", "", ": " + std::string(strerror(EISDIR)) + not_offered},
    };
    for (const row &r : rows) {
        std::string cause = "left over";
        EXPECT_EQ(load_gateway_key_from(r.path.c_str(), &cause), r.rc) << r.name;
        EXPECT_EQ(gateway_private_key(), r.key) << r.name;
        EXPECT_EQ(cause, r.cause.empty() ? "" : r.path + r.cause) << r.name;
        EXPECT_EQ(gateway_key_problem(), r.problem.empty() ? "" : r.path + r.problem) << r.name;
    }
}

TEST_F(Secrets, LongKeyFileBehindCommentsDecrypts)
{
    // The key line alone is larger than kr.conf's whole buffer would allow.
    std::string text;
    while (text.size() < 9000)
        text += "# " + std::string(70, '=') + "\n";
    text += "field_private_key " + fx->key_b64 + "\nfield_key_passphrase P\nnode_name gw2\n";
    rig::temp_dir dir;
    std::string path = dir.write("kr.keys", text, 0640);
    log_key_material = key_material{};
    ASSERT_EQ(load_key_material_from(path.c_str()), 0);
    EXPECT_EQ(std::string(log_key_material.field_private_key), fx->key_b64);
    EXPECT_STREQ(log_key_material.node_name, "gw2");
    char out[257];
    EXPECT_EQ(rsa_decrypt_field(fx->one_block.c_str(), out, sizeof out), 11);
    EXPECT_STREQ(out, "first piece");
}

}  // namespace

namespace {

// The shell reads only the build's own files; the rig writes them like an
// installer does.
TEST(InstalledFiles, BuildPathsReadTheRigConfiguration)
{
    if (!rig::available())
        GTEST_SKIP() << "no rig started for this build";
    ASSERT_EQ(load_key_material(), 0);
    EXPECT_STRNE(log_key_material.field_private_key, "");
    EXPECT_STREQ(log_key_material.node_name, "node1");
    ASSERT_EQ(load_db_configuration(), 0);
    EXPECT_STREQ(db_config.db_user, rig::get("MYSQL_USER").c_str());
    EXPECT_STREQ(db_config.db_pass, rig::get("MYSQL_PASS").c_str());
    EXPECT_STREQ(db_config.db_socket, rig::get("MYSQL_SOCK").c_str());
}

}  // namespace
