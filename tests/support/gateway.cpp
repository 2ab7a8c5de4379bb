#include "gateway.h"

#include "rig.h"
#include "sanitizer_reports.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace rig {

namespace {

// rig.env read afresh: the gateway script adds its keys while tests run.
std::map<std::string, std::string> read_env()
{
    return read_env_file(dir() + "/rig.env");
}

// The rig's gateway that ctest gave this test (CTEST_RESOURCE_GROUP_<i>
// "gateway", its value "id:N,slots:1"); the first outside ctest.
int gateway_slot()
{
    const char *count = getenv("CTEST_RESOURCE_GROUP_COUNT");
    for (int i = 0; count && i < std::atoi(count); ++i) {
        std::string group = "CTEST_RESOURCE_GROUP_" + std::to_string(i);
        const char *name = getenv(group.c_str());
        if (!name || std::string(name) != "gateway")
            continue;
        const char *given = getenv((group + "_GATEWAY").c_str());
        if (given && std::string(given).rfind("id:", 0) == 0) {
            int slot = std::atoi(given + 3);
            if (slot >= 1 && slot <= 8)
                return slot;
        }
    }
    return 1;
}

// The key of gateway `slot` in rig.env (scripts/rig/gateway).
std::string slot_key(int slot, const std::string &name)
{
    return (slot == 1 ? "GATEWAY_" : "GATEWAY" + std::to_string(slot) + "_") + name;
}

// The lock of gateway `slot`, and the one that every start of the gateways
// and every new install of the shell takes.
std::string slot_lock(int slot)
{
    return dir() + (slot == 1 ? "/gateway.lock" : "/gateway" + std::to_string(slot) + ".lock");
}

std::string start_lock()
{
    return dir() + "/gateway-start.lock";
}

bool gateway_running(const std::map<std::string, std::string> &env, int slot)
{
    auto gw = env.find(slot_key(slot, "DIR"));
    if (gw == env.end() || !env.count(slot_key(slot, "PORT")))
        return false;
    std::string pid_text = read_all(gw->second + "/sshd.pid");
    pid_t pid = std::atoi(pid_text.c_str());
    if (pid <= 0 || kill(pid, 0) != 0)
        return false;
    std::string cmdline = read_all("/proc/" + std::to_string(pid) + "/cmdline");
    return cmdline.find(gw->second + "/sshd_config") != std::string::npos;
}

// From here on this process (and what it starts) sees gateway `slot`'s
// configuration and log tree where the installation's are, as that
// gateway's shells do: the tests' paths then name what the shell read and
// wrote. Once per process.
bool enter_slot_view(int slot, const std::string &conf, const std::string &log)
{
    static int entered = 0;
    if (slot == 1 || entered == slot)
        return true;
    if (entered != 0) {
        ADD_FAILURE() << "this process already uses gateway " << entered << ", not " << slot;
        return false;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ADD_FAILURE() << "no mount namespace for gateway " << slot << ": " << strerror(errno);
        return false;
    }
    for (const auto &[from, to] : {std::pair{conf, get("CONF_DIR")}, std::pair{log, get("LOG_DIR")}})
        if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            ADD_FAILURE() << "cannot mount " << from << " over " << to << ": " << strerror(errno);
            return false;
        }
    entered = slot;
    return true;
}

std::string sq(const std::string &s)
{
    return shell_quote(s);
}

std::vector<std::string> split_words(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

std::vector<std::string> spool_files()
{
    std::vector<std::string> names;
    std::string spool = get("MAIL_SPOOL");
    DIR *d = opendir(spool.c_str());
    if (!d)
        return names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind("msg.", 0) == 0)
            names.push_back(spool + "/" + n);
    }
    closedir(d);
    return names;
}

login_result run_capturing(const std::string &cmd)
{
    temp_dir tmp;
    std::string out = tmp.file("out"), err = tmp.file("err");
    login_result r;
    r.status = run(cmd + " >" + sq(out) + " 2>" + sq(err));
    r.out = read_all(out);
    r.err = read_all(err);
    return r;
}

// the build that the shell under test comes from
std::string build_dir()
{
    std::string binary = KRSH_BINARY;
    return binary.substr(0, binary.rfind('/'));
}

const char *const rights[] = {"krsh", "scp", "sftp", "mosh", "view", "view_encrypted_fields", "view_password",
                              "view_privatekey_passphrase", "allow_mexec", "ssh_tunnel", "supergroups", "view_ip"};

}  // namespace

