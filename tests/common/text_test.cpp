#include "common/text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// A private directory below the system temp dir, removed afterwards.
class scratch_dir {
public:
    scratch_dir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "krsh-text.XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr)
            path_ = tmpl;
    }
    ~scratch_dir()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    std::string write(const std::string &name, const std::string &content) const
    {
        std::ofstream(file(name), std::ios::binary) << content;
        return file(name);
    }

private:
    std::string path_;
};

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string bytes(const unsigned char *p, size_t n)
{
    return std::string(reinterpret_cast<const char *>(p), n);
}

constexpr char guard = '#';

// ---------------------------------------------------------------- fields

struct copy_case {
    std::string src;
    size_t width;
    std::string expected;
};

TEST(SafeStrncpy, CutsPadsAndNeverWritesPastTheField)
{
    const std::string forty(40, 'x');
    const copy_case cases[] = {
        {forty, 33, std::string(32, 'x')},
        {"abc", 8, "abc"},
        {"abcdefg", 8, "abcdefg"},
        {"abcdefgh", 8, "abcdefg"},
        {"", 5, ""},
        {"abc", 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.src + " into " + std::to_string(c.width));
        std::vector<char> buf(c.width + 4, guard);
        safe_strncpy(buf.data(), c.src.c_str(), c.width);
        EXPECT_EQ(std::string(buf.data()), c.expected);
        for (size_t i = c.expected.size(); i < c.width; ++i)
            EXPECT_EQ(buf[i], '\0') << "position " << i;
        EXPECT_EQ(buf[c.width], guard);
    }
}

struct cat_case {
    std::string initial;
    std::string src;
    size_t bound;
    std::string expected;
};

TEST(SafeStrncat, AppendsWithinTheBound)
{
    const cat_case cases[] = {
        {"abc", "def", 10, "abcdef"},
        {"abc", "def", 5, "abcd"},
        {"abc", "def", 4, "abc"},
        {"", "defgh", 4, "def"},
        {"abcdef", "xyz", 4, "abc"},  // a bound below the text already held
        {"abc", "", 10, "abc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.initial + " + " + c.src + " within " + std::to_string(c.bound));
        std::vector<char> buf(16, guard);
        std::memcpy(buf.data(), c.initial.c_str(), c.initial.size() + 1);
        safe_strncat(buf.data(), c.src.c_str(), c.bound);
        EXPECT_EQ(std::string(buf.data()), c.expected);
        if (c.bound > c.initial.size() + 1) {
            EXPECT_EQ(buf[c.bound], guard);
        }
    }
}

// ------------------------------------------------------------ text edits

TEST(TrimWhitespace, StripsBlankAndControlWhitespaceOnly)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {" \t", ""},
        {" a b\r\n", "a b"},
        {"", ""},
        {"abc", "abc"},
        {"\v\f\nx\x0b", "x"},
        {"\xa0x\xa0", "\xa0x\xa0"},  // a byte above 127 is never whitespace
        {"\x01 a \x1f", "\x01 a \x1f"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        std::string buf = c.in;
        size_t len = trim_whitespace(buf.data());
        EXPECT_EQ(std::string(buf.c_str()), c.out);
        EXPECT_EQ(len, c.out.size());
    }
}

