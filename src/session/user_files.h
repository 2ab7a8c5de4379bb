// Files that the gateway opens for the user (the local side of a copy, the
// key editor's file). The process holds the user's own group outside the
// few operations that need the installation's, so these open, make and
// replace files with the rights of the user alone: a link planted by the
// user reaches nothing the user could not reach anyway.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

// A file the user names or controls, opened for reading (the local source
// of an upload, the key editor's current key): a regular file only, and
// the open never waits (a FIFO, or a link to one, would hold the shell for
// ever). The descriptor (blocking again) with *st filled, or -1 with errno
// set: EISDIR for a directory, EINVAL for any other file that is not a
// regular one.
int open_upload_source(const char *path, struct stat *st);

// Replaces the file at `path` with `content` and `mode`: written whole to
// a new file beside it, then renamed over it, so a failed write leaves the
// previous file as it was. A link at `path` is replaced, never followed.
// 0, or -1 with errno set.
int replace_file(const std::string &path, std::string_view content, mode_t mode);

// A download that did not complete: the file is renamed to `path` +
// ".partial", never over another file; when that cannot be done it is
// removed, so that no file that looks complete is left. The new name, or
// "" when the file was removed (or could not be).
std::string mark_partial_download(const std::string &path);