gateway::gateway()
{
    if (!available()) {
        ADD_FAILURE() << "no rig at " << dir() << " (scripts/rig/start " << dir() << ")";
        return;
    }
    slot_ = gateway_slot();
    lock_ = std::make_unique<file_lock>(slot_lock(slot_));
    if (!lock_->ok()) {
        ADD_FAILURE() << "cannot lock " << slot_lock(slot_);
        return;
    }

    auto env = read_env();
    if (!gateway_running(env, slot_)) {
        // one start for every gateway; another test may be making it
        file_lock starting(start_lock());
        if (!starting.ok()) {
            ADD_FAILURE() << "cannot lock " << start_lock();
            return;
        }
        env = read_env();
        std::string out;
        int rc = 0;
        if (!gateway_running(env, slot_))
            rc = run("KRSH_BUILD_DIR=" + sq(build_dir()) + " " +
                         sq(std::string(KRSH_SOURCE_DIR) + "/scripts/rig/gateway") + " start " + sq(dir()),
                     &out, true);
        if (rc != 0) {
            ADD_FAILURE() << "scripts/rig/gateway start failed:\n" << out;
            return;
        }
        env = read_env();
    }
    port_ = std::atoi(env[slot_key(slot_, "PORT")].c_str());
    key_ = env[slot_key(slot_, "KEY")];
    shell_ = env["GATEWAY_SHELL"];
    homes_ = env[slot_key(slot_, "HOMES")];
    db_ = env[slot_key(slot_, "DB")];
    db_sock_ = env["MYSQL_SOCK"];
    accounts_ = split_words(env[slot_key(slot_, "USERS")]);
    if (accounts_.size() < 8 || port_ <= 0 || db_.empty()) {
        ADD_FAILURE() << "rig.env has no usable " << slot_key(slot_, "*") << " keys (gateway " << slot_
                      << "; scripts/rig/gateway start " << dir() << ")";
        return;
    }
    if (!enter_slot_view(slot_, env[slot_key(slot_, "CONF")], env[slot_key(slot_, "LOG")]))
        return;

    // The rig may have rewritten the configuration (or added the gateway key)
    // since the gateway started: only the installation's group reads them.
    for (const char *f : {"kr.conf", "kr.keys", "id_key"}) {
        std::string path = dir() + "/etc/" + f;
        if (access(path.c_str(), F_OK) == 0)
            run("chown root:krsh " + sq(path) + " && chmod 640 " + sq(path));
    }

    // The shell under test is this build's, installed as a gateway has it
    // (once: the tests of the other gateways may be looking too).
    const std::string same_shell = "cmp -s " + sq(KRSH_BINARY) + " " + sq(shell_);
    if (run(same_shell) != 0) {
        file_lock installing(start_lock());
        std::string out;
        int rc = 0;
        if (!installing.ok())
            out = "cannot lock " + start_lock();
        else if (run(same_shell) != 0)
            rc = run("KRSH_BUILD_DIR=" + sq(build_dir()) + " " +
                         sq(std::string(KRSH_SOURCE_DIR) + "/scripts/rig/install") + " " + sq(dir()),
                     &out, true);
        if (!installing.ok() || rc != 0) {
            ADD_FAILURE() << "cannot install the shell: " << out;
            return;
        }
    }

    for (const auto &a : accounts_) {
        std::string h = home(a);
        run("rm -rf " + sq(h) + " && install -d -m 755 -o " + a + " -g " + a + " " + sq(h));
    }

    // An address of this object's own: other tests mail to the same spool.
    static std::atomic<int> counter{0};
    admin_ = "admin-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "@example.test";
    std::string reset = "SET FOREIGN_KEY_CHECKS=0;";
    for (const auto &t : rows("SHOW TABLES"))
        reset += "TRUNCATE TABLE `" + t + "`;";
    reset += "INSERT INTO kr_usergroups (id, name) VALUES (1, 'admins'), (2, 'users');"
             "INSERT INTO kr_users (id, username, usergroup_id, email) VALUES (1, 'admin', 1, '" + admin_ + "');";
    for (int i = 0; i < 12; ++i)
        reset += "INSERT INTO kr_acl_functions (id, module_id, name) VALUES (" + std::to_string(i + 1) + ", 1, '" +
                 rights[i] + "');";
    sql(reset);

    // Directory entries for the accounts, for the LDAP check.
    std::string ldif;
    for (const auto &a : accounts_)
        ldif += "dn: uid=" + a + ",ou=people," + get("LDAP_BASE") + "\nobjectClass: inetOrgPerson\nuid: " + a +
                "\ncn: " + a + "\nsn: Test\n\n";
    temp_dir tmp;
    std::string f = tmp.write("accounts.ldif", ldif);
    run("ldapadd -c -x -H " + sq(get("LDAP_URI")) + " -D " + sq(get("LDAP_ADMIN_DN")) + " -y " +
        sq(get("LDAP_ADMIN_PW_FILE")) + " -f " + sq(f) + " >/dev/null 2>&1");

    mail_before_ = spool_files();
    std::sort(mail_before_.begin(), mail_before_.end());
    // the setgid shell cannot make its report folder itself
    sanitizer_report_folder("setgid");
    shell_reports_before_ = sanitizer_reports("setgid");
    ok_ = true;
}

