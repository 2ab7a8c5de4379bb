// Ways around the login shell: sshd's own forwarding runs no shell, so no
// access rule, second factor, recording or audit row. The gateway's sshd
// runs with the installed drop-in and must refuse every kind, for any
// account, while sftp still reaches krsh.
#include "gateway.h"
#include "rig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using rig::replace_all;
using rig::shell_quote;

// Connects to a TCP port on 127.0.0.1 or a unix socket path and prints what
// arrives within two seconds; with --wait it first retries until the
// listener is there or the ssh client (pid) has ended.
const char *const probe = R"PY(
import os, socket, sys, time
target, pid, wait = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "wait"
def connect():
    if target.startswith("/"):
        s = socket.socket(socket.AF_UNIX)
        s.connect(target)
    else:
        s = socket.create_connection(("127.0.0.1", int(target)), 2)
    return s
end = time.time() + 30
while True:
    try:
        s = connect()
        break
    except OSError:
        gone = os.system("kill -0 %d 2>/dev/null" % pid) != 0
        if not wait or gone or time.time() > end:
            print("no listener" + (" (ssh ended)" if gone else ""))
            sys.exit(0)
        time.sleep(0.05)
s.settimeout(2)
data = b""
try:
    while len(data) < 64:
        chunk = s.recv(64)
        if not chunk:
            break
        data += chunk
except OSError:
    pass
print("received: %r" % data)
)PY";

struct forward_case {
    const char *name;
    // ssh options that ask for the forwarding; {listen} and {target} are
    // replaced by the case's listening end and the service behind it
    std::string request;
    bool remote;        // the listener is sshd's (-R), else the client's
    bool unix_socket;   // the listening end is a unix socket, else a TCP port
    std::string seen;   // what a working forward would deliver
};

TEST(gateway_forwarding, every_kind_is_refused_without_running_the_shell)
{
    rig::gateway g;
    ASSERT_TRUE(g.ok());
    const std::string a = g.account(6);
    // a suspended account: sshd forwarding must not care about the account
    g.add_user(a, "`status`=0");
    g.grant({"krsh", "ssh_tunnel"});
    rig::temp_dir tmp;
    std::string probe_py = tmp.write("probe.py", probe);
    const std::string gw_port = std::to_string(g.port());
    const std::string db_sock = rig::get("MYSQL_SOCK");

    const std::vector<forward_case> cases = {
        {"tcp_local", "-N -L 127.0.0.1:{listen}:127.0.0.1:{target}", false, false, "SSH-2.0"},
        {"unix_socket_local", "-N -L {listen}:{target}", false, true, "MariaDB"},
        {"tcp_remote", "-N -R 127.0.0.1:{listen}:127.0.0.1:{target}", true, false, "SSH-2.0"},
    };
    for (const forward_case &c : cases) {
        SCOPED_TRACE(c.name);
        // nobody else may be listening there: a working forward is seen by
        // what answers
        std::string listen =
            c.unix_socket ? tmp.file(std::string(c.name) + ".sock") : std::to_string(rig::unclaimed_port());
        std::string target = c.unix_socket ? db_sock : gw_port;
        std::string request = replace_all(replace_all(c.request, "{listen}", listen), "{target}", target);
        std::string cmd = "ssh " + g.client_options() + " -p " + gw_port + " -o ExitOnForwardFailure=yes " + request +
                          " " + a + "@127.0.0.1 </dev/null 2>" + shell_quote(tmp.file("ssh.err")) + " & pid=$!; " +
                          "python3 " + shell_quote(probe_py) + " " + shell_quote(listen) + " $pid wait; " +
                          "kill $pid 2>/dev/null; wait $pid; echo \"ssh status $?\"";
        std::string out;
        rig::run(cmd, &out, true);
        std::string err = rig::read_all(tmp.file("ssh.err"));
        EXPECT_EQ(out.find(c.seen), std::string::npos) << "forwarding worked:\n" << out << err;
        if (c.remote) {
            EXPECT_NE(err.find("remote port forwarding failed"), std::string::npos) << out << err;
        }
    }

    // stdio forwarding (-W) as a ProxyJump would use it
    std::string out;
    rig::run("timeout 30 ssh " + g.client_options() + " -p " + gw_port + " -W 127.0.0.1:" + gw_port + " " + a +
                 "@127.0.0.1 </dev/null",
             &out, true);
    EXPECT_EQ(out.find("SSH-2.0"), std::string::npos) << out;
    EXPECT_NE(out.find("stdio forwarding failed"), std::string::npos) << out;

    // none of it ran the shell: no login row, no error log
    EXPECT_EQ(g.value("SELECT COUNT(*) FROM kr_gwactivity_logs"), "0");
    EXPECT_EQ(g.log(a), "");
}

}  // namespace
