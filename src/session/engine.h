// The state of one call of the session engine and the phases that work on
// it. Everything here belongs to one call and is released before it
// returns; only the session code includes this header.
#pragma once

#include "session/line_checks.h"
#include "session/recording.h"
#include "session/session.h"
#include "session/ssh_owners.h"

#include "common/owners.h"
#include "common/clock.h"
#include "common/term.h"
#include "common/wait.h"

#include <sys/stat.h>
#include <termios.h>

#include <ctime>
#include <memory>
#include <string>

// Results of the engine besides 0 and 1.
constexpr int SESSION_OUTPUT_ERROR = 2;
constexpr int SESSION_CHANNEL_WRITE_ERROR = 4;
constexpr int SESSION_CHANNEL_READ_ERROR = 5;
constexpr int SESSION_SERVER_CLOSED = 7;
constexpr int SESSION_SERVER_SILENT = 8;
constexpr int SESSION_RECORDING_ERROR = 9;

// Server output is read in blocks of this size; only prompts are searched
// per read, and they are searched in the whole block.
constexpr size_t OUTPUT_CHUNK = 32768;
// Terminal input keeps its small chunks: the line mirror decides per chunk.
constexpr size_t INPUT_CHUNK = 1024;

struct session_call;

// The session's abstract pointer, which libssh2 hands to its callbacks:
// the keyboard-interactive answer first (kbdint_password_cb looks there),
// then what the server said its terminal took of the keys.
struct session_abstract {
    kbdint_answer kbdint = {nullptr};
    unsigned long long terminal_took = 0;
};

// How often a session sends the server a keep-alive: twice within the
// `timeout` setting where the library allows (every 2 seconds at most),
// and at least every 5 seconds.
int keepalive_interval(const settings_record &settings);
// Milliseconds the server may stay silent, keep-alive replies included,
// before the session ends as if it had closed: the `timeout` setting, or
// two keep-alive intervals when that is longer, so that a server that
// answers is never taken for one that went silent; 0: no limit.
long long server_silence_limit_ms(const settings_record &settings);

// The signs of life of a server that a session waits on. Its silence is
// the time spent waiting on it since it last sent anything: what the
// session does meanwhile (the user's terminal, an internal command and its
// prompts, the database) is no silence. Everything the server sends
// counts, also what the library reads by itself inside a write (window
// adjustments, keep-alive replies): the socket's count of received bytes
// tells.
struct server_watch {
    long long limit_ms;
    int interval_s;
    // waiting time since the server was last heard
    long long quiet_ms = 0;
    unsigned long long received = 0;

    explicit server_watch(const settings_record &settings);
    // What came in since the last look ends the quiet.
    void look(int fd);
    void heard() { quiet_ms = 0; }
    // Time spent waiting on the server.
    void waited(long long ms) { quiet_ms += ms; }
    bool silent() const { return limit_ms > 0 && quiet_ms >= limit_ms; }
    // The longest the session may still wait on the server (ms, at most
    // `wanted_ms`); -1 when it has been silent for longer than its limit.
    long long remaining_ms(long long wanted_ms) const;
    // Whether the next keep-alive must ask for a reply. The library keeps
    // every reply for the life of the session, so only a silence limit
    // asks, and only once the server has been quiet for half of it.
    bool wants_reply() const;
    // Sends a keep-alive when one is due and the socket takes it whole (the
    // library drops a keep-alive it could send only in part, and the half
    // left in its buffer would spoil the next packet), never while another
    // packet waits half-sent. Seconds until the next one is due.
    int keepalive(session_call &call);
    // look, keepalive and remaining_ms in one: -1 when silent.
    long long next_wait_ms(session_call &call, long long wanted_ms);
};

struct session_call {
    session_call(const char *terminal_type, const char *login_name, const user_record &user, row_id gwactivity_id,
                 const preferences_record &prefs, const settings_record &settings, const server_record &server,
                 const char *command, char mode, const char *second_path, const char *run_id,
                 const key_material &keys, int virtual_flag);
    ~session_call();
    session_call(const session_call &) = delete;
    session_call &operator=(const session_call &) = delete;