gateway::~gateway()
{
    if (ok_)
        for (const auto &r : new_sanitizer_reports("setgid", shell_reports_before_))
            ADD_FAILURE() << "sanitizer report of the installed shell " << r;
}

std::string gateway::account(int n) const
{
    if (n < 1 || n > static_cast<int>(accounts_.size()))
        return "";
    return accounts_[n - 1];
}

uid_t gateway::uid(const std::string &account) const
{
    passwd *pw = getpwnam(account.c_str());
    return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

std::string gateway::home(const std::string &account) const
{
    return homes_ + "/" + account;
}

std::string gateway::log(const std::string &account) const
{
    return read_all(home(account) + "/krsh.log");
}

int gateway::add_user(const std::string &account, const std::string &columns)
{
    sql("INSERT INTO kr_users SET `username`='" + account + "', `usergroup_id`=2" +
        (columns.empty() ? "" : ", " + columns));
    return std::atoi(value("SELECT id FROM kr_users WHERE username='" + account + "'").c_str());
}

void gateway::grant(const std::vector<std::string> &names)
{
    for (const auto &n : names)
        sql("INSERT INTO kr_usergroup_func_acls (usergroup_id, func_id) SELECT 2, id FROM kr_acl_functions WHERE "
            "name='" + n + "'");
}

void gateway::setting(const std::string &name, const std::string &value)
{
    sql("REPLACE INTO kr_settings (name, value) VALUES ('" + name + "', '" + value + "')");
}

std::string gateway::client_options() const
{
    return "-F /dev/null -i " + sq(key_) +
           " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR";
}

login_result gateway::ssh(const std::string &account, const std::string &command, const ssh_options &o) const
{
    std::string cmd = "ssh " + client_options() + " -p " + std::to_string(port_);
    if (o.tty)
        cmd += " -tt";
    if (o.no_tty)
        cmd += " -T";
    if (!o.bind.empty())
        cmd += " -b " + sq(o.bind);
    cmd += " " + account + "@127.0.0.1";
    if (!command.empty())
        cmd += " " + sq(command);
    cmd += " <" + sq(o.stdin_file.empty() ? "/dev/null" : o.stdin_file);
    return run_capturing(cmd);
}

login_result gateway::run_as(const std::string &account, const std::vector<std::string> &args, const std::string &cwd,
                             const std::string &setup, const std::string &shell) const
{
    std::string cmd = "env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin runuser -u " + account + " -- " +
                      sq(shell.empty() ? shell_ : shell);
    for (const auto &a : args)
        cmd += " " + sq(a);
    if (!setup.empty())
        cmd = "unshare -m sh -c " + sq(setup + " && exec " + cmd);
    return run_capturing("cd " + sq(cwd) + " && " + cmd + " </dev/null");
}

void gateway::sql(const std::string &statement) const
{
    sql_exec({db_sock_, db_}, statement);
}

std::vector<std::string> gateway::rows(const std::string &query) const
{
    return sql_rows({db_sock_, db_}, query);
}

std::string gateway::value(const std::string &query) const
{
    auto r = rows(query);
    return r.empty() ? std::string() : r.front();
}

namespace {

std::vector<std::string> new_spool_files(const std::vector<std::string> &before, const std::string &to)
{
    std::vector<std::pair<long long, std::string>> found;
    for (const auto &f : spool_files()) {
        if (std::binary_search(before.begin(), before.end(), f))
            continue;
        struct stat st {};
        if (stat(f.c_str(), &st) != 0 || read_all(f).find("\nTO: " + to + "\r\n") == std::string::npos)
            continue;
        found.emplace_back(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec, f);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto &p : found)
        names.push_back(p.second);
    return names;
}

}  // namespace

std::vector<std::string> gateway::new_mails() const
{
    std::vector<std::string> mails;
    for (const auto &f : new_spool_files(mail_before_, admin_)) {
        std::string text = read_all(f);
        size_t nl = text.find('\n');
        mails.push_back(nl == std::string::npos ? std::string() : text.substr(nl + 1));
    }
    return mails;
}

std::vector<std::string> gateway::new_mail_args() const
{
    std::vector<std::string> args;
    for (const auto &f : new_spool_files(mail_before_, admin_)) {
        std::string text = read_all(f);
        args.push_back(text.substr(0, text.find('\n')));
    }
    return args;
}

std::vector<std::string> gateway::new_mail_contexts() const
{
    std::vector<std::string> contexts;
    for (const auto &f : new_spool_files(mail_before_, admin_)) {
        size_t dot = f.rfind("/msg.");
        contexts.push_back(read_all(f.substr(0, dot) + "/ctx." + f.substr(dot + 5)));
    }
    return contexts;
}

std::string gateway::encrypt(const std::string &plain) const
{
    // RSA-OAEP (SHA-1), base64 on one line, as the web panel stores a field
    std::string out;
    std::string key = read_all(get("FIELD_PUBKEY"));
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())),
                                                  &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(
        bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        pub ? EVP_PKEY_CTX_new(pub.get(), nullptr) : nullptr, &EVP_PKEY_CTX_free);
    size_t length = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(plain.data());
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &length, in, plain.size()) <= 0) {
        ADD_FAILURE() << "cannot encrypt with " << get("FIELD_PUBKEY");
        return out;
    }
    std::vector<unsigned char> sealed(length);
    if (EVP_PKEY_encrypt(ctx.get(), sealed.data(), &length, in, plain.size()) <= 0) {
        ADD_FAILURE() << "cannot encrypt with " << get("FIELD_PUBKEY");
        return out;
    }
    out.resize(4 * ((length + 2) / 3) + 1);
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), sealed.data(), static_cast<int>(length));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

