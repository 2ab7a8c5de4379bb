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

// NAME=VALUE lines; '#' begins a comment line
void read_values(const std::string &path, std::map<std::string, std::string> &into)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        into[line.substr(0, eq)] = line.substr(eq + 1);
    }
}

const std::map<std::string, std::string> &values()
{
    static std::once_flag once;
    static std::map<std::string, std::string> *env;
    std::call_once(once, [] {
        env = new std::map<std::string, std::string>;
        read_values(dir() + "/targets.env", *env);
        // the accounts' passwords, in a file only root reads
        auto secrets = env->find("TARGET_SECRETS");
        if (secrets != env->end())
            read_values(secrets->second, *env);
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
