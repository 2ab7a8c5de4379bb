#include "common/text.h"

#include "common/owners.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Characters are taken as signed: bytes from 128 up are never whitespace,
// digits or letters of an alphabet, whatever the locale says.
bool is_space(char c)
{
    return c == ' ' || (c >= 9 && c <= 13);
}

int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

int base32_value(char c)
{
    // Digits that are easily mistaken for letters are read as those letters.
    if (c == '0')
        c = 'O';
    else if (c == '1')
        c = 'L';
    else if (c == '8')
        c = 'B';
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a';
    if (c >= '2' && c <= '7')
        return c - '2' + 26;
    return -1;
}

constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char base32_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char base62_alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

}  // namespace

void safe_strncpy(char *dst, const char *src, size_t n)
{
    if (n == 0)
        return;
    dst[n - 1] = '\0';
    if (src == nullptr)
        src = "";
    std::strncpy(dst, src, n - 1);
}

void safe_strncat(char *dst, const char *src, size_t n)
{
    if (n == 0)
        return;
    dst[n - 1] = '\0';
    if (src == nullptr)
        return;
    size_t used = std::strlen(dst);
    size_t room = n - 1 - used;
    size_t i = 0;
    for (; i < room && src[i] != '\0'; ++i)
        dst[used + i] = src[i];
    dst[used + i] = '\0';
}

ssize_t read_fd(int fd, char *buf, size_t size)
{
    if (size == 0)
        return -1;
    buf[0] = '\0';
    if (fd < 0)
        return -1;
    size_t total = 0;
    while (total < size - 1) {
        ssize_t r = ::read(fd, buf + total, size - 1 - total);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            buf[total] = '\0';
            return -1;
        }
        if (r == 0)
            break;
        total += static_cast<size_t>(r);
    }
    buf[total] = '\0';
    if (total == 0)
        return -1;
    return static_cast<ssize_t>(total);
}

ssize_t read_file(const char *path, char *buf, size_t size)
{
    if (size == 0)
        return -1;
    buf[0] = '\0';
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    return read_fd(fd.get(), buf, size);
}

ssize_t write_file(const char *path, const char *text)
{
    unique_fd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0)
        return -1;
    size_t len = std::strlen(text);
    if (fd_write_all(fd.get(), text, len) != 0)
        return -1;
    return static_cast<ssize_t>(len);
}

void squeeze_replace_char(char *text, char from, char to, bool collapse)
{
    size_t w = 0;
    for (size_t r = 0; text[r] != '\0'; ++r) {
        char c = text[r];
        if (c != from) {
            text[w++] = c;
            continue;
        }
        if (collapse && w > 0 && text[w - 1] == to)
            continue;
        text[w++] = to;
    }
    text[w] = '\0';
}

bool plain_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '@' || c == '-';
}

bool plain_name(std::string_view name)
{
    return !name.empty() && name[0] != '-' && std::all_of(name.begin(), name.end(), plain_name_char);
}

size_t trim_whitespace(char *text)
{
    size_t start = 0;
    while (text[start] != '\0' && is_space(text[start]))
        ++start;
    size_t len = std::strlen(text + start);
    if (start > 0)
        std::memmove(text, text + start, len + 1);
    while (len > 0 && is_space(text[len - 1]))
        --len;
    text[len] = '\0';
    return len;
}

int is_all_digits(const char *text, int n)
{
    for (int i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return 0;
    }
    return 1;
}

void hex_encode(const unsigned char *bytes, char *out, size_t n)
{
    static constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    out[2 * n] = '\0';
}

int fd_write_all(int fd, const void *buf, size_t len)
{
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t w = ::write(fd, p, len);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return -1;
        }
        p += w;
        len -= static_cast<size_t>(w);
    }
    return 0;
}

int base62_encode(uint64_t value, char *out, int width)
{
    if (width < 1 || width > 10)
        return 1;
    char digits[10];
    int count = 0;
    while (value > 0 && count < width - 1) {
        digits[count++] = base62_alphabet[value % 62];
        value /= 62;
    }
    for (int i = 0; i < count; ++i)
        out[i] = digits[count - 1 - i];
    out[count] = '\0';
    return 0;
}

