// krcp: copies a file, link or directory tree from the server of the
// running login to another server the user may reach, over SFTP on both
// sides, without the data passing through the user's terminal.
#pragma once

#include "db/activity.h"
#include "db/servers.h"
#include "db/settings.h"
#include "db/user.h"

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <cstdint>
#include <string>
#include <string_view>

// `line` is the typed line without its carriage return; `source` is the
// running login's session, in blocking mode for the duration of the call.
// 0 when the line is not this command, 1 when it was, whatever came of it.
int run_krcp_command(const char *line, LIBSSH2_SESSION *source, const server_record &source_server,
                     const user_record &user, const settings_record &settings, row_id gwactivity_id);

// The directory, one '/' unless it is empty or already ends in one, and
// the name.
std::string path_join(std::string_view dir, std::string_view name);

// One regular file (or the file a link points to), with the source's
// permissions (0644 when none are listed). Bytes copied, or -1 after
// setting the row's status.
int64_t sftp_copy_file(LIBSSH2_SFTP *src, LIBSSH2_SFTP *dst, const char *src_path, const char *dst_path,
                       const LIBSSH2_SFTP_ATTRIBUTES &src_attrs, row_id scplog);
// The link itself: the length of its target text, or 0 when it could not
// be read or made, or its target is absolute or has a ".." component.
uint64_t sftp_copy_symlink(LIBSSH2_SFTP *src, LIBSSH2_SFTP *dst, const char *src_path, const char *dst_path);
// A directory tree, depth first: the bytes of every file and link copied,
// or -1 when its own directory could not be made or listed. Each entry
// inside that failed or was refused (a name that is not one plain name, a
// link whose target leaves the copy) adds one to `errors`.
int64_t sftp_copy_dir(LIBSSH2_SFTP *src, LIBSSH2_SFTP *dst, const char *src_dir, const char *dst_dir,
                      const LIBSSH2_SFTP_ATTRIBUTES &src_attrs, row_id scplog, unsigned &errors);

// The closing line of a copy: the byte count in bytes, kB, MB or GB.
std::string krcp_transfer_report(unsigned long long bytes);
