// One action on many servers: the parallel shell over the menu's
// selection, the one-by-one login walk, and copies to or from every server
// of the selection or one server.
#pragma once

#include "db/servers.h"

#include <ctime>
#include <mutex>
#include <optional>
#include <string>

// mode: 0 commands, 1 copy to the servers, 2 copy from them. `server` is
// the one server of a copy, or null for the whole selection (loaded here
// from selected_group). Returns when the user leaves the action.
void run_multi_server_action(int mode, server_record *server, int interactive);

// One command or copy on every server of the run, read by all its workers
// and changed by none.
struct mexec_job {
    std::string command;  // the command line, or the copy's source path
    char mode = 'S';      // 'S' command, 'C' copy to, 'D' copy from
    std::optional<std::string> second_path;  // the copy's destination
    std::string run_id;
};

// The queue of one parallel run: the workers take menu_servers indexes
// below mexec_count, each exactly once.
extern int mexec_next_index;
extern int mexec_count;
extern std::mutex mexec_queue_mutex;

// Thread entry of a parallel run; `job` is the run's mexec_job.
void *mexec_worker(void *job);

// Parts of the run id: the tag ('g' for a group, supergroup or All servers,
// 'm' for an mExec list, then the chosen name without blanks), and the
// whole id of a line typed at `key_time`.
std::string multi_run_tag(int selected_group, const char *selected_name);
std::string multi_run_id(const std::string &tag, int user_id, time_t key_time);
