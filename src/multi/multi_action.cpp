#include "multi/multi_action.h"

#include "common/clock.h"
#include "common/i18n.h"
#include "common/owners.h"
#include "common/screen_text.h"
#include "common/term.h"
#include "common/text.h"
#include "common/wait.h"
#include "config/secrets.h"
#include "db/activity.h"
#include "db/preferences.h"
#include "db/settings.h"
#include "db/user.h"
#include "login/login_state.h"
#include "session/activity_time.h"
#include "session/banner.h"
#include "session/dispatcher.h"
#include "session/line_checks.h"
#include "session/prompt_input.h"
#include "session/prompt_line.h"
#include "session/server_gate.h"
#include "session/session.h"
#include "session/user_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <mysql.h>
#include <pthread.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

int mexec_next_index = 0;
int mexec_count = 0;
std::mutex mexec_queue_mutex;

namespace {

constexpr size_t worker_stack_size = 524288;
// The local path of a copy: the home directory, "/" and the typed name.
constexpr size_t local_path_width = 256;


class thread_attributes {
public:
    thread_attributes() { ok_ = pthread_attr_init(&attr_) == 0; }
    ~thread_attributes()
    {
        if (ok_)
            pthread_attr_destroy(&attr_);
    }
    thread_attributes(const thread_attributes &) = delete;
    thread_attributes &operator=(const thread_attributes &) = delete;
    // null when the attributes could not be set up: the library defaults
    const pthread_attr_t *get() const { return ok_ ? &attr_ : nullptr; }
    void set_stack_size(size_t size)
    {
        if (ok_)
            pthread_attr_setstacksize(&attr_, size);
    }

private:
    pthread_attr_t attr_;
    bool ok_ = false;
};

// One call of the action.
struct multi_action {
    int mode = 0;
    server_record *server = nullptr;  // the one server of a copy
    int n = 0;
    std::string tag;
    std::string run_id;
    std::string home;
    std::unique_ptr<session_line_checks> checks;

    bool whole_selection() const { return server == nullptr; }
    // The id and name of the action's server i.
    int id_at(int i) const { return server ? server->id : menu_servers[static_cast<size_t>(i)]->id; }
    const char *name_at(int i) const { return server ? server->name : menu_servers[static_cast<size_t>(i)]->name; }
};

// Descriptors one server of a parallel run holds at once at most: its
// socket, its recordings (input, full, output), a copied file and the log
// directory while a recording is made.
constexpr rlim_t descriptors_per_server = 6;
// Left to the login itself while a run goes on: the database, krsh.log and
// what the libraries open.
constexpr rlim_t descriptors_kept = 16;

// The descriptors the process holds now; -1 when they cannot be counted.
long descriptors_in_use()
{
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir("/proc/self/fd"), closedir);
    if (!dir)
        return -1;
    long count = 0;
    while (const dirent *entry = readdir(dir.get()))
        if (entry->d_name[0] != '.')
            ++count;
    return count - 1;  // the listing's own
}

// The open files limit of one parallel run: the soft limit raised within
// the hard one as far as the run needs, and given back when the run ends
// (programs the user starts later get the limit the account was given).
class run_open_files {
public:
    explicit run_open_files(int servers)
    {
        if (getrlimit(RLIMIT_NOFILE, &saved_) != 0 || saved_.rlim_cur == RLIM_INFINITY)
            return;
        in_use_ = descriptors_in_use();
        if (in_use_ < 0)
            return;
        const rlim_t need =
            static_cast<rlim_t>(in_use_) + descriptors_kept + descriptors_per_server * static_cast<rlim_t>(servers);
        limit_ = saved_.rlim_cur;
        if (need > saved_.rlim_cur && saved_.rlim_max > saved_.rlim_cur) {
            rlimit raised = saved_;
            raised.rlim_cur = std::min(need, saved_.rlim_max);
            if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
                limit_ = raised.rlim_cur;
                raised_ = true;
            }
        }
        known_ = true;
    }
    ~run_open_files()
    {
        if (raised_)
            setrlimit(RLIMIT_NOFILE, &saved_);
    }
    run_open_files(const run_open_files &) = delete;
    run_open_files &operator=(const run_open_files &) = delete;

    // How many of `wanted` servers the limit leaves room for at a time;
    // krsh.log says when that is fewer. of: the servers of the run.
    int room(int wanted, int of) const
    {
        if (!known_)
            return wanted;
        const rlim_t used = static_cast<rlim_t>(in_use_) + descriptors_kept;
        const rlim_t fit = limit_ > used ? (limit_ - used) / descriptors_per_server : 0;
        if (fit >= static_cast<rlim_t>(wanted))
            return wanted;
        fprintf(stderr, "Open files limit %llu (%ld in use) leaves room for %d of %d servers at a time\n",
                static_cast<unsigned long long>(limit_), in_use_, static_cast<int>(fit), of);
        return static_cast<int>(fit);
    }

