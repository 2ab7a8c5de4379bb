// Bounded text fields and the encodings the rest of the shell needs.
//
// Every text kept in a record is a fixed-width char array of width N: it
// always ends in a NUL and holds at most N-1 characters; longer values are
// cut, never rejected. Fill fields only through safe_strncpy/safe_strncat
// (or the set_field/append_field templates below).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

void safe_strncpy(char *dst, const char *src, size_t n);
void safe_strncat(char *dst, const char *src, size_t n);

ssize_t read_file(const char *path, char *buf, size_t size);
// read_file on a descriptor the caller opened (and closes).
ssize_t read_fd(int fd, char *buf, size_t size);
ssize_t write_file(const char *path, const char *text);

void squeeze_replace_char(char *text, char from, char to, bool collapse);
size_t trim_whitespace(char *text);
int is_all_digits(const char *text, int n);

void hex_encode(const unsigned char *bytes, char *out, size_t n);
int fd_write_all(int fd, const void *buf, size_t len);

int base62_encode(uint64_t value, char *out, int width);
int base64_encode(const unsigned char *in, size_t count, char *out, size_t outsize, size_t *outlen);
int base64_decode(const char *text, size_t len, unsigned char *out, size_t *outlen);
long base32_decode(const char *text, unsigned char *out, size_t maxout);
long base32_encode(const unsigned char *in, size_t count, char *out, size_t outsize);

// Copy a string_view (which need not be NUL-terminated) into a field,
// cutting it to N-1 characters.
template <size_t N>
inline void set_field(char (&dst)[N], std::string_view src)
{
    size_t n = src.size() < N - 1 ? src.size() : N - 1;
    for (size_t i = 0; i < n; ++i)
        dst[i] = src[i];
    for (size_t i = n; i < N; ++i)
        dst[i] = '\0';
}

template <size_t N>
inline void append_field(char (&dst)[N], std::string_view src)
{
    dst[N - 1] = '\0';
    size_t used = 0;
    while (used < N - 1 && dst[used] != '\0')
        ++used;
    size_t n = 0;
    while (used + n < N - 1 && n < src.size()) {
        dst[used + n] = src[n];
        ++n;
    }
    dst[used + n] = '\0';
}

// A character a shell takes as part of a plain word: an ASCII letter or
// digit, '.', '_', '@' or '-'.
bool plain_name_char(char c);
// A name a shell takes as one plain word: plain_name_char only, not empty
// and not beginning with '-' (which would be an option).
bool plain_name(std::string_view name);

// A text cut at every CR and every LF; empty pieces are kept.
std::vector<std::string> split_lines_keep_empty(const char *text);

// printf into a text of `width` bytes: at most width - 1 characters, the
// rest cut as a fixed buffer of that width would cut it.
std::string format_text(size_t width, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