tmux_screen::tmux_screen(const std::string &command, int cols, int rows)
{
    static std::atomic<int> counter{0};
    std::string name = "krg-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    socket_ = name;
    tmux_ = "tmux -L " + sq(name);
    // The command's exit status is written by the pane's own shell: tmux
    // at times leaves the ended command unreaped under load and never
    // learns its status. The window stays after the end, so that the last
    // screen can still be read.
    status_file_ = dir() + "/tmp/" + name + ".status";
    unlink(status_file_.c_str());
    std::string wrapped = "(" + command + "); echo $? > " + sq(status_file_ + ".new") + " && mv " +
                          sq(status_file_ + ".new") + " " + sq(status_file_);
    std::string out;
    int rc = run("mkdir -p " + sq(dir() + "/tmp") + " && " + tmux_ + " -f /dev/null new-session -d -s t -x " +
                     std::to_string(cols) + " -y " + std::to_string(rows) + " 'sleep 600' && " + tmux_ +
                     " set-option -t t remain-on-exit on && " + tmux_ + " respawn-pane -k -t t " + sq(wrapped),
                 &out, true);
    EXPECT_EQ(rc, 0) << out;
}

tmux_screen::~tmux_screen()
{
    run(tmux_ + " kill-server >/dev/null 2>&1");
    unlink(status_file_.c_str());
}

std::string tmux_screen::capture() const
{
    // polled often: without a shell in between
    std::string out;
    run_program({"tmux", "-L", socket_, "capture-pane", "-p", "-t", "t"}, &out);
    return out;
}

bool tmux_screen::wait_for(const std::string &text, int limit_seconds) const
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (capture().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

int tmux_screen::wait_exit(int limit_seconds) const
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::string status = read_all(status_file_);
        if (!status.empty())
            return std::atoi(status.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // What still holds the pane, for the failure's report.
    std::string procs;
    run(tmux_ + " display -p -t t '#{pane_pid}' | xargs -r -I{} ps -o pid,ppid,stat,wchan:24,etime,args -s {}",
        &procs);
    std::cerr << "the command has not ended:\n" << procs;
    return -1;
}

void tmux_screen::keys(const std::vector<std::string> &keys) const
{
    std::string cmd = tmux_ + " send-keys -t t";
    for (const auto &k : keys)
        cmd += " " + sq(k);
    run(cmd);
}

void tmux_screen::resize(int cols, int rows) const
{
    run(tmux_ + " resize-window -t t -x " + std::to_string(cols) + " -y " + std::to_string(rows));
    // tmux gives the pane's terminal its size a moment later: keys sent
    // before would reach the program at the old size.
    const std::string want = std::to_string(rows) + " " + std::to_string(cols) + "\n";
    for (int i = 0; i < 200; ++i) {
        std::string size;
        run("stty -F \"$(" + tmux_ + " display -p -t t '#{pane_tty}')\" size", &size);
        if (size == want)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void tmux_screen::set_terminal_size(int cols, int rows) const
{
    run("stty -F \"$(" + tmux_ + " display -p -t t '#{pane_tty}')\" cols " + std::to_string(cols) + " rows " +
        std::to_string(rows));
}

void tmux_screen::paste_file(const std::string &path) const
{
    run(tmux_ + " load-buffer -b typed " + sq(path) + " && " + tmux_ + " paste-buffer -d -r -b typed -t t");
}

void tmux_screen::wipe() const
{
    run(tmux_ + " send-keys -R -t t");
}

}  // namespace rig
