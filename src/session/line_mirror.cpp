#include "session/line_mirror.h"

#include <algorithm>

namespace {

bool is_control(unsigned char b)
{
    return b < 0x20;
}

bool is_line_end(unsigned char b)
{
    return b == '\r' || b == '\n';
}

// The physical line being typed begins after the last continued line end:
// the editor cannot take back what is before it.
size_t physical_line_start(const typed_line_mirror &m)
{
    size_t nl = m.line.rfind('\n');
    return nl == std::string::npos ? 0 : nl + 1;
}

// After an edit, no line may begin beyond the end of the text; the start
// of the whole line is judged anyway.
void clamp_starts(typed_line_mirror &m)
{
    for (size_t &s : m.starts)
        s = std::min(s, m.line.size());
    m.starts.erase(std::remove(m.starts.begin(), m.starts.end(), size_t{0}), m.starts.end());
    m.starts.erase(std::unique(m.starts.begin(), m.starts.end()), m.starts.end());
}

// Every line the editor may be holding goes to be judged.
void judge_line(typed_line_mirror &m)
{
    auto judge_from = [&m](size_t from) {
        if (from < m.line.size()) {
            m.judged.append(m.line, from, std::string::npos);
            m.judged += '\r';
        }
    };
    judge_from(0);
    for (size_t s : m.starts)
        judge_from(s);
}

// A line end; `certain` when the editor runs the line in every mode.
bool end_line(typed_line_mirror &m, bool certain)
{
    if (ends_in_line_continuation(m.line)) {
        m.line += '\n';
        return true;
    }
    judge_line(m);
    if (certain) {
        mirror_clear(m);
        return true;
    }
    if (m.line.empty() || (!m.starts.empty() && m.starts.back() == m.line.size()))
        return true;
    if (m.starts.size() == MIRROR_MAX_STARTS)
        return false;
    m.starts.push_back(m.line.size());
    return true;
}

// The bytes of the key sequence that the escape at `at` begins, the
// escape included. A control byte is never part of it: Enter, Ctrl-C or
// Ctrl-U right after an escape still act.
size_t escape_length(const char *keys, size_t len, size_t at)
{
    auto byte = [keys](size_t i) { return static_cast<unsigned char>(keys[i]); };
    size_t i = at + 1;
    if (i < len && keys[i] == '[') {
        ++i;
        while (i < len && byte(i) >= 0x20 && byte(i) <= 0x3f)
            ++i;
        if (i < len && byte(i) >= 0x40 && byte(i) <= 0x7e)
            ++i;
    } else if (i < len && keys[i] == 'O') {
        ++i;
        if (i < len && !is_control(byte(i)))
            ++i;
    } else if (i < len && !is_control(byte(i))) {
        // Alt with one key
        ++i;
    }
    return i - at;
}

}  // namespace

bool mirror_keys(typed_line_mirror &m, const char *keys, size_t len)
{
    m.judged.clear();
    if (m.line.size() + len > MIRROR_MAX)
        return false;
    for (size_t i = 0; i < len; ++i) {
        unsigned char b = static_cast<unsigned char>(keys[i]);
        if (b >= 0x20 && b <= 0x7e) {
            m.line += static_cast<char>(b);
        } else if (is_line_end(b)) {
            // the remote shell runs a line on Ctrl-J as on Enter
            end_line(m, true);
        } else if (b == 0x0f) {
            // Ctrl-O runs the line in emacs mode
            if (!end_line(m, false))
                return false;
        } else if (b == 0x7f || b == 0x08) {
            // either code may be the terminal's Backspace
            if (m.line.size() > physical_line_start(m)) {
                m.line.pop_back();
                clamp_starts(m);
            }
        } else if (b == 0x15) {
            m.line.resize(physical_line_start(m));
            clamp_starts(m);
        } else if (b == 0x03) {
            // the server drops the whole command; what follows is a new one
            mirror_clear(m);
        } else if (b == 0x1b) {
            // a key's escape sequence types nothing
            i += escape_length(keys, len, i) - 1;
            if (i + 1 < len && is_line_end(static_cast<unsigned char>(keys[i + 1]))) {
                ++i;
                if (!end_line(m, false))
                    return false;
            }
        }
    }
    return true;
}

void mirror_clear(typed_line_mirror &m)
{
    m.line.clear();
    m.starts.clear();
}

bool ends_in_line_continuation(std::string_view line)
{
    size_t run = 0;
    while (run < line.size() && line[line.size() - 1 - run] == '\\')
        ++run;
    return run % 2 == 1;
}

std::string join_continued_lines(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t run = 0;  // backslashes just before
    for (char c : text) {
        if ((c == '\r' || c == '\n') && run % 2 == 1) {
            out.pop_back();
            run = 0;
            continue;
        }
        out += c;
        run = c == '\\' ? run + 1 : 0;
    }
    return out;
}
