// The history of the virtual shell and the parallel prompt: readline's one
// list, read from the account's history file at login and written to it
// when a prompt is left. The account can put anything in that file (sftp),
// so it is looked at before it is read, and nothing in the list is longer
// than a prompt takes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The longest line the prompts take, as typed and after history expansion,
// and the longest entry the history keeps.
constexpr size_t max_command_line = 16384;

// A larger history file is not read (and none larger is written).
constexpr size_t max_history_file = 1024 * 1024;

struct history_entry {
    std::string line;
    std::string stamp;  // "" when the file gave none
};

// The last `keep` entries of a history file's text, as readline writes and
// reads it: a line of the comment character and a digit stamps the entry
// that follows; in a text that begins with a stamp, a line with no stamp
// before it goes on the entry before it (an entry that held a line end).
// Empty lines are skipped, and so is a last line without its line end. An
// entry longer than max_line is left out (with the lines that go on it) and
// counted in *left_out.
std::vector<history_entry> history_entries(std::string_view text, char comment_char, size_t keep,
                                            size_t max_line, size_t *left_out);

// Lets go of the oldest entries until the list would fit the history file
// (max_history_file), as it would be written.
void trim_history_to_file_size();

// Limits the list to `keep` entries and, when keep is above 0, reads the
// account's history file into it with the account's rights. A file that is
// not a regular file or is larger than max_history_file is not read, with a
// line in the error log.
void read_history_file(int keep);

// Limits the list to `keep` entries and, when keep is above 0, writes them
// to the account's history file with the account's rights: the newest that
// fit max_history_file, so that the next login reads them back.
void write_history_file(int keep);
