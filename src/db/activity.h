// Activity and audit rows.
//
// Inserts return the new row's id, or 0 when the write failed; an update
// of row 0 does nothing, so a failed audit write never stops the user.
// Failed writes to the activity tables and authlogs are only reported;
// a failed write to users ends the process. Writes to users and authlogs
// are repeated on the other node of a two-node installation.
//
// The writes that close a row wait for a database that stalls or restarts
// (closing_writes, db.h): the end of a recording and every status and
// byte count of a copy (its outcome) always; the status at the end of a
// session or login and the logout row where their callers open a
// closing_writes scope.
#pragma once

#include <cstddef>

using row_id = unsigned long long;

row_id insert_gwactivity(unsigned uid, const char *client_ip, const char *client_port,
                         const char *server_ip, const char *server_port);
void update_gwactivity_status(row_id id, int user_id, const char *status);
void update_gwactivity_idle_time(row_id id, int seconds);
void update_gwactivity_remote_time(row_id id, int seconds);

row_id insert_serveractivity(row_id gwactivity_id, int user_id, int server_id, const char *type);
void update_serveractivity_status(row_id id, const char *status);
void update_serveractivity_idle_times(row_id id, int input_idle, int output_idle);
// The same on a connection that may fail (the update is then skipped): a
// live session's idle times must not end it over a database blip.
void update_serveractivity_idle_times_soft(row_id id, int input_idle, int output_idle);

row_id insert_sshlog(row_id serveractivity_id, int user_id, int server_id, const char *ssh_user,
                     const char *type, const char *file, int encryption, const char *run_id);
void end_sshlog(row_id id);

row_id insert_scplog(row_id gwactivity_id, int user_id, int src_server_id, int dst_server_id,
                     const char *src_path, const char *dst_path, unsigned long bytes);
void update_scplog_status(row_id id, const char *status);
void update_scplog_bytes(row_id id, unsigned long bytes);

void update_last_login(const char *client_addr, int user_id);
void update_last_activity(int user_id);

// A null text or a number 0 leaves its column out of the row.
// no_replication 1: written on this node only (the watchdog's rows).
void insert_authlog(unsigned uid, const char *username, int user_id, int usergroup_id,
                    const char *email, const char *type, const char *status, const char *reason,
                    const char *mode, const char *client_addr, const char *server_addr,
                    const char *node, const char *nodestate, int no_replication);

// Width of one authlogs piece: ", `column` = 'value'" holds at most this
// many bytes before its value is escaped.
constexpr size_t AUTHLOG_PIECE_WIDTH = 1024;

int insert_blog(const char *object, const char *action, const char *param);
