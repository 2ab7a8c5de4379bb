#include "targets.h"

#include "rig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace rig {

namespace {

const std::map<std::string, std::string> &values()
{
    static std::once_flag once;
    static std::map<std::string, std::string> *env;
    std::call_once(once, [] {
        env = new std::map<std::string, std::string>(read_env_file(dir() + "/targets.env"));
        // the accounts' passwords, in a file only root reads
        auto secrets = env->find("TARGET_SECRETS");
        if (secrets != env->end())
            env->merge(read_env_file(secrets->second));
    });
    return *env;
}

}  // namespace

bool targets_available()
{
    return access((dir() + "/targets.env").c_str(), R_OK) == 0;
}

std::string target(const std::string &key)
{
    auto it = values().find(key);
    if (it == values().end()) {
        ADD_FAILURE() << "targets.env and its secrets file have no " << key << " (is scripts/rig/targets running?)";
        return "";
    }
    return it->second;
}

int target_int(const std::string &key)
{
    return std::atoi(target(key).c_str());
}

}  // namespace rig
