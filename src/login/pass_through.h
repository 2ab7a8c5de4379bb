// The -c pass-through of a login: the SFTP server, scp in server mode and
// mosh-server, run directly (never through a shell) with the exact words of
// the command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class pass_kind { sftp, scp, mosh, other };

// The SFTP servers this build may run, fixed when it is built.
const std::vector<std::string> &sftp_server_paths();

// Which right the command line asks for: the SFTP server when its first
// word is exactly one of `sftp_servers`, scp when it begins with "scp ",
// mosh when it begins with "mosh-server ".
pass_kind classify_pass_through(std::string_view command,
                                const std::vector<std::string> &sftp_servers = sftp_server_paths());

// Splits a command line into words by the shell's plain quoting rules
// (single quotes, double quotes, backslash). Returns -1, leaving `words`
// unspecified, for a line that holds anything a shell would act on beyond
// quoting: unquoted ; & | $ ` < > ( ) { } ! * ? [ ] ~ #, $ or ` inside
// double quotes, a newline, or an unterminated quote.
int split_command_line(std::string_view line, std::vector<std::string> &words);

// Checks the words against what `kind` may run and builds the argument list
// to execute (an absolute program path first: for SFTP the entry of
// `sftp_servers`, never the path as typed). 0, or -1 when refused.
// `program_dirs` are searched for mosh-server.
int pass_through_argv(pass_kind kind, const std::vector<std::string> &words, std::vector<std::string> &argv,
                      const std::vector<std::string> &program_dirs,
                      const std::vector<std::string> &sftp_servers = sftp_server_paths());

// Where mosh-server is looked for: system directories only.
const std::vector<std::string> &system_program_dirs();

// The SFTP server must be a file that only root can change.
bool trusted_program(const std::string &path);

// The pass-through step of a login: checks the right, the command line and
// the program, records the status, runs the program and returns its exit
// code (or 128 + the signal that ended it). Every refusal ends the process.
int run_pass_through(const char *command);
