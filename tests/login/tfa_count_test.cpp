// Counting failed answers across logins and suspending the account, with
// the security code as the factor: one table of whole logins.
#include "tfa_flow.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

using tfa::contains;

const std::string code = "4711-Code";
const std::string prompt = "Enter security code: ";

// How one login of the table ends: success exits 0 and writes a result file, while not_provided
// and suspended both exit 1 and differ in screen text, activity, auth log and the stored status.
enum class ending { success, not_provided, suspended };

// One whole login: the retry setting and stored failure count before it, the typed answers, the
// messages expected after them, how it ends, the count left after it and the mail it sends.
struct count_case {
    const char *name;
    std::string retry;  // sec_code_retry; "" : no such setting
    int priv_before;
    std::vector<std::string> answers;   // "" : an empty answer
    std::vector<std::string> messages;  // shown after each wrong or empty answer
    ending end;
    std::string priv_after;
    bool notify;  // login_fail_notification
    std::string mail_subject;  // "" : no mail
};

// Lets gtest print a failing parameter by its name instead of as raw bytes.
void PrintTo(const count_case &c, std::ostream *os)
{
    *os << c.name;
}

// Pieces of the counted messages; invalid + "2" + attempts reads "Invalid. You have 2 more
// attempts before account suspension."
const std::string invalid = "Invalid. You have ";
const std::string attempts = " more attempts before account suspension.";
const std::string empty_input = "Empty input. You have ";
const std::string chances = " more chances.";

// Worked example, first case: with retry 2 and count 0, the three wrong answers raise the count to
// 1, 2 and 3 while the messages count down 2, 1, 0, and the third pushes it past the limit, so the
// login ends suspended with priv 3. A stored count of 2 at limit 2 still gets one prompt, and its
// wrong answer ends in suspension at 3.
std::vector<count_case> cases()
{
    return {
        {"three wrong answers of two retries suspend", "2", 0, {"nope", "nope", "nope"},
         {invalid + "2" + attempts, invalid + "1" + attempts, invalid + "0" + attempts}, ending::suspended, "3",
         false, "Account suspended - counter"},
        {"empty answers spend passes but not the count", "2", 0, {"nope", "", ""},
         {invalid + "2" + attempts, empty_input + "1" + chances, empty_input + "0" + chances}, ending::not_provided,
         "1", true, "Failed login - counter"},
        {"the next login offers only what is left", "2", 1, {"nope", code}, {invalid + "1" + attempts},
         ending::success, "0", true, ""},
        {"a count above the limit suspends before any prompt", "2", 3, {}, {}, ending::suspended, "3", false,
         "Account suspended - counter"},
        {"a count at the limit still gets one pass", "2", 2, {"nope"}, {invalid + "0" + attempts}, ending::suspended,
         "3", false, "Account suspended - counter"},
        {"no retry setting: one pass, an empty answer suspends", "", 0, {""}, {empty_input + "0" + chances},
         ending::suspended, "0", false, "Account suspended - counter"},
        {"no retry setting: the right code passes", "", 0, {code}, {}, ending::success, "0", false, ""},
        {"a setting out of range counts as two", "9", 0, {"a", "b", code},
         {invalid + "2" + attempts, invalid + "1" + attempts}, ending::success, "0", false, ""},
        {"five retries from four", "5", 4, {"a", "b"}, {invalid + "1" + attempts, invalid + "0" + attempts},
         ending::suspended, "6", false, "Account suspended - counter"},
        {"a negative stored count buys no extra passes", "1", -5, {"a", "b"},
         {invalid + "1" + attempts, invalid + "0" + attempts}, ending::suspended, "2", false,
         "Account suspended - counter"},
        {"no mail for a refusal unless asked for", "1", 0, {"", ""},
         {empty_input + "1" + chances, empty_input + "0" + chances}, ending::not_provided, "0", false, ""},
        {"end of input ends the login without counting", "3", 1, {}, {}, ending::not_provided, "1", false, ""},
        {"ctrl-d on an empty answer ends the login without counting", "3", 1, {"\x04"}, {}, ending::not_provided, "1",
         false, ""},
        {"control characters never enter an answer", "3", 1, {"\x01" "4711-\tCode\x04"}, {}, ending::success, "0",
         false, ""},
        {"ctrl-u clears what was typed", "3", 1, {"nope\x15" + code}, {}, ending::success, "0", false, ""},
    };
}

// Joins the login rig (users, settings, driver run) with the table's parameter.
class tfa_count : public tfa::flow, public ::testing::WithParamInterface<count_case> {};

