// Mail to the first administrator through the installation's mail program
// (the rig's capture stub): the exact message, and what never becomes one.
#include "login/mail.h"
#include "login/refusal.h"

#include "login_fixture.h"

#include <dirent.h>
#include <poll.h>
#include <sys/wait.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

namespace {

std::set<std::string> spool()
{
    std::set<std::string> names;
    std::string dir = rig::get("MAIL_SPOOL");
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).rfind("msg.", 0) == 0)
                names.insert(dir + "/" + e->d_name);
        closedir(d);
    }
    return names;
}

// The captured messages that carry `marker` (other tests mail meanwhile).
std::vector<std::string> captured_since(const std::set<std::string> &before, const std::string &marker)
{
    std::vector<std::string> found;
    for (const auto &f : spool()) {
        if (before.count(f))
            continue;
        std::string text = rig::read_all(f);
        if (text.find(marker) != std::string::npos)
            found.push_back(text);
    }
    return found;
}

class mail : public logintest::login_db {
protected:
    void set_admin_address(const std::string &sql_value)
    {
        db.exec(db.p("DELETE FROM __PREFIX__users WHERE id=1"));
        db.exec(db.p("INSERT INTO __PREFIX__users SET id=1, username='admin', email=" + sql_value));
    }
    std::string marker() const
    {
        return std::string("mail-test-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
               std::to_string(getpid());
    }
};

TEST_F(mail, the_administrator_gets_the_message_exactly_through_the_mail_program)
{
    set_admin_address("'admin@example.test'");
    auto before = spool();
    std::string subject = "Failed login - " + marker();
    EXPECT_EQ(notify_admin(subject, "line 1\nline 2"), 1);
    auto mails = captured_since(before, marker());
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0], "X-Stub-Args: -t -i\nTO: admin@example.test\r\nSUBJECT: " + subject +
                            "\r\n\r\nline 1\nline 2\r\n");
}

TEST_F(mail, header_values_cannot_start_headers_of_their_own)
{
    set_admin_address("'admin@example.test'");
    auto before = spool();
    std::string subject = "Failed login - " + marker() + "\r\nBcc: mallory@example.test\tx";
    EXPECT_EQ(notify_admin(subject, "body"), 1);
    auto mails = captured_since(before, marker());
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0], "X-Stub-Args: -t -i\nTO: admin@example.test\r\nSUBJECT: Failed login - " + marker() +
                            "Bcc: mallory@example.testx\r\n\r\nbody\r\n");
}

struct address_case {
    const char *sql_value;
    int result;
};

TEST_F(mail, an_unusable_or_missing_address_sends_nothing)
{
    const address_case cases[] = {
        {"''", -1},
        {"'admin@example.test, mallory@example.test'", -1},
        {"'admin@example.test mallory@example.test'", -1},
        {"'admin@example.test\\nBcc: mallory@example.test'", -1},
        {"'admin@example.test\\r'", -1},
    };
    for (const auto &c : cases) {
        set_admin_address(c.sql_value);
        auto before = spool();
        EXPECT_EQ(notify_admin("Failed login - " + marker(), "body"), c.result) << c.sql_value;
        EXPECT_TRUE(captured_since(before, marker()).empty()) << c.sql_value;
    }
    db.exec(db.p("DELETE FROM __PREFIX__users WHERE id=1"));
    EXPECT_EQ(notify_admin("Failed login - " + marker(), "body"), -1);
}

// A mail program that hangs is stopped, with what it started, after the
// time limit; one that fails is logged. Neither holds the caller.
TEST_F(mail, a_hanging_or_failing_mail_program_is_bounded_and_logged)
{
    set_admin_address("'admin@example.test'");
    rig::temp_dir dir;
    chmod(dir.path().c_str(), 0755);
    // the pause's length names the processes it leaves behind
    const std::string pause = "31." + std::to_string(getpid() % 1000);
    struct tcase {
        const char *name;
        std::string script;
        int result;
        const char *log;
    } cases[] = {
        {"hangs", "#!/bin/sh\nsleep " + pause + "\n", 0, "had not ended after 700 ms and was stopped"},
        {"hangs reading nothing", "#!/bin/sh\nexec 0<&-\nsleep " + pause + " </dev/null\n", 0,
         "had not ended after 700 ms and was stopped"},
        {"fails", "#!/bin/sh\ncat >/dev/null\nexit 3\n", 0, "failed (exit status 3)"},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string program = dir.write(std::string("mailer-") + std::to_string(&c - cases), c.script, 0755);
        set_test_mail_program(program.c_str(), 700);
        int rc = 99;
        auto start = std::chrono::steady_clock::now();
        std::string err = rig::stderr_of([&] { rc = notify_admin("Failed login - " + marker(), "body"); });
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(rc, c.result);
        EXPECT_LT(seconds, 5.0);
        EXPECT_NE(err.find("Mail program " + program + " "), std::string::npos) << err;
        EXPECT_NE(err.find(c.log), std::string::npos) << err;
        for (const auto &p : rig::processes())
            EXPECT_EQ(p.cmdline.find("sleep " + pause), std::string::npos) << "left running: " << p.cmdline;
    }
    set_test_mail_program(nullptr, 0);
}

// A refusal that is mailed reaches the user before the mail program is
// done with it, however long that takes.
TEST_F(mail, a_refusal_is_shown_before_a_hanging_mail_program_ends)
{
    set_admin_address("'admin@example.test'");
    rig::temp_dir dir;
    chmod(dir.path().c_str(), 0755);
    std::string program = dir.write("mailer", "#!/bin/sh\nsleep 30\n", 0755);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        set_test_mail_program(program.c_str(), 3000);
        refuse_login({"SUSPENDED", 0, nullptr, mail_kind::suspension, "test", "Refused-for-the-test"});
    }
    close(out[1]);
    auto start = std::chrono::steady_clock::now();
    std::string shown;
    double shown_at = -1;
    for (;;) {
        pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            break;
        char buf[512];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        shown.append(buf, static_cast<size_t>(n));
        if (shown_at < 0 && shown.find("Refused-for-the-test") != std::string::npos)
            shown_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    double ended_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_GE(shown_at, 0) << shown;
    EXPECT_LT(shown_at, 2.0) << shown;
    EXPECT_GE(ended_at, 2.5);
    EXPECT_LT(ended_at, 10.0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(shown.find("Refused-for-the-test"), shown.rfind("Refused-for-the-test")) << "shown twice: " << shown;
}

TEST(mail_text, addresses_are_single_and_messages_have_their_frame)
{
    EXPECT_TRUE(mail_address_ok("a.b+c@example.test"));
    for (const char *bad : {"", "a@b,c@d", "a@b c@d", "a@b\n", "a@b\r", "a@b\t"})
        EXPECT_FALSE(mail_address_ok(bad)) << bad;
    EXPECT_EQ(mail_message("a@b", "S", "B"), "TO: a@b\r\nSUBJECT: S\r\n\r\nB\r\n");
    EXPECT_EQ(mail_message("a@b", "S", std::string(9000, 'x')).size(), 8191u);
}

}  // namespace