private:
    rlimit saved_{};
    rlim_t limit_ = 0;
    long in_use_ = 0;
    bool known_ = false;
    bool raised_ = false;
};

enum class next_step { prompt, leave };

const char *selection_kind()
{
    return selected_group < 0 ? _("list") : _("group");
}

void print_error_line(const char *text)
{
    printf("\r\n\033[0;31m%s\033[0m\n", text);
    fflush(stdout);
}

void print_path_error(const char *text)
{
    printf("\r\n\033[0;31m%s\033[0m\n\n", text);
    fflush(stdout);
}

void print_refusal(const char *text)
{
    printf("\r\n%s\r\n\n", text);
    fflush(stdout);
}

void skip_banner(const char *name, const char *message, int lock)
{
    print_server_banner(name, nullptr, message, lock);
}

// Why a server of a run or of the walk is skipped; null when it is not.
const char *skip_reason(gate_result gate)
{
    return gate == gate_result::not_found ? _("Server not found. Skipping.") : gate_refusal_text(gate);
}

int session_on(const server_record &server, const mexec_job &job)
{
    return open_server_session(terminal_type, gateway_login_name(), current_user, gwactivity_id, user_preferences,
                               site_settings, server, job.command.c_str(), job.mode,
                               job.second_path ? job.second_path->c_str() : nullptr, job.run_id.c_str(),
                               log_key_material);
}

// ---- one command or copy on every server ------------------------------------

// why: what keeps the run from going in parallel, for the log
void run_servers_one_by_one(const multi_action &a, const mexec_job &parallel_job, const std::string &why)
{
    fprintf(stderr, "Running on %d server(s) one at a time: %s\n", a.n, why.c_str());
    // a copy watched one server at a time may ask for a missing name or
    // password, so it carries no run id
    mexec_job job = parallel_job;
    if (job.mode != 'S')
        job.run_id.clear();
    // a hang-up leaves the servers not yet started alone
    for (int i = 0; i < a.n && !hangup_pending(); ++i) {
        auto server = new_server_record();
        gate_result gate = prepare_server_session(*server, a.id_at(i));
        if (gate == gate_result::open)
            session_on(*server, job);
        else
            skip_banner(a.name_at(i), skip_reason(gate), 0);
        last_activity = clock_now();
    }
}

// False when not a single worker could be started.
bool run_servers_in_parallel(const mexec_job &job, int threads_wanted)
{
    std::vector<pthread_t> threads;
    try {
        threads.reserve(static_cast<size_t>(threads_wanted));
    } catch (const std::bad_alloc &) {
        fputs("WARNING: Could not allocate memory for threads\n", stderr);
        return false;
    }
    thread_attributes attr;
    attr.set_stack_size(worker_stack_size);
    for (int k = 0; k < threads_wanted; ++k) {
        pthread_t thread;
        int rc = pthread_create(&thread, attr.get(), mexec_worker, const_cast<mexec_job *>(&job));
        if (rc != 0) {
            // the workers already running take every server between them
            fprintf(stderr, "Cannot create more thread (%d): %d\n", static_cast<int>(threads.size()), rc);
            break;
        }
        threads.push_back(thread);
    }
    if (threads.empty())
        return false;
    fprintf(stderr, "Running on %d server(s), %zu at a time\n", mexec_count, threads.size());
    for (pthread_t thread : threads) {
        pthread_join(thread, nullptr);
        last_activity = clock_now();
    }
    return true;
}

