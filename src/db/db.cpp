#include "db/db.h"

#include "common/clock.h"
#include "common/i18n.h"
#include "common/privilege.h"
#include "common/term.h"
#include "common/text.h"
#include "config/kr_conf.h"

#include <errmsg.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

// The template of the last statement that db_stmt refused on this thread,
// so that the refusal names what was not run without showing its values.
thread_local std::string refused_template;

const char *const TLS_KEY_CERT_MISSING = "Encryption enabled but key and/or cert not specified";
const char *const TLS_NOTHING_GIVEN = "Encryption enabled but neither key and cert nor ca specified";

// Sets the TLS options of kr.conf on a fresh handle. Returns the reason
// why the configuration is unusable, or nullptr. `lenient` keeps setting
// the remaining options after a problem (the other node's connect only
// warns about it).
const char *set_tls_options(MYSQL *h, bool lenient)
{
    const db_configuration &c = db_config;
    const char *problem = nullptr;
    my_bool on = 1;
    mysql_optionsv(h, MYSQL_OPT_SSL_ENFORCE, &on);
    if (c.mysql_ssl_verify == 'y')
        mysql_optionsv(h, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);

    bool key = c.mysql_ssl_key[0] != '\0';
    bool cert = c.mysql_ssl_cert[0] != '\0';
    bool ca = c.mysql_ssl_ca[0] != '\0';
    if (key && cert) {
        mysql_optionsv(h, MYSQL_OPT_SSL_KEY, c.mysql_ssl_key);
        mysql_optionsv(h, MYSQL_OPT_SSL_CERT, c.mysql_ssl_cert);
        if (ca)
            mysql_optionsv(h, MYSQL_OPT_SSL_CA, c.mysql_ssl_ca);
    } else if (key || cert) {
        // half a key pair is never set: the library would fail the whole
        // connect on it, while the other node's connect must go on
        problem = TLS_KEY_CERT_MISSING;
    } else if (ca) {
        mysql_optionsv(h, MYSQL_OPT_SSL_CA, c.mysql_ssl_ca);
    } else {
        problem = TLS_NOTHING_GIVEN;
    }
    if (problem && !lenient)
        return problem;

    if (c.mysql_ssl_capath[0] != '\0')
        mysql_optionsv(h, MYSQL_OPT_SSL_CAPATH, c.mysql_ssl_capath);
    if (c.mysql_ssl_cipher[0] != '\0')
        mysql_optionsv(h, MYSQL_OPT_SSL_CIPHER, c.mysql_ssl_cipher);
    return problem;
}

#ifdef KRSH_TEST_BUILD
std::atomic<unsigned> test_connect_s{0}, test_io_s{0}, test_closing_s{0};
#endif

db_time_limits time_limits()
{
    db_time_limits limits = DB_TIME_LIMITS;
#ifdef KRSH_TEST_BUILD
    if (unsigned c = test_connect_s.load()) {
        limits.connect_s = c;
        limits.io_s = test_io_s.load();
    }
    if (unsigned c = test_closing_s.load())
        limits.closing_s = c;
#endif
    return limits;
}

thread_local int closing_depth = 0;
// Closing writes that wait right now, on any thread: the first tells the
// user, the others have nothing to add.
std::atomic<int> closing_waiters{0};

