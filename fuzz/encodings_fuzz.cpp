// Base 64 (stored secrets, the kr.conf password) and base 32 (TOTP secrets)
// from the database and the configuration: decoding any text stays inside
// the buffer its length asks for, and encoding then decoding gives back
// the bytes.
#include "common/text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void base64_text(const char *text, size_t len)
{
    std::vector<unsigned char> out(len / 4 * 3 + 1);
    size_t n = 0;
    if (base64_decode(text, len, out.data(), &n) == 0 && n >= out.size())
        abort();
}

void base64_round_trip(const uint8_t *data, size_t size)
{
    size_t need = 0;
    std::vector<char> text((size + 2) / 3 * 4 + 1);
    if (base64_encode(data, size, text.data(), text.size(), &need) != 0 || need != text.size() - 1)
        abort();
    std::vector<unsigned char> back(need / 4 * 3 + 1);
    size_t n = 0;
    int rc = base64_decode(text.data(), need, back.data(), &n);
    if (size == 0 ? rc != -1 : rc != 0 || n != size || memcmp(back.data(), data, size) != 0)
        abort();
}

void base32_text(const char *text, size_t len)
{
    std::vector<unsigned char> out(len + 1);
    if (base32_decode(text, out.data(), out.size()) > static_cast<long>(len))
        abort();
    // in place, as the TOTP code decodes a secret
    std::string copy(text, len);
    base32_decode(copy.data(), reinterpret_cast<unsigned char *>(copy.data()), len);
}

void base32_round_trip(const uint8_t *data, size_t size)
{
    std::vector<char> text((size * 8 + 4) / 5 + 1);
    long written = base32_encode(data, size, text.data(), text.size());
    if (written != static_cast<long>(text.size()) - 1)
        abort();
    std::vector<unsigned char> back(size + 1);
    if (base32_decode(text.data(), back.data(), size) != static_cast<long>(size) ||
        memcmp(back.data(), data, size) != 0)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *raw = reinterpret_cast<const char *>(data);
    // a stored value is a C string with its length
    std::string text(raw, strnlen(raw, size));
    base64_text(text.c_str(), text.size());
    base32_text(text.c_str(), text.size());
    base64_round_trip(data, size);
    base32_round_trip(data, size);
    return 0;
}
