// Copy speed of the copy keys against a direct `scp -O` of the same file,
// in one run, on one of the rig's loopback target daemons. Both sides
// include their login. Prints the rates and the ratios krsh / scp.
//
// copy_speed_bench [--mb N] [--runs N]   (the rig and its targets must run)
#include "bench_target.h"

#include "db/preferences.h"
#include "db/settings.h"
#include "db/user.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// Seconds a child took from its start to its end; -1 when it failed.
double timed_child(const std::function<int()> &fn)
{
    auto start = std::chrono::steady_clock::now();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        int rc = fn();
        fflush(nullptr);
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

double timed_command(const std::string &cmd)
{
    return timed_child([&] { return WEXITSTATUS(system(cmd.c_str())); });
}

bool same_file(const std::string &a, const std::string &b)
{
    return rig::run("cmp -s " + rig::shell_quote(a) + " " + rig::shell_quote(b)) == 0;
}

// The download of the engine: the base name with server and stamp added.
std::string downloaded(const std::string &dir, const std::string &prefix)
{
    std::string found;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0)
                found = dir + "/" + e->d_name;
        closedir(d);
    }
    return found;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    int mb = 100;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--mb")
            mb = atoi(argv[i + 1]);
        else if (a == "--runs")
            runs = atoi(argv[i + 1]);
    }
    if (!bench::set_up("copy_speed_bench"))
        return 2;
    rig::test_database db;
    db.use_socket();
    const server_record server = bench::target_server(db);
    const int port = server.ssh_port;
    const std::string user_name = server.ssh_user;
    settings_record settings{};
    settings.timeout = 15;
    settings.use_dns = 'N';
    user_record user{};
    user.id = 4;
    user.status = 1;
    preferences_record prefs{};
    key_material keys{};

    rig::temp_dir tmp;
    chmod(tmp.path().c_str(), 0755);
    std::string remote = tmp.file("remote");
    mkdir(remote.c_str(), 0755);
    passwd *pw = getpwnam(user_name.c_str());
    if (!pw || chown(remote.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        fputs("copy_speed_bench: no target account\n", stderr);
        return 2;
    }
    std::string key = tmp.file("id_key");
    rig::run("install -m 600 " + rig::shell_quote(rig::target("TARGET_ID_KEY")) + " " + rig::shell_quote(key));
    std::string source = tmp.file("source.bin");
    rig::run("head -c " + std::to_string(mb) + "M /dev/urandom > " + rig::shell_quote(source));
    std::string scp = "scp -O -q -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no "
                      "-o UserKnownHostsFile=/dev/null -i " +
                      rig::shell_quote(key) + " -P " + std::to_string(port) + " ";
    std::string at = user_name + "@127.0.0.1:";
    std::string log = tmp.file("krsh.log");

    auto krsh_copy = [&](char mode, const std::string &first, const std::string &second) {
        return timed_child([&] {
            if (!freopen(log.c_str(), "a", stderr))
                return 3;
            set_main_thread();
            return run_server_session("xterm", "bench", user, 21, prefs, settings, server, first.c_str(), mode,
                                      second.c_str(), "", keys, 0);
        });
    };

    // Downloads read a copy of the source placed on the target's side.
    std::string remote_source = remote + "/down-source.bin";
    rig::run("cp " + rig::shell_quote(source) + " " + rig::shell_quote(remote_source) + " && chown " +
             std::to_string(pw->pw_uid) + " " + rig::shell_quote(remote_source));

    // Seconds of each copy that arrived whole; failures are counted.
    struct way {
        std::vector<double> seconds;
        int failed = 0;
        void add(double s, bool whole)
        {
            if (s > 0 && whole)
                seconds.push_back(s);
            else
                ++failed;
        }
    };
    way up_krsh, up_scp, down_krsh, down_scp;
    std::string last_krsh_failure;
    auto note_krsh = [&](way &w, double s, bool whole) {
        w.add(s, whole);
        if (s <= 0 || !whole)
            last_krsh_failure = db.value(db.p("SELECT `status` FROM `__PREFIX__scplogs` ORDER BY `id` DESC LIMIT 1"));
    };
    for (int run = 0; run < runs; ++run) {
        std::string remote_krsh = remote + "/up-krsh.bin";
        std::string remote_scp = remote + "/up-scp.bin";
        double s = krsh_copy('C', source, remote_krsh);
        note_krsh(up_krsh, s, same_file(source, remote_krsh));
        s = timed_command(scp + rig::shell_quote(source) + " " + rig::shell_quote(at + remote_scp));
        up_scp.add(s, same_file(source, remote_scp));

        s = krsh_copy('D', remote_source, tmp.file("down-krsh"));
        std::string got = downloaded(tmp.path(), "down-krsh_bench~");
        note_krsh(down_krsh, s, !got.empty() && same_file(source, got));
        s = timed_command(scp + rig::shell_quote(at + remote_source) + " " + rig::shell_quote(tmp.file("down-scp.bin")));
        down_scp.add(s, same_file(source, tmp.file("down-scp.bin")));
        for (const auto &f : {remote_krsh, remote_scp, got, tmp.file("down-scp.bin")})
            unlink(f.c_str());
    }

    auto rate = [mb](const way &w) {
        return w.seconds.empty() ? 0.0 : mb * 1048576.0 / 1e6 / median(w.seconds);
    };
    auto line = [&](const char *name, const way &k, const way &d) {
        char ratio[32] = "-";
        if (rate(k) > 0 && rate(d) > 0)
            snprintf(ratio, sizeof ratio, "%.2f", rate(k) / rate(d));
        printf("%-9s krsh %7.1f MB/s   scp -O %7.1f MB/s   ratio %s", name, rate(k), rate(d), ratio);
        if (k.failed || d.failed)
            printf("   failed: krsh %d, scp %d", k.failed, d.failed);
        printf("\n");
    };
    printf("copy of %d MiB to and from a loopback target, login included, median of %d runs\n", mb, runs);
    line("upload", up_krsh, up_scp);
    line("download", down_krsh, down_scp);
    if (!last_krsh_failure.empty())
        printf("last failed krsh copy: %s\n%s", last_krsh_failure.c_str(), rig::read_all(log).c_str());
    int failures = up_krsh.failed + up_scp.failed + down_krsh.failed + down_scp.failed;
    return failures ? 1 : 0;
}
