// How much of the user's keys the relay lets the server hold that its
// terminal has not taken yet.
//
// OpenSSH's sshd answers each write into a terminal that reads lines
// without echo (a password prompt, `stty -echo; base64 -d > file`) with an
// SSH_MSG_IGNORE as long as the write, and the SSH library refuses every
// packet over 40000 bytes, which ends the session. A server that holds more
// of a paste than that, because the program reads late or the server is
// busy, writes it into the terminal in pieces that large. So the relay
// keeps what the server holds below one packet's worth, counting what the
// terminal took: the IGNORE packets say it, and echo (output) answers the
// keys in a terminal that echoes. A terminal that answers none of the keys
// in flight (raw mode without echo) sends no IGNORE either and is soon left
// unpaced; one that answered some and went silent (its program stopped
// reading, and may read later without echo) is held much longer.
#pragma once

#include <cstddef>
#include <cstdint>

class paste_pacer {
public:
    // The most the server may hold that its terminal has not taken: with
    // the packet's own bytes it stays well below the library's 40000.
    static constexpr size_t HOLD_LIMIT = 32768;
    // Keys in flight that nothing has answered go on unpaced after this
    // long: the terminal sends no IGNORE packets.
    static constexpr long long PROBE_MS = 1000;
    // A terminal that echoed and went silent is held this long ...
    static constexpr long long ECHO_HOLD_MS = 10000;
    // ... one that took keys without echo this long (its program does not
    // read now); then the keys go on unpaced.
    static constexpr long long HOLD_MS = 30000;
    // Output after IGNORE packets stopped this long is echo again.
    static constexpr long long ECHO_MS = 1000;
    // Keys after a pause this long, with all before them sent, begin anew.
    static constexpr long long QUIET_MS = 1000;
    static constexpr size_t UNLIMITED = SIZE_MAX;

    // Bytes that may go to the server now (UNLIMITED: any).
    size_t room(long long now_ms);
    // Milliseconds until time alone may change the room while it is 0.
    long long wait_ms(long long now_ms) const;

    // The user's keys were queued for the server; `nothing_waiting`: all
    // before them had been sent.
    void keys_queued(bool nothing_waiting, long long now_ms);
    // `bytes` went to the server.
    void sent(size_t bytes, long long now_ms);
    // The server said its terminal took `bytes` (an IGNORE packet).
    void taken(size_t bytes, long long now_ms);
    // The server sent `bytes` of output.
    void output(size_t bytes, long long now_ms);

private:
    long long release_at() const;

    size_t in_flight_ = 0;
    bool unlimited_ = false;
    // the terminal answered some of the keys in flight (since all before
    // them were answered)
    bool answered_ = false;
    // its last answer was an IGNORE packet
    bool taking_silently_ = false;
    long long last_sent_ = 0;
    long long last_answer_ = 0;
    long long last_taken_ = -ECHO_MS;
};
