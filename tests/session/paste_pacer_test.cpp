// How much of a paste the relay lets the server hold, by what the server
// says its terminal took (IGNORE packets), by echo, or by nothing at all.
#include "session/paste_pacer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// LIMIT is the pacer's own hold limit, so the cases can count bytes against it: sending LIMIT -
// 100 at 5000 leaves a room of 100 at 5001.
constexpr size_t LIMIT = paste_pacer::HOLD_LIMIT;
// ANY is what room returns once the pacer no longer holds keys back; the cases expect it after a
// quiet stretch, e.g. 0 at 5999 but ANY at 6000.
constexpr size_t ANY = paste_pacer::UNLIMITED;

// The first four kinds feed an event to the pacer; room only checks what room reports at that
// time.
enum class op { queued, sent, taken, output, room };

// Times are given, not read from a clock, so a case reaches a timeout by jumping at_ms; steps
// within a case never go back in time.
struct step {
    op what;
    long long at_ms;
    size_t bytes = 0;  // sent, taken, output; room: the room expected
};

// The case name goes into SCOPED_TRACE, so a failure names the case as well as the step index.
struct pacing_case {
    const char *what;
    std::vector<step> steps;
};

TEST(paste_pacer, holds_what_the_terminal_has_not_taken)
{
    // Room is the limit less what is held: a send of LIMIT fills it, and a taken or echoed 4096
    // gives back 4096.
    const pacing_case cases[] = {
        {"a packet's worth goes out before any answer",
         {{op::queued, 5000}, {op::room, 5000, LIMIT}, {op::sent, 5000, LIMIT - 100}, {op::room, 5001, 100}}},
        {"IGNORE packets make room for what the terminal took",
         {{op::sent, 5000, LIMIT}, {op::room, 5001, 0}, {op::taken, 5002, 4096}, {op::room, 5003, 4096}}},
        {"echo makes room for what it echoes",
         {{op::sent, 5000, LIMIT}, {op::output, 5002, 4096}, {op::room, 5003, 4096}}},
        {"output while IGNORE packets come answers nothing",
         {{op::sent, 5000, LIMIT}, {op::taken, 5001, LIMIT}, {op::sent, 5002, LIMIT}, {op::output, 5500, LIMIT},
          {op::room, 5501, 0}}},
        {"output once IGNORE packets stopped is echo again",
         {{op::sent, 5000, LIMIT}, {op::taken, 5001, LIMIT}, {op::sent, 5002, LIMIT}, {op::output, 6001, LIMIT},
          {op::room, 6002, LIMIT}}},
        {"keys nothing answered go on unpaced after the probe",
         {{op::sent, 5000, LIMIT}, {op::room, 5999, 0}, {op::room, 6000, ANY}, {op::sent, 6000, 1 << 20},
          {op::room, 6001, ANY}}},
        {"a terminal that echoed and went silent is held longer",
         {{op::sent, 5000, LIMIT}, {op::output, 5001, 100}, {op::sent, 5002, 100}, {op::room, 6500, 0},
          {op::room, 15001, 0}, {op::room, 15002, ANY}}},
        {"the echo of a command line says nothing of the paste after it",
         {{op::sent, 5000, 80}, {op::output, 5001, 82}, {op::sent, 5002, LIMIT}, {op::room, 6001, 0},
          {op::room, 6002, ANY}}},
        {"a terminal that took keys without echo is held while its program does not read",
         {{op::sent, 5000, LIMIT}, {op::taken, 5001, LIMIT}, {op::sent, 5002, LIMIT}, {op::room, 15002, 0},
          {op::room, 35001, 0}, {op::room, 35002, ANY}}},
        {"an IGNORE packet paces an unpaced paste from there",
         {{op::sent, 5000, LIMIT}, {op::room, 6000, ANY}, {op::sent, 6000, 1 << 20}, {op::taken, 6001, 100},
          {op::room, 6002, LIMIT}, {op::sent, 6002, LIMIT}, {op::room, 6003, 0}}},
        {"keys after a pause begin anew",
         {{op::sent, 5000, LIMIT}, {op::output, 5001, 10}, {op::sent, 5002, 10}, {op::room, 15002, ANY},
          {op::sent, 15002, 100}, {op::queued, 15500}, {op::room, 15500, ANY}, {op::queued, 16002},
          {op::room, 16002, LIMIT}, {op::sent, 16002, LIMIT}, {op::room, 17001, 0}, {op::room, 17002, ANY}}},
        {"keys queued behind keys that wait change nothing",
         {{op::sent, 5000, LIMIT}, {op::room, 6000, ANY}, {op::sent, 6000, 100}, {op::queued, 9000, 1},
          {op::room, 9000, ANY}}},
        {"what a held terminal has not taken stays counted after a pause",
         {{op::sent, 5000, LIMIT - 10}, {op::taken, 5001, 10}, {op::queued, 9000}, {op::room, 9000, 20}}},
    };
    // Each case gets a new pacer, so held bytes and timers from one case never reach the next.
    for (const pacing_case &c : cases) {
        SCOPED_TRACE(c.what);
        paste_pacer pacer;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const step &s = c.steps[i];
            switch (s.what) {
            // Default bytes 0 turns into true: nothing waits ahead of the queued keys.
            case op::queued:
                // bytes 1: keys still wait before these
                pacer.keys_queued(s.bytes == 0, s.at_ms);
                break;
            case op::sent:
                // Bytes sent count as held until the terminal is seen to take them.
                pacer.sent(s.bytes, s.at_ms);
                break;
            case op::taken:
                // A take from an IGNORE packet frees room; after such a take, output stops
                // counting as echo until IGNORE packets have stopped.
                pacer.taken(s.bytes, s.at_ms);
                break;
            case op::output:
                // Output counts as echo only in the cases that expect it to, not while IGNORE
                // packets still arrive.
                pacer.output(s.bytes, s.at_ms);
                break;
            case op::room:
                // The step index shows which of several room checks in a case failed.
                EXPECT_EQ(pacer.room(s.at_ms), s.bytes) << "step " << i;
                break;
            }
        }
    }
}

}  // namespace