TEST(SqueezeReplaceChar, ReplacesAndCollapsesRuns)
{
    const struct {
        std::string in;
        bool collapse;
        std::string out;
    } cases[] = {
        {"Tue Dec  3 10:20:30 2024", true, "Tue_Dec_3_10:20:30_2024"},
        {"a   b", true, "a_b"},
        {"a_ b", true, "a_b"},
        {"a  b", false, "a__b"},
        {"  a ", true, "_a_"},
        {"__ a", true, "__a"},
        {"", true, ""},
        {"abc", true, "abc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        std::string buf = c.in;
        squeeze_replace_char(buf.data(), ' ', '_', c.collapse);
        EXPECT_EQ(std::string(buf.c_str()), c.out);
    }
}

TEST(IsAllDigits, ChecksTheFirstNCharacters)
{
    const struct {
        const char *text;
        int n;
        int expected;
    } cases[] = {
        {"123", 3, 1}, {"12a", 3, 0}, {"12a", 2, 1}, {"", 0, 1},
        {"x", -1, 1},  {"12", 3, 0},  {"1\xb2", 2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + "/" + std::to_string(c.n));
        EXPECT_EQ(is_all_digits(c.text, c.n), c.expected);
    }
}

// ------------------------------------------------------------- encodings

TEST(HexEncode, WritesLowercasePairs)
{
    const struct {
        std::vector<unsigned char> in;
        std::string out;
    } cases[] = {
        {{0x00, 0xab}, "00ab"},
        {{}, ""},
        {{0xff, 0x10, 0x09}, "ff1009"},
    };
    for (const auto &c : cases) {
        std::vector<char> buf(2 * c.in.size() + 2, guard);
        hex_encode(c.in.data(), buf.data(), c.in.size());
        EXPECT_EQ(std::string(buf.data()), c.out);
        EXPECT_EQ(buf[2 * c.in.size() + 1], guard);
    }
}

TEST(Base62Encode, KeepsTheLeastSignificantDigits)
{
    const struct {
        uint64_t value;
        int width;
        int rc;
        std::string out;
    } cases[] = {
        {0, 10, 0, ""},
        {61, 10, 0, "z"},
        {62, 10, 0, "10"},
        {35, 10, 0, "Z"},
        {36, 10, 0, "a"},
        {3844, 3, 0, "00"},
        {3843, 3, 0, "zz"},
        {12345, 1, 0, ""},
        {1733998123, 10, 0, "1tLg7f"},
        {UINT64_MAX, 10, 0, "gHa16AHYF"},
        {61, 11, 1, "untouched"},
        {61, 0, 1, "untouched"},
        {61, -3, 1, "untouched"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " width " + std::to_string(c.width));
        char buf[16] = "untouched";
        EXPECT_EQ(base62_encode(c.value, buf, c.width), c.rc);
        EXPECT_EQ(std::string(buf), c.out);
    }
}

struct b64_case {
    std::string text;
    size_t len;  // npos: the text's own length
    int rc;
    std::string out;
};

TEST(Base64Decode, DecodesWholeGroupsAndRejectsStrayCharacters)
{
    constexpr size_t all = std::string::npos;
    const b64_case cases[] = {
        {"QUJD", all, 0, "ABC"},
        {"+ QUJD", all, 0, "ABC"},
        {"QQ==", all, 0, "A"},
        {"QUI=", all, 0, "AB"},
        {"QQ=B", all, 0, "A"},  // the fourth character after '=' is not used
        {"QUJDRA", all, 0, "ABC"},
        {"QUJD\n", all, 0, "ABC"},
        {"QQ", all, 0, ""},
        {"QQ==QUJD", all, 0, "AABC"},  // decoding goes on after a padded group
        {"AP8A", all, 0, std::string("\x00\xff\x00", 3)},
        {"QU JD", all, -1, ""},
        {"", all, -1, ""},
        {"+ ", all, -1, ""},
        {"=QQQ", all, -1, ""},
        {"Q=QQ", all, -1, ""},
        {"Q===", all, -1, ""},
        {"QQ=\xff", all, -1, ""},
        {"QUJ\xc3", all, -1, ""},
        {"QUJD\r\nQUJD", all, -1, ""},
        {"QU-_", all, -1, ""},
        // The marker counts in the given length: nothing past it is read.
        {"+ QUJDRAQQ==", 8, 0, "ABC"},
        {"QUJDQUJD", 4, 0, "ABC"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        size_t len = c.len == all ? c.text.size() : c.len;
        std::vector<unsigned char> out(c.text.size() / 4 * 3 + 8, 0xee);
        size_t outlen = 777;
        EXPECT_EQ(base64_decode(c.text.c_str(), len, out.data(), &outlen), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(outlen, c.out.size());
            EXPECT_EQ(bytes(out.data(), outlen), c.out);
            EXPECT_EQ(out[outlen], 0);
        }
    }
}

TEST(Base64Encode, PadsAndRespectsTheBufferSize)
{
    const struct {
        std::string in;
        size_t outsize;
        int rc;
        std::string out;
        bool nul;
    } cases[] = {
        {"", 1, 0, "", true},
        {"f", 8, 0, "Zg==", true},
        {"fo", 8, 0, "Zm8=", true},
        {"foo", 8, 0, "Zm9v", true},
        {"foobar", 9, 0, "Zm9vYmFy", true},
        {"foobar", 8, 0, "Zm9vYmFy", false},  // exactly full: no NUL
        {"foobar", 7, -2, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in + " in " + std::to_string(c.outsize));
        std::vector<char> buf(c.outsize + 2, guard);
        size_t outlen = 0;
        EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char *>(c.in.data()), c.in.size(), buf.data(),
                                c.outsize, &outlen),
                  c.rc);
        EXPECT_EQ(outlen, (c.in.size() + 2) / 3 * 4);
        if (c.rc == 0) {
            EXPECT_EQ(std::string(buf.data(), c.out.size()), c.out);
        } else {
            EXPECT_EQ(buf[0], guard);
        }
        size_t after = c.rc == 0 ? c.out.size() : 0;
        EXPECT_EQ(buf[after], c.nul ? '\0' : guard);
    }
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char *>("x"), 1, nullptr, 0, nullptr), -2);
}