void set_common_options(MYSQL *h, db_time_limits limits)
{
    // escaping depends on the connection's character set
    mysql_optionsv(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_optionsv(h, MYSQL_OPT_CONNECT_TIMEOUT, &limits.connect_s);
    mysql_optionsv(h, MYSQL_OPT_READ_TIMEOUT, &limits.io_s);
    mysql_optionsv(h, MYSQL_OPT_WRITE_TIMEOUT, &limits.io_s);
}

// The TLS files named in kr.conf (key, certificate, CA) may be readable by
// the installation's group alone: the connect reads them.
bool real_connect(MYSQL *h, const char *host, unsigned port, const char *socket)
{
    group_scope tls(group_use::database_tls, db_config.mysql_encrypt == 'y');
    return mysql_real_connect(h, host, db_config.db_user, db_config.db_pass, db_config.db_name, port, socket, 0) !=
           nullptr;
}

void report_query_failure(const char *format, db_conn &conn, const std::string &stmt)
{
    fprintf(stderr, format, stmt.c_str(), conn.get() ? mysql_errno(conn.get()) : 0,
            conn.get() ? mysql_error(conn.get()) : "");
}

// A refused statement arrives here empty; report it like a failed one.
bool report_if_refused(const char *format, const std::string &stmt)
{
    if (!stmt.empty())
        return false;
    std::string what = refused_template;
    refused_template.clear();
    fprintf(stderr, format, what.c_str(), 0,
            _("statement too long for its buffer, not run"));
    return true;
}

void append_number(std::string &out, const db_arg &a)
{
    if (a.kind == db_arg::integer)
        out += std::to_string(a.i);
    else
        out += std::to_string(a.u);
}

}  // namespace

#ifdef KRSH_TEST_BUILD
void set_test_db_time_limits(db_time_limits limits)
{
    test_io_s = limits.io_s;
    test_closing_s = limits.closing_s;
    test_connect_s = limits.connect_s;
}
#endif

closing_writes::closing_writes()
{
    ++closing_depth;
}

closing_writes::~closing_writes()
{
    --closing_depth;
}

bool in_closing_writes()
{
    return closing_depth > 0;
}

long long db_closing_wait_ms()
{
    return time_limits().closing_s * 1000LL;
}

bool db_connection_lost(unsigned error)
{
    return error == CR_SERVER_GONE_ERROR || error == CR_SERVER_LOST || error == CR_SERVER_LOST_EXTENDED;
}

void db_conn::close()
{
    if (handle_)
        mysql_close(handle_);
    handle_ = nullptr;
    connected_ = false;
}

MYSQL *db_conn::init()
{
    close();
    handle_ = mysql_init(nullptr);
    return handle_;
}

namespace {

// One connect with `limits`: true, or false with the reason.
bool connect_once(db_conn &conn, db_time_limits limits, std::string &reason)
{
    MYSQL *h = conn.init();
    if (!h) {
        reason = "out of memory";
        return false;
    }
    set_common_options(h, limits);
    if (db_config.mysql_encrypt == 'y') {
        if (const char *problem = set_tls_options(h, false)) {
            reason = problem;
            conn.close();
            return false;
        }
    }
    const char *socket = nullptr;
    unsigned port = static_cast<unsigned>(db_config.db_port);
    if (db_config.db_socket[0] != '\0') {
        socket = db_config.db_socket;
        port = 0;
    }
    if (real_connect(h, db_config.db_host, port, socket)) {
        conn.set_connected();
        return true;
    }
    reason = mysql_error(h);
    conn.close();
    return false;
}

void report_connect_failure(const std::string &reason)
{
    // before the login's log is standard error, the log gets the cause too:
    // the operator a user calls has nothing else to look at
    char line[1024];
    snprintf(line, sizeof line, _("Failed to connect to database: Error: %s\n"), reason.c_str());
    fputs(line, stderr);
    session_log_early(line);
}

// A closing write that waits for the database: the user hears it once,
// whichever closing write waits first; the log gets each.
class closing_wait {
public:
    explicit closing_wait(unsigned bound_s) : bound_s_(bound_s) {}
    ~closing_wait()
    {
        if (!waiting_)
            return;
        --closing_waiters;
        fprintf(stderr, "Database answered after %lld s of waiting\n", (clock_ms() - start_) / 1000);
    }
    closing_wait(const closing_wait &) = delete;
    closing_wait &operator=(const closing_wait &) = delete;

