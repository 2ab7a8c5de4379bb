// How the menu tests see that the exit key logged the user out.
#pragma once

#include "gateway.h"

#include <chrono>
#include <string>
#include <thread>

namespace menutest {

// Polls until the newest login row records the logout of the exit key; a
// bound on a hang, not a speed requirement.
inline bool wait_logout(const rig::gateway &g, int limit_seconds = 60)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    do {
        if (g.value("SELECT status FROM kr_gwactivity_logs ORDER BY id DESC LIMIT 1") == "SUCCESS: done")
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

}  // namespace menutest
