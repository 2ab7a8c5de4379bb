// The target sshd instances and accounts that scripts/rig/targets runs.
#pragma once

#include <string>

namespace rig {

// True when RIGDIR/targets.env exists.
bool targets_available();
// A value of RIGDIR/targets.env or of the accounts' passwords file it
// names (TARGET_SECRETS); fails the current test when it is missing.
std::string target(const std::string &key);
int target_int(const std::string &key);

}  // namespace rig