TEST(Base64, RoundTripsEveryLength)
{
    std::mt19937 rng(42);
    for (size_t n = 1; n < 70; ++n) {
        std::vector<unsigned char> in(n);
        for (auto &b : in)
            b = static_cast<unsigned char>(rng());
        std::vector<char> text(n / 3 * 4 + 8);
        size_t tlen = 0;
        ASSERT_EQ(base64_encode(in.data(), n, text.data(), text.size(), &tlen), 0);
        std::vector<unsigned char> back(tlen / 4 * 3 + 1);
        size_t blen = 0;
        ASSERT_EQ(base64_decode(text.data(), tlen, back.data(), &blen), 0) << n;
        EXPECT_EQ(bytes(back.data(), blen), bytes(in.data(), n)) << n;
    }
}

struct b32_case {
    std::string text;
    size_t maxout;
    long rc;
    std::string out;
    bool nul;
};

TEST(Base32Decode, AcceptsAnyCaseSkipsSeparatorsRejectsPadding)
{
    const b32_case cases[] = {
        {"MZXW6", 64, 3, "foo", true},
        {"mzxw6", 64, 3, "foo", true},
        {"MZX-W6", 64, 3, "foo", true},
        {"MZ XW\t6\r\n", 64, 3, "foo", true},
        {"MZXW6YTBOI", 64, 6, "foobar", true},
        {"MZXW6YTB0I", 64, 6, "foobar", true},  // '0' is read as 'O'
        {"N8SWY3DP", 64, 5, "hello", true},     // '8' is read as 'B'
        {"1i", 64, 1, "Z", true},               // '1' is read as 'L'
        {"74AIA", 64, 3, std::string("\xff\x00\x80", 3), true},
        {"M", 64, 0, "", true},  // fewer than eight bits are dropped
        {"", 64, 0, "", true},
        {"MZXW6YTBOI", 3, 3, "foo", false},  // stops at the maximum, no NUL
        {"MZXW6", 3, 3, "foo", false},
        {"MZXW6===", 64, -1, "", false},
        {"MZ9W6", 64, -1, "", false},
        {"MZ\xc3\xa9", 64, -1, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text + " max " + std::to_string(c.maxout));
        std::vector<unsigned char> out(72, 0xee);
        EXPECT_EQ(base32_decode(c.text.c_str(), out.data(), c.maxout), c.rc);
        if (c.rc >= 0) {
            EXPECT_EQ(bytes(out.data(), c.rc), c.out);
            EXPECT_EQ(out[c.rc], c.nul ? 0 : 0xee);
        }
    }
}