void run_on_servers(const multi_action &a, const mexec_job &job)
{
    session_start = clock_now();
    arm_interrupt();
    {
        std::lock_guard<std::mutex> lock(mexec_queue_mutex);
        mexec_next_index = 0;
        mexec_count = a.n;
    }
    const int wanted = std::min(a.n, site_settings.mexec_concurrency);
    if (!a.whole_selection() || a.n <= 1) {
        run_servers_one_by_one(a, job, "a single server");
    } else if (wanted <= 1) {
        run_servers_one_by_one(a, job,
                               "the setting mexec_concurrency is " + std::to_string(site_settings.mexec_concurrency));
    } else {
        run_open_files files(wanted);
        const int threads = files.room(wanted, a.n);
        if (threads <= 1)
            run_servers_one_by_one(a, job, "the open files limit");
        else if (!run_servers_in_parallel(job, threads))
            run_servers_one_by_one(a, job, "no worker thread could be started");
    }
    disarm_interrupt();
    account_remote_time();
    last_activity = key_time;
}

// ---- the parallel shell ------------------------------------------------------

void run_command_line(const multi_action &a, const std::string &line, size_t typed_length)
{
    if (line == "mxhistory") {
        list_history();
        return;
    }
    line_verdict verdict = check_prompt_line(line, typed_length, site_settings, *a.checks);
    if (verdict == line_verdict::too_long)
        print_error_line(_("Sorry, command is too long."));
    else if (verdict == line_verdict::dangerous)
        print_refusal(_("Sorry, this command is dangerous!"));
    else if (verdict == line_verdict::not_allowed)
        print_refusal(_("Sorry, this command is not allowed!"));
    if (verdict != line_verdict::run)
        return;
    mexec_job job{line, 'S', std::nullopt, a.run_id};
    run_on_servers(a, job);
}

// ---- copies ------------------------------------------------------------------

std::string local_path(const multi_action &a, const char *name)
{
    std::string path = a.home + "/" + name;
    if (path.size() > local_path_width - 1)
        path.resize(local_path_width - 1);
    return path;
}

bool source_acceptable(const multi_action &a, const std::string &line, size_t typed_length)
{
    // An upload's whole local path must fit: a cut one would name another file.
    if (typed_length + a.home.size() > local_path_width ||
        (a.mode == 1 && a.home.size() + 1 + typed_length > local_path_width - 1)) {
        print_error_line(_("Sorry, file path is too long."));
        return false;
    }
    if (line.find("..") != std::string::npos) {
        print_error_line(_("Sorry, file path should not contain '..'"));
        return false;
    }
    if (a.mode == 1) {
        std::string path = local_path(a, line.c_str());
        struct stat st;
        int fd = open_upload_source(path.c_str(), &st);
        if (fd < 0) {
            int err = errno;
            std::string text = printable_text(path.c_str());
            printf("\r\n\033[0;31m");
            printf(_("Cannot open source file (%s): %s"), text.c_str(),
                   err == EINVAL ? _("Not a regular file") : strerror(err));
            printf("\033[0m\n");
            fflush(stdout);
            return false;
        }
        close(fd);
        return true;
    }
    if (line[0] != '/') {
        print_path_error(_("Source file needs absolute path (starting with '/')."));
        return false;
    }
    if (line.back() == '/') {
        print_path_error(_("Source should be a file, not a directory."));
        return false;
    }
    return true;
}

