// Session recordings: which files a login leaves for each recording level,
// their rows, names and modes, and their contents decrypted independently
// with the openssl command.
#include "session_support.h"

#include "session/recording.h"

#include <sys/stat.h>

namespace {

using recording = st::engine_fixture;

struct sshlog_row {
    std::string type, status, encryption, file, ssh_user;
};

std::vector<sshlog_row> sshlog_rows(const rig::test_database &db)
{
    std::vector<sshlog_row> rows;
    for (const auto &line :
         db.rows(db.p("SELECT `type`, `status`, `encryption`, `file`, `ssh_user` FROM `__PREFIX__sshlogs` ORDER BY "
                      "`id`"))) {
        std::istringstream in(line);
        sshlog_row r;
        std::getline(in, r.type, '\t');
        std::getline(in, r.status, '\t');
        std::getline(in, r.encryption, '\t');
        std::getline(in, r.file, '\t');
        std::getline(in, r.ssh_user, '\t');
        rows.push_back(r);
    }
    return rows;
}

int mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// An interactive login for every recording level, plain and encrypted: the
// input recording holds exactly the keys sent, the full recording exactly
// what the server sent (as it reached the terminal).
TEST_F(recording, levels_and_encryption)
{
    struct level_case {
        int log_ssh;
        std::vector<std::string> types;
    };
    const level_case levels[] = {
        {0, {}}, {1, {"input"}}, {2, {"input", "full"}}, {3, {"full"}},
    };
    std::string key_hex = st::recording_key_hex(keys);
    for (int encrypt : {0, 1}) {
        for (const level_case &c : levels) {
            SCOPED_TRACE("log_ssh " + std::to_string(c.log_ssh) + " encrypt_logs " + std::to_string(encrypt));
            db->exec(db->p("DELETE FROM `__PREFIX__sshlogs`"));
            settings.log_ssh = c.log_ssh;
            settings.encrypt_logs = encrypt;
            login = "gw_rec_" + std::to_string(c.log_ssh) + "_" + std::to_string(encrypt);
            auto s = st::make_server(71, "rec/host", rig::target_int("TARGET_PK_PORT"), rig::target("TARGET_USER"));
            std::string marker = "mark-" + std::to_string(c.log_ssh * 10 + encrypt);
            std::string typed = "echo " + marker + "$((1))\r" + "exit\r";
            int rc = run(*s, nullptr, "", 0, [&](st::pty_child &p) {
                ASSERT_TRUE(p.wait_for(rig::target("TARGET_USER_PROMPT"))) << p.output();
                p.send("echo " + marker + "$((1))\r");
                ASSERT_TRUE(p.wait_for(marker + "1")) << p.output();
                p.send("exit\r");
            });
            EXPECT_EQ(rc, 0) << shown();

            auto rows = sshlog_rows(*db);
            std::vector<std::string> types;
            for (const auto &r : rows)
                types.push_back(r.type);
            EXPECT_EQ(types, c.types);
            for (const auto &r : rows) {
                SCOPED_TRACE(r.type);
                EXPECT_EQ(r.status, "end");
                EXPECT_EQ(r.encryption, std::to_string(encrypt));
                EXPECT_EQ(r.ssh_user, "krt_user");
                // a '/' in the server's name never makes a path of its own
                std::string dir = st::log_dir() + "/" + r.type + "/" + login;
                EXPECT_EQ(r.file.rfind(dir + "/krt_user~rec_host~", 0), 0u) << r.file;
                EXPECT_EQ(mode_of(r.file), 0640);
                EXPECT_EQ(mode_of(dir), 0750);

                std::string text = encrypt ? st::openssl_decrypt(r.file, key_hex) : rig::read_all(r.file);
                if (r.type == "input") {
                    EXPECT_EQ(text, typed);
                } else {
                    EXPECT_NE(text.find(marker + "1"), std::string::npos);
                    EXPECT_NE(shown().find(text), std::string::npos) << "full recording differs from the screen";
                }
                if (encrypt) {
                    EXPECT_NE(rig::read_all(r.file), text) << "stored in clear";
                }
            }
        }
    }
}

// Two files of one session: each is its own RC4 stream from the start of
// the key stream.
TEST_F(recording, each_encrypted_file_starts_its_own_stream)
{
    settings.log_ssh = 2;
    settings.encrypt_logs = 1;
    login = "gw_rec_streams";
    auto s = st::make_server(72, "streams", rig::target_int("TARGET_PK_PORT"), rig::target("TARGET_USER"));
    int rc = run(*s, nullptr, "", 0, [&](st::pty_child &p) {
        ASSERT_TRUE(p.wait_for(rig::target("TARGET_USER_PROMPT"))) << p.output();
        p.send("exit\r");
    });
    EXPECT_EQ(rc, 0);
    auto rows = sshlog_rows(*db);
    ASSERT_EQ(rows.size(), 2u);
    std::string key_hex = st::recording_key_hex(keys);
    std::string input = st::openssl_decrypt(rows[0].file, key_hex);
    std::string full = st::openssl_decrypt(rows[1].file, key_hex);
    EXPECT_EQ(input, "exit\r");
    EXPECT_NE(full.find("krt_user$"), std::string::npos);
}

// The command of a parallel run goes into the input recording; its output
// file is plain text whatever the encryption setting.
TEST_F(recording, parallel_command_with_input_recording)
{
    settings.log_ssh = 1;
    settings.encrypt_logs = 1;
    login = "gw_rec_cmd";
    auto s = st::make_server(73, "cmdrec", rig::target_int("TARGET_PK_PORT"), rig::target("TARGET_USER"));
    EXPECT_EQ(run(*s, "echo cmd-$((2*21))", "mrec-1"), 0) << shown();
    auto rows = sshlog_rows(*db);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].type, "input");
    EXPECT_EQ(rows[0].encryption, "1");
    EXPECT_EQ(st::openssl_decrypt(rows[0].file, st::recording_key_hex(keys)), "echo cmd-$((2*21))");
    EXPECT_EQ(rows[1].type, "output");
    EXPECT_EQ(rows[1].encryption, "0");
    EXPECT_NE(rig::read_all(rows[1].file).find("cmd-42"), std::string::npos);
    EXPECT_NE(rows[1].file.find("/output/gw_rec_cmd/mrec-1_krt_user~cmdrec~"), std::string::npos) << rows[1].file;
}

// A name that is already taken (the same user, server and second, or a
// planted link) gets a suffix: never two writers in one file.
TEST(recording_files, taken_names_and_links_are_never_reused)
{
    rig::temp_dir tmp;
    std::string dir = tmp.path();
    std::string first, second, third;
    int a = create_log_file(dir, "u~s~stamp", false, &first);
    int b = create_log_file(dir, "u~s~stamp", false, &second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(first, dir + "/u~s~stamp");
    EXPECT_EQ(second, dir + "/u~s~stamp.1");
    close(a);
    close(b);

    std::string target = tmp.write("elsewhere", "keep");
    ASSERT_EQ(symlink(target.c_str(), (dir + "/link~s~stamp").c_str()), 0);
    int c = create_log_file(dir, "link~s~stamp", true, &third);
    ASSERT_GE(c, 0);
    EXPECT_EQ(third, dir + "/link~s~stamp.1");
    EXPECT_EQ(write(c, "x", 1), 1);
    close(c);
    EXPECT_EQ(rig::read_all(target), "keep");

    EXPECT_EQ(log_name_component("a/b\x01" "c\n"), "a_b_c_");
    EXPECT_EQ(log_name_component(".."), "__");
}

}  // namespace