TEST(Base32Decode, DecodesInPlace)
{
    const struct {
        std::string text, out;
    } cases[] = {
        {"MZXW6YTBOI", "foobar"},
        {"jbsw-y3dp-ehpk-3pxp", "Hello!\xde\xad\xbe\xef"},
        {"GEZDGNBVGY3TQOJQ", "1234567890"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string buf = c.text;
        long n = base32_decode(buf.c_str(), reinterpret_cast<unsigned char *>(buf.data()), buf.size() + 1);
        ASSERT_EQ(n, static_cast<long>(c.out.size()));
        EXPECT_EQ(buf.substr(0, n), c.out);
        EXPECT_EQ(buf[n], '\0');
    }
}

TEST(Base32Encode, WritesNoPaddingAndStopsWhenFull)
{
    const struct {
        std::string in;
        size_t outsize;
        long rc;
        std::string out;
        bool nul;
    } cases[] = {
        {"", 4, 0, "", true},
        {"f", 8, 2, "MY", true},
        {"fo", 8, 4, "MZXQ", true},
        {"foo", 8, 5, "MZXW6", true},
        {"foobar", 16, 10, "MZXW6YTBOI", true},
        {"foo", 5, 5, "MZXW6", false},
        {"foo", 3, 3, "MZX", false},
        {"foo", 0, 0, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in + " in " + std::to_string(c.outsize));
        std::vector<char> buf(c.outsize + 2, guard);
        EXPECT_EQ(base32_encode(reinterpret_cast<const unsigned char *>(c.in.data()), c.in.size(), buf.data(),
                                c.outsize),
                  c.rc);
        EXPECT_EQ(std::string(buf.data(), c.out.size()), c.out);
        EXPECT_EQ(buf[c.out.size()], c.nul ? '\0' : guard);
    }
    EXPECT_EQ(base32_encode(reinterpret_cast<const unsigned char *>(""), 268435457u, nullptr, 0), -1);
}

TEST(Base32, RoundTripsEveryLength)
{
    std::mt19937 rng(7);
    for (size_t n = 0; n < 40; ++n) {
        std::vector<unsigned char> in(n);
        for (auto &b : in)
            b = static_cast<unsigned char>(rng());
        std::vector<char> text(n * 8 / 5 + 2);
        long t = base32_encode(in.data(), n, text.data(), text.size());
        ASSERT_EQ(t, static_cast<long>((n * 8 + 4) / 5));
        std::vector<unsigned char> back(n + 1);
        ASSERT_EQ(base32_decode(text.data(), back.data(), back.size()), static_cast<long>(n));
        EXPECT_EQ(bytes(back.data(), n), bytes(in.data(), n)) << n;
    }
}

// ------------------------------------------------------------------ files

TEST(ReadFile, ReadsAtMostSizeMinusOneAndTerminates)
{
    scratch_dir dir;
    const std::string hundred = [] {
        std::string s;
        for (int i = 0; i < 100; ++i)
            s += static_cast<char>('a' + i % 26);
        return s;
    }();
    const struct {
        std::string name;
        std::string content;  // "-" : no such file
        size_t size;
        ssize_t rc;
        std::string out;
    } cases[] = {
        {"empty", "", 64, -1, ""},
        {"short", "hello\n", 64, 6, "hello\n"},
        {"long", hundred, 10, 9, hundred.substr(0, 9)},
        {"exact", "abcdefghi", 10, 9, "abcdefghi"},
        {"missing", "-", 64, -1, ""},
        {"binary", std::string("a\0b", 3), 8, 3, std::string("a\0b", 3)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.content == "-" ? dir.file(c.name) : dir.write(c.name, c.content);
        std::vector<char> buf(c.size + 4, guard);
        EXPECT_EQ(read_file(path.c_str(), buf.data(), c.size), c.rc);
        if (c.rc > 0) {
            EXPECT_EQ(std::string(buf.data(), c.rc), c.out);
            EXPECT_EQ(buf[c.rc], '\0');
        }
        EXPECT_EQ(buf[c.size], guard);
    }
    char buf[16];
    EXPECT_EQ(read_file(dir.file("").c_str(), buf, sizeof buf), -1);  // a directory
}

TEST(WriteFile, CreatesOrEmptiesAndWritesTheText)
{
    scratch_dir dir;
    const struct {
        std::string name;
        std::string before;  // "-" : file missing
        std::string text;
    } cases[] = {
        {"new", "-", "hello\n"},
        {"shrink", std::string(200, 'z'), "short"},
        {"empty", "old content", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.before == "-" ? dir.file(c.name) : dir.write(c.name, c.before);
        EXPECT_EQ(write_file(path.c_str(), c.text.c_str()), static_cast<ssize_t>(c.text.size()));
        EXPECT_EQ(slurp(path), c.text);
    }
    EXPECT_EQ(write_file(dir.file("no/such/dir").c_str(), "x"), -1);
}

// A reader thread drains the pipe while fd_write_all pushes more than the
// pipe holds, with the write end blocking and non-blocking.
TEST(FdWriteAll, DeliversEverythingThroughAPipe)
{
    std::string payload(1 << 20, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 131 % 251);
    for (bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        if (nonblocking)
            fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK);
        std::string got;
        std::thread reader([&] {
            char buf[4096];
            ssize_t n;
            while ((n = read(p[0], buf, sizeof buf)) > 0)
                got.append(buf, n);
        });
        EXPECT_EQ(fd_write_all(p[1], payload.data(), payload.size()), 0);
        close(p[1]);
        reader.join();
        close(p[0]);
        EXPECT_TRUE(got == payload) << got.size() << " of " << payload.size() << " bytes";
    }
}

TEST(FdWriteAll, FailsWhenNobodyReads)
{
    signal(SIGPIPE, SIG_IGN);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    EXPECT_EQ(fd_write_all(p[1], "abc", 3), -1);
    close(p[1]);
    EXPECT_EQ(fd_write_all(-1, "abc", 3), -1);
    EXPECT_EQ(fd_write_all(-1, "", 0), 0);
}

// What may be typed into a target's shell as a user or container name.
TEST(PlainName, OnlyTheNarrowSetIsPlain)
{
    for (const char *name : {"root", "krt_su", "admin.ops", "user@realm", "a-b", "101", "CT_7"})
        EXPECT_TRUE(plain_name(name)) << name;
    for (const char *name : {"", "-", "-c", "a b", "a;b", "a|b", "$(x)", "`x`", "a>b", "a'b", "a\"b", "a\\b", "a\nb",
                             "a/b", "a*b", "~root"})
        EXPECT_FALSE(plain_name(name)) << name;
}

}  // namespace