// Asks the destination of an accepted source and runs the copy.
next_step copy_to_destination(const multi_action &a, const std::string &source)
{
    std::string prompt = std::string("\001\033[0;33m\002") + _("[Destination file]>") + "\001\033[0m\002 ";
    for (;;) {
        if (hangup_pending())
            return next_step::leave;
        prompt_input input = read_prompt_line(prompt.c_str());
        last_activity = clock_now();
        if (hangup_pending())
            return next_step::leave;
        if (!input.line)
            return next_step::prompt;
        if (input.too_long) {
            print_error_line(_("Sorry, file path is too long."));
            continue;
        }
        if (trim_whitespace(input.line.get()) == 0) {
            print_path_error(_("Destination file should be specified."));
            continue;
        }
        std::string destination = input.line.get();
        if (destination == "exit")
            return next_step::leave;
        if (destination == "abort")
            return next_step::prompt;
        mexec_job job;
        if (a.mode == 1) {
            if (destination[0] != '/') {
                print_path_error(_("Destination file needs absolute path (starting with '/')."));
                continue;
            }
            if (destination.back() == '/') {
                print_path_error(_("Destination should be a file, not a directory."));
                continue;
            }
            job = mexec_job{local_path(a, source.c_str()), 'C', destination, a.run_id};
        } else {
            // the download lands under the home directory and nowhere else
            if (destination.find("..") != std::string::npos) {
                print_path_error(_("Sorry, file path should not contain '..'"));
                continue;
            }
            job = mexec_job{source, 'D', local_path(a, destination.c_str()), a.run_id};
        }
        run_on_servers(a, job);
        return next_step::prompt;
    }
}

// ---- the prompt loop ---------------------------------------------------------

std::string show_prompt(const multi_action &a)
{
    std::string name = printable_text(selected_name);
    if (a.mode == 0)
        return std::string("\001\033[0;33m\002[") + selection_kind() + ":" + name + "]#\001\033[0m\002 ";
    const char *kind = a.whole_selection() ? selection_kind() : _("server");
    std::string home = printable_text(a.home.c_str());
    if (a.mode == 1)
        printf(_("Secure copy to %s: %s. [Enter the source file path relative to %s]"), kind, name.c_str(),
               home.c_str());
    else
        printf(_("Secure copy from %s: %s. [Enter the destination file path relative to %s]"), kind, name.c_str(),
               home.c_str());
    printf("\r\n");
    return std::string("\001\033[0;33m\002") + _("[Source file]>") + "\001\033[0m\002 ";
}

void prompt_loop(multi_action &a)
{
    while (!hangup_pending()) {
        prompt_time = clock_now();
        last_activity = prompt_time;
        printf("\r\n\n\n\033[0;32m");
        std::string prompt = show_prompt(a);
        fflush(stdout);
        prompt_input input = read_prompt_line(prompt.c_str());
        account_idle_time();
        // a line cut short by a hang-up is never run
        if (!input.line || hangup_pending())
            return;
        size_t typed_length = trim_whitespace(input.line.get());
        if (typed_length == 0 && !input.too_long)
            continue;
        if (a.whole_selection())
            a.run_id = multi_run_id(a.tag, current_user.id, key_time);

        // refused before any expansion, and kept out of the history
        std::optional<std::string> line;
        if (!input.too_long && typed_length <= max_command_line)
            line = a.mode == 0 ? expand_history_line(input.line.get()) : std::string(input.line.get());
        if (!line) {
            print_error_line(a.mode == 0 ? _("Sorry, command is too long.") : _("Sorry, file path is too long."));
            continue;
        }
        if (a.mode == 0)
            add_stamped_history(*line);
        if (*line == "exit" || *line == "logout" || *line == "quit")
            return;
        if (a.mode == 0) {
            run_command_line(a, *line, typed_length);
        } else if (source_acceptable(a, *line, typed_length)) {
            if (copy_to_destination(a, *line) == next_step::leave)
                return;
        }
    }
}

// ---- the one-by-one walk -----------------------------------------------------

// The answer byte, taken as soon as it is typed (still echoed); 0 when the
// input has ended or failed, so that a closed terminal ends the walk
// instead of asking for ever.
char read_answer()
{
    struct termios saved;
    const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        struct termios single = saved;
        single.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        single.c_cc[VMIN] = 1;
        single.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &single);
    }
    char c = 0;
    if (read_when_ready(STDIN_FILENO, &c, 1) != 1)
        c = 0;
    if (terminal)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return c;
}

