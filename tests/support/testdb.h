// A private database on one of the rig's MariaDB servers, with the
// project's schema loaded under a table prefix, dropped at the end.
#pragma once

#include <string>
#include <vector>

namespace rig {

enum class db_server { main, node2, tls };

class test_database {
public:
    // prefix: the table prefix ("" for none); decoy: also load an
    // unprefixed copy of the tables, so that a statement that forgets the
    // prefix reads the wrong (empty) tables.
    explicit test_database(const std::string &prefix = "kr_", bool decoy = false,
                           db_server server = db_server::main);
    ~test_database();
    test_database(const test_database &) = delete;
    test_database &operator=(const test_database &) = delete;

    const std::string &name() const { return name_; }
    const std::string &prefix() const { return prefix_; }

    // Points the shell's db_config at this database (socket, user kr).
    void use_socket() const;
    void use_tcp() const;

    // Runs SQL as the server's root user; fails the test on error.
    void exec(const std::string &sql) const;
    // Runs a query as root, rows as tab-separated lines (NULL as "NULL").
    std::vector<std::string> rows(const std::string &sql) const;
    std::string value(const std::string &sql) const;

    // Replaces __PREFIX__ in a statement with this database's prefix.
    std::string p(const std::string &sql) const;

    std::string socket() const;
    int port() const;

private:
    std::string name_;
    std::string prefix_;
    db_server server_;
};

}  // namespace rig