    void begin()
    {
        if (waiting_)
            return;
        waiting_ = true;
        start_ = clock_ms();
        fprintf(stderr, "Database not answering: the write that closes a row waits for it, up to %u s\n",
                bound_s_);
        // only a terminal is told: a pass-through's output is its protocol
        if (closing_waiters++ == 0 && isatty(STDOUT_FILENO)) {
            std::string text = std::string("\r\n") + _("The gateway is waiting for its database...") + "\r\n";
            fd_write_all(STDOUT_FILENO, text.data(), text.size());
        }
    }

private:
    unsigned bound_s_;
    bool waiting_ = false;
    long long start_ = 0;
};

// The hard connect of a closing write: tried again, a second apart at
// most, until the bound has passed (no attempt reaches past it), then the
// process ends as on any failed hard connect.
int connect_for_closing_write(db_conn &conn, db_time_limits limits)
{
    const long long deadline = clock_ms() + limits.closing_s * 1000LL;
    closing_wait wait(limits.closing_s);
    for (;;) {
        db_time_limits attempt = limits;
        long long left_s = (deadline - clock_ms() + 999) / 1000;
        attempt.connect_s = static_cast<unsigned>(std::clamp(left_s, 1LL, static_cast<long long>(limits.connect_s)));
        std::string reason;
        if (connect_once(conn, attempt, reason))
            return 0;
        report_connect_failure(reason);
        long long left_ms = deadline - clock_ms();
        if (left_ms <= 0)
            fatal_exit(1, nullptr);
        wait.begin();
        poll(nullptr, 0, static_cast<int>(std::min(left_ms, 1000LL)));
    }
}

}  // namespace

int db_connect(db_conn &conn, bool soft)
{
    const db_time_limits limits = time_limits();
    if (!soft && closing_depth > 0 && limits.closing_s > 0)
        return connect_for_closing_write(conn, limits);
    std::string reason;
    if (connect_once(conn, limits, reason))
        return 0;
    report_connect_failure(reason);
    if (soft)
        return -1;
    fatal_exit(1, nullptr);
}

int db_connect_other_node(db_conn &conn, const char *host, int port)
{
    int probe = -1;
    if (tcp_connect(&probe, host, port, 5, true) < 0) {
        fputs(_("Other node down\n"), stderr);
        return -1;
    }
    if (probe >= 0)
        ::close(probe);

    MYSQL *h = conn.init();
    if (!h) {
        fprintf(stderr, _("Failed to connect to remote database: Error: %s\n"), "out of memory");
        return -1;
    }
    // a peer that accepts TCP and never answers must not hold the login
    set_common_options(h, DB_OTHER_NODE_TIME_LIMITS);
    if (db_config.mysql_encrypt == 'y') {
        if (const char *warning = set_tls_options(h, true))
            fputs(warning, stderr);
    }
    unsigned tcp = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(h, MYSQL_OPT_PROTOCOL, &tcp);
    if (!real_connect(h, host, static_cast<unsigned>(port), nullptr)) {
        fprintf(stderr, _("Failed to connect to remote database: Error: %s\n"), mysql_error(h));
        conn.close();
        return -1;
    }
    conn.set_connected();
    return 0;
}

db_arg db_raw(std::string_view sql)
{
    db_arg a(sql);
    a.kind = db_arg::raw;
    return a;
}

std::string db_escape(db_conn &conn, std::string_view text)
{
    if (!conn.get())
        throw std::logic_error("db_escape needs an initialised connection");
    std::string out(text.size() * 2 + 1, '\0');
    unsigned long n = mysql_real_escape_string(conn.get(), out.data(), text.data(),
                                               static_cast<unsigned long>(text.size()));
    if (n == static_cast<unsigned long>(-1))
        throw std::logic_error("mysql_real_escape_string failed");
    out.resize(n);
    return out;
}