int base64_encode(const unsigned char *in, size_t count, char *out, size_t outsize, size_t *outlen)
{
    if (count > (static_cast<size_t>(-1) / 4 - 1) * 3)
        return -2;
    size_t need = ((count + 2) / 3) * 4;
    if (outlen)
        *outlen = need;
    if (outsize < need)
        return -2;
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | in[i + 2];
        out[o++] = base64_alphabet[(v >> 18) & 63];
        out[o++] = base64_alphabet[(v >> 12) & 63];
        out[o++] = base64_alphabet[(v >> 6) & 63];
        out[o++] = base64_alphabet[v & 63];
    }
    if (count - i == 1) {
        unsigned v = unsigned(in[i]) << 16;
        out[o++] = base64_alphabet[(v >> 18) & 63];
        out[o++] = base64_alphabet[(v >> 12) & 63];
        out[o++] = '=';
        out[o++] = '=';
    } else if (count - i == 2) {
        unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8);
        out[o++] = base64_alphabet[(v >> 18) & 63];
        out[o++] = base64_alphabet[(v >> 12) & 63];
        out[o++] = base64_alphabet[(v >> 6) & 63];
        out[o++] = '=';
    }
    if (outsize > need)
        out[o] = '\0';
    return 0;
}

int base64_decode(const char *text, size_t len, unsigned char *out, size_t *outlen)
{
    // Stored values may carry a "+ " marker in front; the caller's length
    // includes it, so it is taken off here rather than read past the text.
    if (len >= 2 && text[0] == '+' && text[1] == ' ') {
        text += 2;
        len -= 2;
    }
    if (len == 0)
        return -1;
    size_t o = 0;
    size_t groups = len / 4;
    for (size_t g = 0; g < groups; ++g) {
        const char *c = text + 4 * g;
        int a = base64_value(c[0]);
        int b = base64_value(c[1]);
        if (a < 0 || b < 0)
            return -1;
        out[o++] = static_cast<unsigned char>((a << 2) | (b >> 4));
        if (c[2] == '=') {
            if (c[3] != '=' && base64_value(c[3]) < 0)
                return -1;
            continue;
        }
        int d2 = base64_value(c[2]);
        if (d2 < 0)
            return -1;
        out[o++] = static_cast<unsigned char>(((b & 0x0f) << 4) | (d2 >> 2));
        if (c[3] == '=')
            continue;
        int d3 = base64_value(c[3]);
        if (d3 < 0)
            return -1;
        out[o++] = static_cast<unsigned char>(((d2 & 0x03) << 6) | d3);
    }
    out[o] = '\0';
    *outlen = o;
    return 0;
}

long base32_decode(const char *text, unsigned char *out, size_t maxout)
{
    // Output never runs ahead of input, so out may be text itself.
    size_t produced = 0;
    unsigned bits = 0;
    unsigned held = 0;
    size_t r = 0;
    for (; produced < maxout && text[r] != '\0'; ++r) {
        char c = text[r];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '-')
            continue;
        int v = base32_value(c);
        if (v < 0)
            return -1;
        bits = ((bits << 5) | static_cast<unsigned>(v)) & 0xffffu;
        held += 5;
        if (held >= 8) {
            out[produced++] = static_cast<unsigned char>((bits >> (held - 8)) & 0xff);
            held -= 8;
        }
    }
    if (produced < maxout)
        out[produced] = '\0';
    return static_cast<long>(produced);
}

long base32_encode(const unsigned char *in, size_t count, char *out, size_t outsize)
{
    if (count > 268435456u)
        return -1;
    size_t written = 0;
    unsigned bits = 0;
    unsigned held = 0;
    for (size_t i = 0; i < count; ++i) {
        bits = ((bits << 8) | in[i]) & 0xffffu;
        held += 8;
        while (held >= 5) {
            if (written == outsize)
                return static_cast<long>(written);
            out[written++] = base32_alphabet[(bits >> (held - 5)) & 31];
            held -= 5;
        }
    }
    if (held > 0) {
        if (written == outsize)
            return static_cast<long>(written);
        out[written++] = base32_alphabet[(bits << (5 - held)) & 31];
    }
    if (written < outsize)
        out[written] = '\0';
    return static_cast<long>(written);
}

std::string format_text(size_t width, const char *fmt, ...)
{
    if (width == 0)
        return {};
    std::vector<char> buf(width);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf.data(), width, fmt, ap);
    va_end(ap);
    return buf.data();
}

std::vector<std::string> split_lines_keep_empty(const char *text)
{
    std::vector<std::string> pieces;
    std::string piece;
    for (const char *c = text; *c; ++c) {
        if (*c == '\r' || *c == '\n') {
            pieces.push_back(piece);
            piece.clear();
        } else {
            piece += *c;
        }
    }
    pieces.push_back(piece);
    return pieces;
}
