#include "testdb.h"

#include "rig.h"

#include "common/text.h"
#include "config/kr_conf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>

namespace rig {

namespace {

std::string key_prefix(db_server s)
{
    switch (s) {
    case db_server::node2:
        return "MYSQL2_";
    case db_server::tls:
        return "MYSQLTLS_";
    default:
        return "MYSQL_";
    }
}

}  // namespace

test_database::test_database(const std::string &prefix, bool decoy, db_server server)
    : prefix_(prefix), server_(server)
{
    static std::atomic<int> counter{0};
    std::ostringstream n;
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string suite = info ? info->test_suite_name() : "t";
    for (char &c : suite)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    n << "krt_" << suite.substr(0, 20) << "_" << getpid() << "_" << counter++;
    name_ = n.str();

    std::string error;
    if (!sql_run(sql_server{socket(), ""},
                 "DROP DATABASE IF EXISTS `" + name_ + "`; CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4",
                 nullptr, &error)) {
        ADD_FAILURE() << "cannot create " << name_ << ": " << error;
        return;
    }
    std::string schema = read_all(std::string(KRSH_SOURCE_DIR) + "/sql/schema.sql");
    std::string sql = replace_all(schema, "__PREFIX__", prefix_);
    if (decoy && !prefix_.empty())
        sql += replace_all(schema, "__PREFIX__", "");
    if (!sql_run(sql_server{socket(), name_}, sql, nullptr, &error))
        ADD_FAILURE() << "schema load failed: " << error;
}

test_database::~test_database()
{
    std::string error;
    sql_run(sql_server{socket(), ""}, "DROP DATABASE IF EXISTS `" + name_ + "`", nullptr, &error);
}

std::string test_database::socket() const
{
    return get(key_prefix(server_) + "SOCK");
}

int test_database::port() const
{
    return get_int(key_prefix(server_) + "PORT");
}

static void fill_common(const test_database &db)
{
    memset(&db_config, 0, sizeof db_config);
    safe_strncpy(db_config.db_user, get("MYSQL_USER").c_str(), sizeof db_config.db_user);
    safe_strncpy(db_config.db_pass, get("MYSQL_PASS").c_str(), sizeof db_config.db_pass);
    safe_strncpy(db_config.db_name, db.name().c_str(), sizeof db_config.db_name);
    safe_strncpy(db_config.db_prefix, db.prefix().c_str(), sizeof db_config.db_prefix);
    db_config.mysql_encrypt = 'n';
    db_config.mysql_ssl_verify = 'n';
    db_config.cver = 1;
    db_config.cookie_expiration = 7200;
}

void test_database::use_socket() const
{
    fill_common(*this);
    safe_strncpy(db_config.db_host, "localhost", sizeof db_config.db_host);
    safe_strncpy(db_config.db_socket, socket().c_str(), sizeof db_config.db_socket);
    db_config.db_port = 3306;
}

void test_database::use_tcp() const
{
    fill_common(*this);
    safe_strncpy(db_config.db_host, "127.0.0.1", sizeof db_config.db_host);
    db_config.db_port = port();
}

void test_database::exec(const std::string &sql) const
{
    sql_exec(sql_server{socket(), name_}, sql);
}

std::vector<std::string> test_database::rows(const std::string &sql) const
{
    return sql_rows(sql_server{socket(), name_}, sql);
}

std::string test_database::value(const std::string &sql) const
{
    auto r = rows(sql);
    return r.empty() ? std::string() : r.front();
}

std::string test_database::p(const std::string &sql) const
{
    return replace_all(sql, "__PREFIX__", prefix_);
}

}  // namespace rig