    // arguments
    std::string terminal_type;
    std::string login_name;
    const user_record &user;
    row_id gwactivity_id;
    const preferences_record &prefs;
    const settings_record &settings;
    const server_record &server;
    std::string command;  // the command, or the local or remote path of a copy
    char mode;
    std::string second_path;
    std::string run_id;
    const key_material &keys;
    int virtual_flag;

    // derived once at the start
    bool has_command = false;
    bool escalate = false;
    bool parallel_output = false;
    bool via_host_node = false;
    std::unique_ptr<server_record> host_node;
    const server_record *conn = nullptr;  // the record connected with
    char container[21] = "";

    row_id serveractivity_id = 0;
    unique_file local_file;
    struct stat local_stat = {};
    std::string local_path;  // the local file of a download as opened
    unique_fd sock;
    ssh_session_owner session;
    ssh_channel_owner channel;
    char user_name[33] = "";
    // the user name was typed at the prompt: the user's own login
    bool user_typed = false;
    char typed_password[257] = "";
    session_abstract abstract;
    std::string note;
    char stamp[64] = "";

    // recordings and the output file
    log_directories log_dirs;
    bool encrypt = false;
    unsigned char log_key[RECORDING_KEY_SIZE] = {};
    recording_file input_rec;
    recording_file full_rec;
    recording_file output_file;
    int out_fd = 1;

    // the user's terminal during an interactive login
    struct termios saved_tio = {};
    bool terminal_saved = false;
    std::unique_ptr<session_line_checks> checks;

    // What the user typed while the session waited for the server before
    // the relay (the relay forwards it first); set when a Ctrl-C among it,
    // or the end of the terminal's input, asked the waits to stop.
    std::string typed_ahead;
    bool user_stop = false;
    // A wait ended on a stop request: the end must not wait long for a
    // server that does not close.
    bool stop_seen = false;
    // Output of the initial read that no prompt search has taken.
    bool output_waiting = false;
    // The row's status at the orderly end when the session did not end
    // well (empty: "SUCCESS: done").
    std::string end_status;
    // The output file of a parallel command took no more: what the replay
    // shows after the file's text (the failure, and the engine's messages
    // that could not go into the file).
    bool output_failed = false;
    std::string output_note;

    // the server's signs of life, for every wait on it after the shell
    server_watch watch{settings};

    // time accounting shared by the escalation dialogue and the relay
    time_t shell_start = 0;
    time_t last_output = 0;
    int output_idle = 0;
    bool idle_changed = false;

    int socket_fd() const { return sock.get(); }
    bool interactive() const { return !has_command; }
    // Whether a wait of this session should stop: Ctrl-C (typed on the raw
    // terminal, or as a signal while armed) or a hang-up.
    bool stopping() const { return user_stop || stop_requested(); }
};

// The engine's failure banner: the connection record's name, the note line
// and the message.
void session_banner(session_call &call, const char *message);
// Sets the server-activity row's status under db_mutex.
void set_session_status(session_call &call, const char *status);

// Writes everything to the channel, waiting for the socket instead of
// spinning when the library would block; the server's silence bound runs
// meanwhile. 0; -1 after reporting a write error; CHANNEL_SERVER_SILENT
// when the server stayed silent for its bound (the session is ended as
// such: end_silent_session).
constexpr int CHANNEL_SERVER_SILENT = -2;
int channel_write_all(session_call &call, const char *data, size_t len);
// A write to the channel failed: the user and the log are told.
void report_channel_write_error(ssize_t code);
// Whether the library holds a packet it could send only in part: nothing
// else may be sent before it, so only the call that started it may go on.
bool packet_half_sent(LIBSSH2_SESSION *session);
// A message of the engine: to the terminal for an interactive login and in
// the virtual shell, to the output file of a parallel command.
void write_session_message(session_call &call, const char *text);
// Puts standard input into raw mode, saving its attributes. false when a
// terminal that hung up has none left.
bool set_raw_mode(struct termios *saved);

// Whole writes to the terminal (or another descriptor that may be
// non-blocking). 0, or -1 with errno set.
int terminal_write_all(int fd, const void *data, size_t len);