void walk_one_by_one(const multi_action &a)
{
    for (int i = 0; i < a.n && !hangup_pending(); ++i) {
        std::string name = printable_text(a.name_at(i));
        prompt_time = clock_now();
        last_activity = prompt_time;
        char answer = 0;
        for (;;) {
            drain_stdin();
            printf("\r\n\n");
            printf(i == 0 ? _("Login to server (%s)?") : _("Continue to next server (%s)?"), name.c_str());
            printf(" [y/s/x]: ");
            fflush(stdout);
            answer = read_answer();
            last_activity = clock_now();
            if (answer == 0)
                break;
            drain_stdin();
            if (strchr("yYsSxX", answer))
                break;
            printf("\r\n%s", _("Invalid option."));
        }
        account_idle_time();
        if (answer == 0 || answer == 'x' || answer == 'X') {
            printf("\r\n\n");
            fflush(stdout);
            return;
        }
        if (answer == 's' || answer == 'S') {
            printf("\r\n");
            printf(_("Skipping %s ..."), name.c_str());
            fflush(stdout);
            continue;
        }
        // the answer is taken without Enter: end its line before the login
        printf("\r\n");
        fflush(stdout);
        auto server = new_server_record();
        gate_result gate = prepare_server_session(*server, a.id_at(i));
        if (gate != gate_result::open) {
            skip_banner(a.name_at(i), skip_reason(gate), 0);
            continue;
        }
        run_timed_session(*server);
        // the session is remote time, not idle time, also after the last server
        last_activity = key_time;
        prompt_time = key_time;
    }
    printf("\r\n\n");
    fflush(stdout);
}

}  // namespace

std::string multi_run_tag(int group, const char *name)
{
    std::string tag(1, group < 0 ? 'm' : 'g');
    for (const char *p = name; *p; ++p)
        if (*p != ' ')
            tag += *p;
    return tag;
}

std::string multi_run_id(const std::string &tag, int user_id, time_t when)
{
    char time_text[10] = "";
    base62_encode(static_cast<uint64_t>(when), time_text, sizeof time_text);
    return tag + std::to_string(user_id) + time_text;
}

void *mexec_worker(void *arg)
{
    const mexec_job &job = *static_cast<const mexec_job *>(arg);
    mysql_thread_init();
    for (;;) {
        int i;
        {
            std::lock_guard<std::mutex> lock(mexec_queue_mutex);
            i = mexec_next_index++;
        }
        if (i >= mexec_count || hangup_pending())
            break;
        const menu_server &entry = *menu_servers[static_cast<size_t>(i)];
        auto server = new_server_record();
        gate_result gate = prepare_server_session(*server, entry.id);
        // a run that nobody watches cannot answer a password or name prompt
        const char *skip = nullptr;
        if (gate == gate_result::not_found)
            skip = skip_reason(gate);
        else if (server->keep_password == 'O')
            skip = _("Skipping server configured with one time password");
        else if (gate != gate_result::open)
            skip = skip_reason(gate);
        else if (server->ssh_user[0] == '\0')
            skip = _("Skipping server with no SSH user");
        if (skip)
            skip_banner(entry.name, skip, 1);
        else
            session_on(*server, job);
    }
    mysql_thread_end();
    return nullptr;
}

void run_multi_server_action(int mode, server_record *server, int interactive)
{
    multi_action a;
    a.mode = mode;
    a.server = server;
    a.home = gateway_account && gateway_account->pw_dir ? gateway_account->pw_dir : "";

    if (server) {
        a.n = 1;
    } else {
        a.n = load_selected_servers();
        if (a.n == 1 && strcmp(menu_servers[0]->name, "No server") == 0) {
            reset_terminal();
            printf("\n%s", selected_group < 0 ? _("No accessible servers in mExec list")
                                               : _("No accessible servers in group"));
            printf(" - %s\r\n\n%s", printable_text(selected_name).c_str(), _("Press any key to continue..."));
            wait_any_key();
            return;
        }
    }

    if (interactive) {
        walk_one_by_one(a);
        return;
    }

    if (mode == 0)
        a.checks = load_line_checks(current_user, site_settings);
    if (a.whole_selection())
        a.tag = multi_run_tag(selected_group, selected_name);

    prompt_loop(a);

    a.checks.reset();
    write_history_file(user_preferences.mexec_history);
    printf("\r\n\n");
    fflush(stdout);
}
