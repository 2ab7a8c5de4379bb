// The database a test driver program works on, from its command line
// (--socket, --rig-env, --db, --prefix). The account and its password come
// from the rig.env that --rig-env names (MYSQL_USER, MYSQL_PASS), which
// only root reads: a password given as an argument is every account's to
// read while the driver runs.
#pragma once

#include "common/text.h"
#include "config/kr_conf.h"

#include <cstring>
#include <fstream>
#include <map>
#include <string>

// The value of KEY=VALUE in an env file, "" when it has none.
inline std::string driver_env_value(const std::string &path, const std::string &key)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + "=") == 0)
            return line.substr(key.size() + 1);
    return "";
}

inline void use_driver_database(std::map<std::string, std::string> &opt)
{
    memset(&db_config, 0, sizeof db_config);
    safe_strncpy(db_config.db_host, "localhost", sizeof db_config.db_host);
    safe_strncpy(db_config.db_socket, opt["--socket"].c_str(), sizeof db_config.db_socket);
    safe_strncpy(db_config.db_user, driver_env_value(opt["--rig-env"], "MYSQL_USER").c_str(),
                 sizeof db_config.db_user);
    safe_strncpy(db_config.db_pass, driver_env_value(opt["--rig-env"], "MYSQL_PASS").c_str(),
                 sizeof db_config.db_pass);
    safe_strncpy(db_config.db_name, opt["--db"].c_str(), sizeof db_config.db_name);
    safe_strncpy(db_config.db_prefix, opt["--prefix"].c_str(), sizeof db_config.db_prefix);
    db_config.db_port = 3306;
    db_config.mysql_encrypt = 'n';
    db_config.mysql_ssl_verify = 'n';
    db_config.cver = 1;
}
