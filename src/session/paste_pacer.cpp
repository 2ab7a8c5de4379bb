#include "session/paste_pacer.h"

#include <algorithm>

long long paste_pacer::release_at() const
{
    const long long hold = taking_silently_ ? HOLD_MS : answered_ ? ECHO_HOLD_MS : PROBE_MS;
    return std::max(last_sent_, last_answer_) + hold;
}

size_t paste_pacer::room(long long now_ms)
{
    if (unlimited_)
        return UNLIMITED;
    if (in_flight_ < HOLD_LIMIT)
        return HOLD_LIMIT - in_flight_;
    if (now_ms >= release_at()) {
        unlimited_ = true;
        return UNLIMITED;
    }
    return 0;
}

long long paste_pacer::wait_ms(long long now_ms) const
{
    return std::max(0LL, release_at() - now_ms);
}

void paste_pacer::keys_queued(bool nothing_waiting, long long now_ms)
{
    if (!nothing_waiting || now_ms - last_sent_ < QUIET_MS)
        return;
    // keys after a pause begin anew (what the server still holds of those
    // before stays counted)
    if (unlimited_) {
        unlimited_ = false;
        in_flight_ = 0;
    }
    if (in_flight_ == 0)
        answered_ = taking_silently_ = false;
}

void paste_pacer::sent(size_t bytes, long long now_ms)
{
    if (!unlimited_) {
        // whether keys are answered is asked anew of keys sent once all
        // before them were answered: echo of a command line says nothing
        // of the paste after it
        if (in_flight_ == 0)
            answered_ = false;
        in_flight_ += bytes;
    }
    last_sent_ = now_ms;
}

void paste_pacer::taken(size_t bytes, long long now_ms)
{
    // a terminal that now takes keys without echo is paced from here
    if (unlimited_) {
        unlimited_ = false;
        in_flight_ = 0;
    }
    in_flight_ -= std::min(bytes, in_flight_);
    answered_ = taking_silently_ = true;
    last_answer_ = last_taken_ = now_ms;
}

void paste_pacer::output(size_t bytes, long long now_ms)
{
    // While IGNORE packets come, output is the program's, not an answer to
    // the keys; otherwise the terminal echoes what it took (a line end
    // echoes as two bytes: a little more than the keys).
    if (in_flight_ == 0 || now_ms - last_taken_ < ECHO_MS)
        return;
    in_flight_ -= std::min(bytes, in_flight_);
    answered_ = true;
    taking_silently_ = false;
    last_answer_ = now_ms;
}
