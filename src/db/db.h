// Database connections and statements.
//
// No connection outlives the operation that opened it: an operation owns a
// db_conn, connects, builds its statements with db_stmt (which escapes
// every text and writes numbers as numbers), reads the rows and lets the
// owners close everything on the way out.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class db_conn {
public:
    db_conn() = default;
    ~db_conn() { close(); }
    db_conn(const db_conn &) = delete;
    db_conn &operator=(const db_conn &) = delete;

    MYSQL *get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr && connected_; }
    void close();

    // used by db_connect / db_connect_other_node
    MYSQL *init();
    void set_connected() { connected_ = true; }

private:
    MYSQL *handle_ = nullptr;
    bool connected_ = false;
};

// 0; -1 on failure when soft; a hard failure ends the process
// (fatal_exit(1, nullptr)) after "Failed to connect to database: Error: %s\n".
// A server that stops answering fails the connect, or the statement
// waiting on it, after the bounds below.
int db_connect(db_conn &conn, bool soft);
int db_connect_other_node(db_conn &conn, const char *host, int port);

// How long a connection waits on a database that accepts and then says
// nothing: for the connect (seconds), and for each read or write of a
// statement. A stalled server would otherwise hold every login that
// touches it, with no message and no way out. A statement's wait is
// longer than the connect's: a large result may take a while to start.
//
// The writes that close the rows of a session or a login (closing_writes)
// wait longer, `closing_s` in all, for a database that stalls or restarts
// meanwhile: those rows are the evidence of what the user did, and a
// database back within a minute or two must not lose them.
struct db_time_limits {
    unsigned connect_s;
    unsigned io_s;
    unsigned closing_s = 0;
};
constexpr db_time_limits DB_TIME_LIMITS = {10, 30, 120};
// the other node only ever receives small replicated statements
constexpr db_time_limits DB_OTHER_NODE_TIME_LIMITS = {5, 10};

#ifdef KRSH_TEST_BUILD
// Shorter limits for db_connect, so that tests of a stalled server stay
// short; {0, 0} restores the built-in ones (a closing_s of 0 keeps the
// built-in wait of closing writes).
void set_test_db_time_limits(db_time_limits limits);
#endif

// While one lives, the hard connects of this thread are those of closing
// writes: a database that cannot be reached is tried again until
// `closing_s` have passed, the user told once on the terminal that the
// gateway is waiting for its database, and only then is the process ended
// as by any hard connect. Scopes nest.
class closing_writes {
public:
    closing_writes();
    ~closing_writes();
    closing_writes(const closing_writes &) = delete;
    closing_writes &operator=(const closing_writes &) = delete;
};
// Whether the calling thread is inside a closing_writes scope, and how
// long its writes wait for the database (ms).
bool in_closing_writes();
long long db_closing_wait_ms();
// Whether a statement that failed with this client error may have failed
// only because the connection did (a write that can be repeated may then
// be, on a new connection).
bool db_connection_lost(unsigned error);

// One argument of db_stmt: a text (escaped on the statement's connection),
// a signed integer or an unsigned 64-bit id, or a raw SQL fragment that the
// caller built itself from escaped parts (db_raw).
struct db_arg {
    enum kind_t { text, integer, unsigned64, raw } kind;
    std::string_view s;
    long long i = 0;
    unsigned long long u = 0;

    db_arg(std::string_view v) : kind(text), s(v) {}
    db_arg(const char *v) : kind(text), s(v ? v : "") {}
    db_arg(const std::string &v) : kind(text), s(v) {}
    db_arg(int v) : kind(integer), i(v) {}
    db_arg(long v) : kind(integer), i(v) {}
    db_arg(long long v) : kind(integer), i(v) {}
    db_arg(unsigned v) : kind(unsigned64), u(v) {}
    db_arg(unsigned long long v) : kind(unsigned64), u(v) {}
    db_arg(unsigned long v) : kind(unsigned64), u(v) {}
};
struct db_raw_tag {};
db_arg db_raw(std::string_view sql);

// Statement buffer sizes.
constexpr size_t DB_STMT_SIZE = 41000;
constexpr size_t DB_STMT_LIST_SIZE = 720000;
// the queued copy of a replicated statement
constexpr size_t DB_STMT_QUEUE_SIZE = 82000;

// Builds a statement from a template. Placeholders:
//   %P  the table prefix of kr.conf (no argument)
//   %s  the next argument, a text: escaped; the template supplies quotes
//   %d  the next argument, a signed integer (%ld, %lld likewise)
//   %u  the next argument, an unsigned 64-bit number (%lu, %llu likewise)
//       (%d and %u both accept either kind of number and write its value)
//   %r  the next argument, a raw fragment made with db_raw
//   %%  a percent sign
// A statement longer than `limit` - 1 characters is not cut: the result is
// then empty and db_query refuses to run it (a cut statement could lose
// its WHERE clause). A wrong argument kind is a programming error and
// throws std::logic_error.
std::string db_stmt(db_conn &conn, const char *tmpl, std::initializer_list<db_arg> args,
                    size_t limit = DB_STMT_SIZE);
std::string db_escape(db_conn &conn, std::string_view text);

// Runs a statement. On failure prints "Query failed (%s): Error %d: %s\n"
// and returns -1.
int db_query(db_conn &conn, const std::string &stmt);

class db_row {
public:
    db_row() = default;
    db_row(MYSQL_ROW row, unsigned long *lengths, unsigned nfields)
        : row_(row), lengths_(lengths), nfields_(nfields) {}
    explicit operator bool() const { return row_ != nullptr; }
    bool is_null(unsigned i) const { return i >= nfields_ || row_[i] == nullptr; }
    // "" for NULL or a column past the end
    const char *str(unsigned i) const { return is_null(i) ? "" : row_[i]; }
    std::string_view view(unsigned i) const;
    // atoi rules: leading digits, none read 0; NULL reads 0
    int num(unsigned i) const;
    unsigned long long unum(unsigned i) const;
    // first character, NUL for NULL or empty
    char flag(unsigned i) const { return str(i)[0]; }

private:
    MYSQL_ROW row_ = nullptr;
    unsigned long *lengths_ = nullptr;
    unsigned nfields_ = 0;
};

class db_result {
public:
    db_result() = default;
    explicit db_result(MYSQL_RES *res) : res_(res) {}
    ~db_result();
    db_result(db_result &&o) noexcept : res_(o.res_) { o.res_ = nullptr; }
    db_result &operator=(db_result &&o) noexcept;
    db_result(const db_result &) = delete;
    db_result &operator=(const db_result &) = delete;

    explicit operator bool() const { return res_ != nullptr; }
    db_row fetch();
    unsigned long long num_rows() const;

private:
    MYSQL_RES *res_ = nullptr;
};

// Streamed (mysql_use_result) or stored (mysql_store_result) result of the
// last statement. On failure prints "Result failed (%s): Error %d: %s\n"
// with the statement and returns an empty db_result.
db_result db_use_result(db_conn &conn, const std::string &stmt);
db_result db_store_result(db_conn &conn, const std::string &stmt);

// Runs a query and returns its streamed result; both failures are
// reported as above. Convenience for the common read path.
db_result db_select(db_conn &conn, const std::string &stmt);

unsigned long long db_insert_id(db_conn &conn);