// Waits until the socket can go on in the direction libssh2 is blocked
// on, at most timeout_ms (-1: no limit). A Ctrl-C does not end it: a
// packet the library started must be finished first.
wait_result wait_session_socket(session_call &call, int timeout_ms);
// Whether the library already holds data of the channel, which no
// readiness of the socket announces.
bool channel_has_buffered_data(LIBSSH2_CHANNEL *channel);
// ready when the channel has data: already inside the library, or readable
// on the socket within timeout_ms (a wait never lasts longer than
// STOP_CHECK_MS); a Ctrl-C ends it, left for the caller to take or see.
// Before the relay of an interactive login it also takes what the user
// types (call.typed_ahead, call.user_stop).
wait_result wait_channel_readable(session_call &call, int timeout_ms);
// Ends the remote command of a session that is asked to stop: the pty's
// interrupt where there is one, else the end of the command's input; the
// session's end then closes the channel without waiting long.
void interrupt_remote_command(session_call &call, bool pty);

// Phases 9 to 16 of a mode-'S' session, after authentication; returns the
// engine's result.
int run_shell_phases(session_call &call);

// The orderly end of a connected session: channel closed, disconnect,
// "SUCCESS: done", files finished and, for a command or copy outside the
// virtual shell, the output replayed. Returns `result`.
int normal_end(session_call &call, int result);

// Opens the user's log directories of the files the call will write,
// before the target is reached. -1 after logging why the log tree cannot
// hold them: the session must not run.
int open_session_log_directories(session_call &call);
// Opens the recordings, the output file and their rows, and records the
// command, after authentication (mode 'S'). 0, or -1 after logging why:
// the session must end before anything reaches the server.
int open_session_recordings(session_call &call);
void close_session_recordings(session_call &call, bool failure);
void finish_session_recordings(session_call &call);
// Appends server output to the full recording when it is open; false
// after reporting a failure.
bool record_output(session_call &call, const char *data, size_t len);
bool record_input(session_call &call, const char *data, size_t len);
// A session that can no longer be recorded ends: the row says so at its
// orderly end. SESSION_RECORDING_ERROR.
int recording_failed(session_call &call);
// A write into the output file of a parallel command failed with `error`:
// logged now, and said after the replayed output under the server's banner
// (until then the terminal belongs to the other servers' replays); the
// session ends as unrecorded. SESSION_RECORDING_ERROR.
int output_file_failed(session_call &call, int error);

// The escalation dialogue and the container entry. Returns -1 to go on,
// or the engine's result when the session must end.
int run_escalation_dialogue(session_call &call);
// Whether the dialogue runs: the session escalates and the connection
// record has a first prompt to wait for.
bool escalation_dialogue_runs(const session_call &call);
// The switch user that the dialogue types into the server's shell
// ("su - NAME"), null when it types none.
const char *typed_switch_user(const session_call &call);
int enter_container(session_call &call);

// A server that stayed silent ends the session: the message (to the
// terminal, or the output file of a parallel command), a log line, the
// row's status at the end, and an end that waits for it no longer.
void end_silent_session(session_call &call, long long silence_ms);
// The same for a server that can no longer be read from.
void end_unreadable_session(session_call &call, ssize_t code);
// Its message and log line alone: what the library's error `code` means.
void report_unreadable_session(session_call &call, ssize_t code);

// 0; SESSION_SERVER_SILENT when the server stayed silent for longer than
// server_silence_limit_ms, SESSION_CHANNEL_READ_ERROR when it could no
// longer be read from, SESSION_RECORDING_ERROR when the session could not
// be recorded (the user has been told).
int run_interactive_relay(session_call &call);
// The command by exec, or typed into the pty after the escalation: 0 when
// it ran (however it ended), SESSION_RECORDING_ERROR when its output could
// not be kept, 1 when it could not be started or ended (the session is
// then already released).
int run_exec_command(session_call &call);
int run_typed_command(session_call &call);
void replay_output_file(session_call &call);
// Releases a session whose command failed with result 1: row status,
// channel, session, socket and files.
int session_exec_failed(session_call &call, const char *status, const char *description);

// The copy of modes 'C' and 'D', after authentication; returns the
// engine's result. The session is still connected.
int run_copy_phase(session_call &call);
