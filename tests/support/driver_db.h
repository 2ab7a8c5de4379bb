// The database a test driver program works on, from its command line
// (--socket, --db-user, --db-pass, --db, --prefix).
#pragma once

#include "common/text.h"
#include "config/kr_conf.h"

#include <cstring>
#include <map>
#include <string>

inline void use_driver_database(std::map<std::string, std::string> &opt)
{
    memset(&db_config, 0, sizeof db_config);
    safe_strncpy(db_config.db_host, "localhost", sizeof db_config.db_host);
    safe_strncpy(db_config.db_socket, opt["--socket"].c_str(), sizeof db_config.db_socket);
    safe_strncpy(db_config.db_user, opt["--db-user"].c_str(), sizeof db_config.db_user);
    safe_strncpy(db_config.db_pass, opt["--db-pass"].c_str(), sizeof db_config.db_pass);
    safe_strncpy(db_config.db_name, opt["--db"].c_str(), sizeof db_config.db_name);
    safe_strncpy(db_config.db_prefix, opt["--prefix"].c_str(), sizeof db_config.db_prefix);
    db_config.db_port = 3306;
    db_config.mysql_encrypt = 'n';
    db_config.mysql_ssl_verify = 'n';
    db_config.cver = 1;
}
