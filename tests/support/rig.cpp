#include "rig.h"

#include <gtest/gtest.h>
#include <mysql.h>
#include <openssl/sha.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

namespace rig {

namespace {

std::map<std::string, std::string> load_env()
{
    return read_env_file(dir() + "/rig.env");
}

const std::map<std::string, std::string> &env()
{
    static std::once_flag once;
    static std::map<std::string, std::string> *values;
    std::call_once(once, [] { values = new std::map<std::string, std::string>(load_env()); });
    return *values;
}

}  // namespace

std::map<std::string, std::string> read_env_file(const std::string &path)
{
    std::map<std::string, std::string> env;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
            value = value.substr(1, value.size() - 2);
        env[line.substr(0, eq)] = value;
    }
    return env;
}

std::string dir()
{
    return KRSH_TEST_RIG_DIR;
}

bool available()
{
    return access((dir() + "/rig.env").c_str(), R_OK) == 0;
}

std::string get(const std::string &key)
{
    auto it = env().find(key);
    if (it == env().end()) {
        ADD_FAILURE() << "rig.env has no " << key << " (is scripts/rig/start running?)";
        return "";
    }
    return it->second;
}

int get_int(const std::string &key)
{
    return std::atoi(get(key).c_str());
}

int run(const std::string &cmd, std::string *out, bool merge)
{
    std::string full = merge ? "(" + cmd + ") 2>&1" : cmd;
    FILE *p = popen(full.c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    int status = pclose(p);
    if (out)
        *out = text;
    if (status == -1)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run_program(const std::vector<std::string> &argv, std::string *out)
{
    if (argv.empty())
        return -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string text;
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (out)
        *out = text;
    if (rc != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

temp_dir::temp_dir()
{
    std::string base = dir() + "/tmp";
    mkdir(base.c_str(), 0755);
    std::string tmpl = base + "/t.XXXXXX";
    char *made = mkdtemp(tmpl.data());
    if (!made) {
        // no rig started for this build: tests that need only files still run
        tmpl = "/tmp/krsh-test.XXXXXX";
        made = mkdtemp(tmpl.data());
    }
    if (!made) {
        ADD_FAILURE() << "mkdtemp failed under " << base;
        return;
    }
    path_ = made;
    chmod(path_.c_str(), 0755);
}

temp_dir::~temp_dir()
{
    if (path_.empty())
        return;
    // depth first, links themselves and not what they point to
    nftw(
        path_.c_str(),
        [](const char *p, const struct stat *, int type, struct FTW *) {
            if (type == FTW_DP || type == FTW_DNR)
                rmdir(p);
            else
                unlink(p);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

std::string temp_dir::write(const std::string &name, const std::string &content, int mode) const
{
    std::string p = file(name);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    chmod(p.c_str(), mode);
    return p;
}

file_lock::file_lock(const std::string &path, int mode)
{
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

file_lock::~file_lock()
{
    if (fd_ >= 0)
        close(fd_);
}

std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {

sockaddr_in loopback_address(const char *address, int port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// Whether the port can be bound on the address now.
bool bindable(const char *address, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback_address(address, port);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace

bool mount_namespaces()
{
    return run("unshare -m true") == 0;
}

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback_address("127.0.0.1", 0);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

int unclaimed_port()
{
    int low = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> low;
    static std::mt19937 pick(std::random_device{}());
    for (;;) {
        int port = std::uniform_int_distribution<int>(10000, std::max(low, 10001) - 1)(pick);
        if (bindable("127.0.0.1", port) && bindable("127.0.0.2", port))
            return port;
    }
}

std::vector<process_info> processes()
{
    std::vector<process_info> list;
    DIR *d = opendir("/proc");
    if (!d)
        return list;
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::string base = std::string("/proc/") + e->d_name;
        struct stat st {};
        if (stat(base.c_str(), &st) != 0)
            continue;
        process_info p;
        p.pid = static_cast<pid_t>(pid);
        p.uid = st.st_uid;
        p.comm = read_all(base + "/comm");
        if (!p.comm.empty() && p.comm.back() == '\n')
            p.comm.pop_back();
        // the parent follows the command name, which may hold blanks and ')'
        std::string stat_line = read_all(base + "/stat");
        if (size_t close = stat_line.rfind(')'); close != std::string::npos)
            sscanf(stat_line.c_str() + close + 1, " %*c %d", &p.ppid);
        p.cmdline = read_all(base + "/cmdline");
        while (!p.cmdline.empty() && p.cmdline.back() == '\0')
            p.cmdline.pop_back();
        for (char &c : p.cmdline)
            if (c == '\0')
                c = ' ';
        list.push_back(p);
    }
    closedir(d);
    return list;
}

namespace {

struct mysql_closer {
    void operator()(MYSQL *m) const { mysql_close(m); }
};
struct result_freer {
    void operator()(MYSQL_RES *r) const { mysql_free_result(r); }
};

}  // namespace

bool sql_run(const sql_server &server, const std::string &sql, std::string *out, std::string *error)
{
    std::unique_ptr<MYSQL, mysql_closer> m(mysql_init(nullptr));
    if (!m) {
        *error = "mysql_init failed";
        return false;
    }
    mysql_options(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(m.get(), nullptr, "root", nullptr,
                            server.database.empty() ? nullptr : server.database.c_str(), 0, server.socket.c_str(),
                            CLIENT_MULTI_STATEMENTS)) {
        *error = mysql_error(m.get());
        return false;
    }
    std::string text;
    int status = mysql_real_query(m.get(), sql.data(), sql.size());
    while (status == 0) {
        std::unique_ptr<MYSQL_RES, result_freer> res(mysql_store_result(m.get()));
        if (res) {
            unsigned fields = mysql_num_fields(res.get());
            while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
                unsigned long *lengths = mysql_fetch_lengths(res.get());
                for (unsigned i = 0; i < fields; ++i) {
                    if (i)
                        text += '\t';
                    if (row[i])
                        text.append(row[i], lengths[i]);
                    else
                        text += "NULL";
                }
                text += '\n';
            }
        } else if (mysql_field_count(m.get()) != 0) {
            break;
        }
        status = mysql_next_result(m.get());
    }
    if (out)
        *out = text;
    if (mysql_errno(m.get()) != 0) {
        *error = mysql_error(m.get());
        return false;
    }
    return true;
}

void sql_exec(const sql_server &server, const std::string &sql)
{
    std::string error;
    EXPECT_TRUE(sql_run(server, sql, nullptr, &error)) << "SQL failed: " << sql << "\n" << error;
}

std::vector<std::string> sql_rows(const sql_server &server, const std::string &sql)
{
    std::string out, error;
    EXPECT_TRUE(sql_run(server, sql, &out, &error)) << "SQL failed: " << sql << "\n" << error;
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::string sha1_hex(const std::string &text)
{
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(text.data()), text.size(), md);
    char hex[2 * SHA_DIGEST_LENGTH + 1];
    for (int i = 0; i < SHA_DIGEST_LENGTH; ++i)
        snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return hex;
}

}  // namespace rig