std::string db_stmt(db_conn &conn, const char *tmpl, std::initializer_list<db_arg> args,
                    size_t limit)
{
    std::string out;
    auto next = args.begin();
    auto take = [&](const char *what) -> const db_arg & {
        if (next == args.end())
            throw std::logic_error(std::string("db_stmt: no argument for ") + what + " in " + tmpl);
        return *next++;
    };

    for (const char *p = tmpl; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        ++p;
        // length modifiers carry no meaning: the argument knows its kind
        while (*p == 'l')
            ++p;
        switch (*p) {
        case '%':
            out += '%';
            break;
        case 'P':
            out += db_config.db_prefix;
            break;
        case 's': {
            const db_arg &a = take("%s");
            if (a.kind != db_arg::text)
                throw std::logic_error(std::string("db_stmt: %s needs a text in ") + tmpl);
            out += db_escape(conn, a.s);
            break;
        }
        case 'd':
        case 'u': {
            const db_arg &a = take("a number");
            if (a.kind != db_arg::integer && a.kind != db_arg::unsigned64)
                throw std::logic_error(std::string("db_stmt: a number is needed in ") + tmpl);
            append_number(out, a);
            break;
        }
        case 'r': {
            const db_arg &a = take("%r");
            if (a.kind != db_arg::raw)
                throw std::logic_error(std::string("db_stmt: %r needs db_raw() in ") + tmpl);
            out += a.s;
            break;
        }
        default:
            throw std::logic_error(std::string("db_stmt: unknown placeholder in ") + tmpl);
        }
        if (out.size() >= limit)
            break;
    }
    if (next != args.end() && out.size() < limit)
        throw std::logic_error(std::string("db_stmt: too many arguments for ") + tmpl);

    if (out.size() >= limit) {
        refused_template = tmpl;
        return std::string();
    }
    return out;
}

int db_query(db_conn &conn, const std::string &stmt)
{
    if (report_if_refused(_("Query failed (%s): Error %d: %s\n"), stmt))
        return -1;
    if (!conn.get() ||
        mysql_real_query(conn.get(), stmt.data(), static_cast<unsigned long>(stmt.size())) != 0) {
        report_query_failure(_("Query failed (%s): Error %d: %s\n"), conn, stmt);
        return -1;
    }
    return 0;
}

std::string_view db_row::view(unsigned i) const
{
    if (is_null(i))
        return {};
    return std::string_view(row_[i], lengths_ ? lengths_[i] : std::char_traits<char>::length(row_[i]));
}

int db_row::num(unsigned i) const
{
    long v = std::strtol(str(i), nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

unsigned long long db_row::unum(unsigned i) const
{
    return std::strtoull(str(i), nullptr, 10);
}

db_result::~db_result()
{
    if (res_)
        mysql_free_result(res_);
}

db_result &db_result::operator=(db_result &&o) noexcept
{
    if (this != &o) {
        if (res_)
            mysql_free_result(res_);
        res_ = o.res_;
        o.res_ = nullptr;
    }
    return *this;
}

db_row db_result::fetch()
{
    if (!res_)
        return {};
    MYSQL_ROW row = mysql_fetch_row(res_);
    if (!row)
        return {};
    return db_row(row, mysql_fetch_lengths(res_), mysql_num_fields(res_));
}

unsigned long long db_result::num_rows() const
{
    return res_ ? mysql_num_rows(res_) : 0;
}

db_result db_use_result(db_conn &conn, const std::string &stmt)
{
    MYSQL_RES *res = conn.get() ? mysql_use_result(conn.get()) : nullptr;
    if (!res)
        report_query_failure(_("Result failed (%s): Error %d: %s\n"), conn, stmt);
    return db_result(res);
}

db_result db_store_result(db_conn &conn, const std::string &stmt)
{
    MYSQL_RES *res = conn.get() ? mysql_store_result(conn.get()) : nullptr;
    if (!res)
        report_query_failure(_("Result failed (%s): Error %d: %s\n"), conn, stmt);
    return db_result(res);
}

db_result db_select(db_conn &conn, const std::string &stmt)
{
    if (db_query(conn, stmt) != 0)
        return db_result();
    return db_use_result(conn, stmt);
}

unsigned long long db_insert_id(db_conn &conn)
{
    return conn.get() ? mysql_insert_id(conn.get()) : 0;
}