TEST_P(tfa_count, logins)
{
    const count_case &c = GetParam();
    // priv holds the stored failure count that the login starts from.
    add_user("counter", 5, "esc='" + security_code_digest(code) + "', priv=" + std::to_string(c.priv_before));
    // An empty retry leaves the setting absent rather than storing an empty value.
    if (!c.retry.empty())
        setting("sec_code_retry", c.retry);
    setting("login_fail_notification", c.notify ? "1" : "0");

    std::vector<tfa::step> steps;
    // Each step waits for its text on the screen and then types its answer.
    for (size_t i = 0; i < c.answers.size(); ++i)
        steps.push_back({i == 0 ? prompt : c.messages[i - 1], c.answers[i]});
    std::string env;
    // The end-of-input cases are picked by their name, so renaming them changes what is tested.
    bool ends_input = std::string(c.name).find("end of input") != std::string::npos;
    if (ends_input) {
        // the driver's input is a file with nothing in it
        steps.clear();
        // Driver's stdin is /dev/null, so it reads end of file at the first prompt.
        env = "exec </dev/null;";
    }
    // stuck means some step's text never appeared, and then the other fields say nothing.
    tfa::outcome o = login("counter", steps, {}, env);
    ASSERT_FALSE(o.stuck);

    // every message in its order, the last one included
    size_t at = 0;
    // Each search starts where the previous message was found, which makes the order of the
    // messages part of the check.
    for (const auto &m : c.messages) {
        at = o.output.find(m, at);
        EXPECT_NE(at, std::string::npos) << m << "\n" << o.output;
    }
    EXPECT_EQ(o.priv, c.priv_after);
    // Only a login suspended before any prompt is logged in plain "System" mode; every login that
    // reached the code prompt is logged as "System + Security Code".
    const std::string mode = c.answers.empty() && !ends_input && c.end == ending::suspended ? "System"
                                                                                           : "System + Security Code";
    switch (c.end) {
    case ending::success:
        EXPECT_EQ(o.exit, 0) << o.screen;
        EXPECT_TRUE(contains(o.result, "mode=" + mode + "\n")) << o.result;
        EXPECT_TRUE(contains(o.result, "wiped=yes")) << o.result;
        EXPECT_EQ(o.status, "1");
        EXPECT_TRUE(o.authlogs.empty());
        break;
    case ending::not_provided:
        EXPECT_EQ(o.exit, 1) << o.screen;
        EXPECT_TRUE(contains(o.screen, "Invalid two factor authentication. [E2]")) << o.screen;
        EXPECT_EQ(o.activity, "FAIL: Two factor authentication not provided|0");
        ASSERT_EQ(o.authlogs.size(), 1u);
        EXPECT_EQ(o.authlogs[0], "login|fail|Two factor authentication not provided|" + mode);
        EXPECT_EQ(o.status, "1");
        break;
    case ending::suspended:
        EXPECT_EQ(o.exit, 1) << o.screen;
        EXPECT_TRUE(contains(o.screen, "Account suspended. Contact administrator. [E2]")) << o.screen;
        EXPECT_EQ(o.activity, "FAIL: Account suspended due to invalid two factor authentication|0");
        ASSERT_EQ(o.authlogs.size(), 1u);
        EXPECT_EQ(o.authlogs[0], "login|fail|Account suspended due to invalid two factor authentication|" + mode);
        // Suspension sets status 0 and stores its reason, while the other two endings leave the
        // account active at "1".
        EXPECT_EQ(o.status, "0");
        EXPECT_EQ(o.suspend_reason, "Account suspended due to invalid two factor authentication");
        break;
    }
    // An empty subject means no mail at all; otherwise exactly one mail, whose reason follows the
    // ending.
    if (c.mail_subject.empty()) {
        EXPECT_TRUE(o.mails.empty()) << (o.mails.empty() ? "" : o.mails[0]);
    } else {
        ASSERT_EQ(o.mails.size(), 1u);
        EXPECT_TRUE(contains(o.mails[0], "SUBJECT: " + c.mail_subject + "\r\n")) << o.mails[0];
        std::string reason = c.end == ending::suspended ? "Account suspended due to invalid two factor authentication"
                                                        : "Two factor authentication not provided";
        EXPECT_TRUE(contains(o.mails[0], "Reason: " + reason)) << o.mails[0];
    }
}

// gtest allows only letters, digits and '_' in parameter names, so "ctrl-d on an empty answer..."
// becomes "ctrl_d_on_an_empty_answer...". Case names must stay unique after this change.
std::string case_name(const ::testing::TestParamInfo<count_case> &info)
{
    std::string n;
    for (const char *p = info.param.name; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(tfa, tfa_count, ::testing::ValuesIn(cases()), case_name);

// An account suspended while its login waits at a prompt (by a parallel
// login or an administrator): the next answer is neither checked nor
// counted, and the login ends as the status check at login ends it.
class tfa_suspended_meanwhile : public tfa::flow {};

TEST_F(tfa_suspended_meanwhile, the_next_answer_ends_the_login)
{
    for (const std::string &answer : {std::string("nope"), code}) {
        SCOPED_TRACE(answer);
        // Deleting and adding the user again gives each pass a fresh row with priv 0.
        db.exec(db.p("DELETE FROM __PREFIX__users WHERE id=5"));
        add_user("counter", 5, "esc='" + security_code_digest(code) + "', priv=0");
        setting("sec_code_retry", "3");
        // Runs when the second step's text appears and before anything is typed: it suspends the
        // account, then hands back the answer to type.
        auto suspend_then = [&](const std::string &) {
            set_user(5, "status=0, suspend_reason='by another login'");
            return answer;
        };
        tfa::outcome o = login("counter", {{prompt, "nope"}, {invalid + "3" + attempts, "", true, suspend_then}});
        ASSERT_FALSE(o.stuck);
        EXPECT_EQ(o.exit, 1) << o.screen;
        // No result file content means run_second_factor never returned normally.
        EXPECT_TRUE(o.result.empty()) << o.result;
        EXPECT_TRUE(contains(o.screen, "Account is suspended")) << o.screen;
        EXPECT_EQ(o.activity, "SUSPENDED|5");
        ASSERT_EQ(o.authlogs.size(), 1u);
        EXPECT_EQ(o.authlogs[0], "login|fail|User is suspended|System + Security Code");
        EXPECT_EQ(o.priv, "1");
        EXPECT_EQ(o.suspend_reason, "by another login");
        EXPECT_TRUE(o.mails.empty());
    }
}

}  // namespace
