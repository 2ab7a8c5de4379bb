// Session recordings: which files a login leaves for each recording level,
// their rows, names and modes, and their contents decrypted independently
// with the openssl command.
#include "session_support.h"

#include "paths.h"
#include "session/recording.h"

#include <grp.h>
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

// A command's output file or a copy's status file whose user directory was
// planted: the session is refused before the target is reached, and
// nothing is written, neither through the planted directory nor the local
// file of a download.
TEST_F(recording, a_planted_directory_refuses_a_command_or_copy_before_connecting)
{
    settings.log_ssh = 0;
    std::string trap = tmp.file("trap");
    ASSERT_EQ(rig::run("install -d -m 777 " + rig::shell_quote(trap)), 0);
    struct plant_case {
        const char *what;
        char mode;
        const char *kind;
        std::string plant;  // %D: the user's directory of the kind
        std::string fault;
    };
    const std::vector<plant_case> cases = {
        {"a parallel command, its output directory a link", 'S', "output", "ln -s " + rig::shell_quote(trap) + " %D",
         "is a link or not a directory"},
        {"a download, its copy directory another account's", 'D', "copy", "install -d -o 65534 -m 777 %D",
         "belongs to another account (uid 65534)"},
    };
    auto s = st::make_server(74, "planted", rig::target_int("TARGET_PK_PORT"), rig::target("TARGET_USER"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        login = std::string("gw_rec_planted_") + c.kind;
        std::string dir = st::log_dir() + "/" + c.kind + "/" + login;
        rig::run("rm -rf " + rig::shell_quote(dir));
        std::string plant = c.plant;
        plant.replace(plant.find("%D"), 2, rig::shell_quote(dir));
        ASSERT_EQ(rig::run(plant), 0) << plant;
        std::string download = tmp.file("down.txt");
        const char *first = c.mode == 'S' ? "echo planted" : "/etc/hostname";
        const char *second = c.mode == 'S' ? nullptr : download.c_str();
        child = std::make_unique<st::pty_child>();
        child->start(
            [&] {
                return run_server_session("xterm", login.c_str(), user, 21, prefs, settings, *s, first, c.mode,
                                          second, "mplant", keys, 0);
            },
            tmp.file("krsh.log"));
        EXPECT_EQ(child->wait_exit(90), 1) << shown();
        EXPECT_NE(shown().find("Recording is not available. Contact administrator."), std::string::npos) << shown();
        EXPECT_NE(error_log().find("Recording is not available: " + dir + ": " + c.fault + "\n"), std::string::npos)
            << error_log();
        EXPECT_EQ(count("serveractivity_logs"), 0);
        EXPECT_EQ(count("sshlogs"), 0);
        std::string out;
        rig::run("find " + rig::shell_quote(trap) + " " + rig::shell_quote(dir) + "/ -mindepth 1", &out);
        EXPECT_EQ(out, "");
        rig::run("ls " + rig::shell_quote(tmp.path()) + " | grep down", &out);
        EXPECT_EQ(out, "") << "the download's local file was made";
        rig::run("rm -rf " + rig::shell_quote(dir));
    }
}

// The log tree as an installation lays it out, in a directory of the
// test: the tree and its kinds root:krsh with nothing for others, the kinds
// writable by the group so that the shell can make the users' directories.
class log_tree {
public:
    log_tree() : base(tmp.file("log"))
    {
        EXPECT_EQ(shell("install -d -o root -g " KRSH_GROUP " -m 750 %T && cd %T && install -d -o root -g " KRSH_GROUP
                        " -m 1770 input full output copy"),
                  0);
    }

    // A shell command with %T standing for the tree.
    int shell(std::string command) const
    {
        for (size_t p; (p = command.find("%T")) != std::string::npos;)
            command.replace(p, 2, rig::shell_quote(base));
        return rig::run(command);
    }

    // Everything below the kinds' directories.
    std::string contents() const
    {
        std::string out;
        rig::run("cd " + rig::shell_quote(base) + " && find . -mindepth 2 | sort", &out);
        return out;
    }

    rig::temp_dir tmp;
    std::string base;
};

const std::vector<log_kind> all_kinds = {log_kind::input, log_kind::full, log_kind::output, log_kind::copy};

// What the tree must be before anything is recorded into it, and what the
// user's own directory of a kind may be. A refusal names the directory and
// the fault, and creates nothing.
TEST(recording_files, only_a_tree_closed_to_others_and_the_users_own_directories_are_used)
{
    struct tree_case {
        const char *what;
        std::string layout;     // shell command on the installed tree %T
        std::string directory;  // "" when the directories open; else the one refused
        std::string fault;
    };
    const std::string user = "gw_tree";
    const std::vector<tree_case> cases = {
        {"the installed layout", "true", "", ""},
        {"users' directories already there", "install -d -m 750 %T/input/gw_tree %T/copy/gw_tree", "", ""},
        {"a user's directory made by root", "install -d -o root -m 700 %T/full/gw_tree", "", ""},
        {"the tree reached through a link", "mv %T %T.real && ln -s log.real %T", "", ""},
        {"the tree open to everyone", "chmod 1777 %T", "", "is open to others (mode 1777)"},
        {"a kind readable by others", "chmod 755 %T/output", "/output", "is open to others (mode 0755)"},
        {"a kind owned by a user", "chown 65534 %T/input", "/input", "is not owned by root (uid 65534)"},
        {"a kind of another group", "chgrp 65534 %T/full", "/full", "group is not " KRSH_GROUP " (gid 65534)"},
        {"a kind missing", "rmdir %T/copy", "/copy", "cannot be opened: No such file or directory"},
        {"a kind that is a file", "rmdir %T/copy && touch %T/copy", "/copy", "is a link or not a directory"},
        {"a kind that is a link to a fit directory",
         "install -d -o root -g " KRSH_GROUP " -m 1770 %T/elsewhere && rmdir %T/input && ln -s elsewhere %T/input",
         "/input", "is a link or not a directory"},
        {"a user's directory that is a link",
         "install -d -m 777 %T/../trap && ln -s ../../trap %T/full/gw_tree", "/full/gw_tree",
         "is a link or not a directory"},
        {"a user's directory of another account", "install -d -o 65534 -m 777 %T/input/gw_tree", "/input/gw_tree",
         "belongs to another account (uid 65534)"},
        {"a plain file as a user's directory", "touch %T/output/gw_tree", "/output/gw_tree",
         "is a link or not a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        log_tree t;
        ASSERT_EQ(t.shell(c.layout), 0) << c.layout;
        std::string before = t.contents();
        log_directories dirs;
        std::string reason;
        int rc = open_log_directories(t.base.c_str(), user.c_str(), all_kinds, dirs, &reason);
        if (c.fault.empty()) {
            ASSERT_EQ(rc, 0) << reason;
            for (log_kind k : all_kinds) {
                std::string path = t.base + "/" + log_kind_name(k) + "/" + user;
                SCOPED_TRACE(path);
                EXPECT_TRUE(dirs.has(k));
                EXPECT_EQ(dirs.path[static_cast<int>(k)], path);
                struct stat st;
                ASSERT_EQ(fstat(dirs.fd[static_cast<int>(k)].get(), &st), 0);
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                if (before.find("./" + std::string(log_kind_name(k)) + "/" + user + "\n") == std::string::npos) {
                    // made here: the user's, for the installation's group
                    EXPECT_EQ(st.st_mode & 07777, 0750u);
                    EXPECT_EQ(st.st_gid, getgrnam(KRSH_GROUP)->gr_gid);
                }
            }
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(reason, t.base + c.directory + ": " + c.fault);
            for (log_kind k : all_kinds)
                EXPECT_FALSE(dirs.has(k));
            EXPECT_EQ(t.contents(), before) << "created something in a refused tree";
        }
    }
}

// A name that is already taken (the same user, server and second, or a
// planted link) gets a suffix: never two writers in one file.
TEST(recording_files, taken_names_and_links_are_never_reused)
{
    log_tree t;
    log_directories dirs;
    std::string reason;
    ASSERT_EQ(open_log_directories(t.base.c_str(), "gw_names", {log_kind::input}, dirs, &reason), 0) << reason;
    std::string dir = t.base + "/input/gw_names";
    std::string first, second, third;
    int a = create_log_file(dirs, log_kind::input, "u~s~stamp", false, &first);
    int b = create_log_file(dirs, log_kind::input, "u~s~stamp", false, &second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(first, dir + "/u~s~stamp");
    EXPECT_EQ(second, dir + "/u~s~stamp.1");
    close(a);
    close(b);

    std::string target = t.tmp.write("elsewhere", "keep");
    ASSERT_EQ(symlink(target.c_str(), (dir + "/link~s~stamp").c_str()), 0);
    int c = create_log_file(dirs, log_kind::input, "link~s~stamp", true, &third);
    ASSERT_GE(c, 0);
    EXPECT_EQ(third, dir + "/link~s~stamp.1");
    EXPECT_EQ(write(c, "x", 1), 1);
    close(c);
    EXPECT_EQ(rig::read_all(target), "keep");

    // a kind whose directory the session did not open gets no file
    std::string none;
    EXPECT_EQ(create_log_file(dirs, log_kind::full, "u~s~stamp", false, &none), -1);

    EXPECT_EQ(log_name_component("a/b\x01" "c\n"), "a_b_c_");
    EXPECT_EQ(log_name_component(".."), "__");
}

}  // namespace
