#include "session/history_expansion.h"

#include <readline/history.h>
#include <readline/readline.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

// The reading below is readline's own (histexpand.c), step for step, so
// that every part is measured where the expansion will find it; only the
// sizes are new.

namespace {

bool member(char c, const char *set)
{
    return c != '\0' && set && strchr(set, c) != nullptr;
}

bool multibyte()
{
    return MB_CUR_MAX > 1;
}

// The length of the character at src as the expansion takes it: >1 for a
// whole multibyte character, -2 for one cut short, -1 for an invalid one.
int char_len(const char *src)
{
    size_t l = strlen(src);
    if (l == 0)
        return 0;
    mbstate_t ps{};
    size_t n = mbrlen(src, std::min<size_t>(l, MB_CUR_MAX), &ps);
    if (n == static_cast<size_t>(-2))
        return -2;
    if (n == static_cast<size_t>(-1))
        return -1;
    return static_cast<int>(n);
}

// Sizes that stop growing once they pass the limit.
struct sizes {
    size_t over;  // limit + 1
    size_t add(size_t a, size_t b) const { return a >= over || b >= over - a ? over : a + b; }
    size_t mul(size_t a, size_t b) const
    {
        if (a == 0 || b == 0)
            return 0;
        return a >= over || b >= over || a > (over - 1) / b ? over : a * b;
    }
};

// A delimited pattern of a substitution, from *i; its length as readline
// keeps it, *i after its closing delimiter. For a replacement (amps given),
// "\\&" is a plain '&' and *amps counts the other '&', each of which will
// stand for the pattern.
size_t subst_pattern(const char *s, int *i, int delimiter, size_t *amps)
{
    int si = *i;
    for (; s[si] && s[si] != delimiter; si++) {
        int v = multibyte() ? char_len(s + si) : 1;
        if (v > 1)
            si += v - 1;
        else if (s[si] == '\\' && s[si + 1] == delimiter)
            si++;
    }
    size_t len = 0, amp = 0;
    for (int k = *i; k < si; k++, len++) {
        if (s[k] == '\\' && s[k + 1] == delimiter)
            k++;
        if (!amps)
            continue;
        if (s[k] == '\\' && s[k + 1] == '&')
            k++;
        else if (s[k] == '&')
            ++amp;
    }
    if (amps)
        *amps = amp;
    *i = s[si] ? si + 1 : si;
    return len;
}

// Where a word designator after an event ends (readline's
// get_history_word_specifier), and what it takes: 0 none, '%' the word
// of the last search, 'w' words of the event.
int word_designator(const char *s, int *caller_index)
{
    int i = *caller_index;
    bool expecting = false;
    if (s[i] == ':') {
        i++;
        expecting = true;
    }
    if (s[i] == '%' || s[i] == '*' || s[i] == '$') {
        *caller_index = i + 1;
        return s[i] == '%' ? '%' : 'w';
    }
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (s[i] == '^')
        i++;
    else if (digit(s[i]) && expecting)
        while (digit(s[i]))
            i++;
    else if (s[i] != '-')
        return 0;
    if (s[i] == '^' || s[i] == '*') {
        i++;
    } else if (s[i] == '-') {
        i++;
        if (digit(s[i]))
            while (digit(s[i]))
                i++;
        else if (s[i] == '$' || s[i] == '^')
            i++;
    }
    *caller_index = i;
    return 'w';
}

class bound_reader {
public:
    bound_reader(const char *s, size_t limit) : s_(s), len_(strlen(s)), z_{limit + 1}
    {
        if (HIST_ENTRY **list = history_list())
            for (int k = 0; list[k]; ++k)
                longest_ = std::max(longest_, strlen(list[k]->line));
    }

    // The bound of the whole line; false when the expansion fails.
    bool measure(size_t *result)
    {
        bool dquote = history_quoting_state == '"';
        bool squote = history_quoting_state == '\'';
        size_t made = 0;
        int i = 0;
        const int l = static_cast<int>(len_);
        if (squote && history_quotes_inhibit_expansion) {
            i = single_quoted_end(0, false);
            squote = false;
            if (s_[i])
                i++;
            made = static_cast<size_t>(i);
        }
        for (bool passc = false; i < l && made < z_.over; i++) {
            const char tchar = s_[i];
            if (passc) {
                passc = false;
                made = z_.add(made, 1);
                continue;
            }
            if (multibyte()) {
                char mb[MB_LEN_MAX + 1] = {};
                int j = i;
                char c = tchar;
                for (int k = 0; k < MB_LEN_MAX; k++) {
                    mb[k] = c;
                    if (char_len(mb) != -2)
                        break;
                    c = s_[++j];
                }
                if (strlen(mb) > 1) {
                    made = z_.add(made, strlen(mb));
                    i = j;
                    continue;
                }
            }
            if (tchar == history_expansion_char) {
                const char cc = s_[i + 1];
                if (cc == '\0' || member(cc, history_no_expand_chars) || (dquote && cc == '"')) {
                    made = z_.add(made, 1);
                    continue;
                }
                const char qc = squote ? '\'' : (dquote ? '"' : 0);
                size_t part = 0;
                if (!event(&i, qc, made, &part))
                    return false;
                made = z_.add(made, part);
                continue;
            }
            if (tchar == history_comment_char && history_comment_char != '\0') {
                if ((!dquote || !history_quotes_inhibit_expansion) &&
                    (i == 0 || member(s_[i - 1], history_word_delimiters))) {
                    made = z_.add(made, static_cast<size_t>(l - i));
                    break;
                }
                made = z_.add(made, 1);
                continue;
            }
            switch (tchar) {
            case '\\':
                passc = true;
                break;
            case '"':
                dquote = !dquote;
                break;
            case '\'':
                if (squote) {
                    squote = false;
                } else if (!dquote && history_quotes_inhibit_expansion) {
                    const int quote = i;
                    i = single_quoted_end(i + 1, i > 0 && s_[i - 1] == '$');
                    made = z_.add(made, static_cast<size_t>(i - quote + 1));
                    continue;
                } else if (!dquote && !squote && !history_quotes_inhibit_expansion) {
                    squote = true;
                }
                break;
            default:
                break;
            }
            made = z_.add(made, 1);
        }
        *result = made;
        return true;
    }

private:
    int single_quoted_end(int i, bool backslash_quotes) const
    {
        for (; s_[i] && s_[i] != '\''; i++)
            if (backslash_quotes && s_[i] == '\\' && s_[i + 1])
                i++;
        return i;
    }

    // The length of the event's text, from the '!' at *i; *i ends on the
    // last character of the event and its word designators. `made` is the
    // line so far.
    bool event(int *index, char qc, size_t made, size_t *part)
    {
        int i = *index;
        size_t base = 0;
        if (member(s_[i + 1], ":$*%^")) {
            i++;
            if (history_length <= 0)
                return false;
            HIST_ENTRY *last = history_get(history_base + history_length - 1);
            if (!last)
                return false;
            base = strlen(last->line);
        } else if (s_[i + 1] == '#') {
            i += 2;
            base = made;
        } else if (s_[i + 1] == '?') {
            // a search by substring: its text is some entry, and readline
            // remembers the search, so it is not made here
            for (i += 2; s_[i] && s_[i] != '\n' && s_[i] != '?'; i++) {
                int v = multibyte() ? char_len(s_ + i) : 1;
                if (v > 1)
                    i += v - 1;
            }
            if (s_[i] == '?')
                i++;
            base = longest_;
        } else {
            const char *found = get_history_event(s_, &i, qc);
            if (!found)
                return false;
            base = strlen(found);
        }

        const int designator = word_designator(s_, &i);
        if (designator == '%')
            base = longest_;
        else if (designator == 'w')
            base = z_.add(z_.mul(base, 2), 1);  // the words joined by blanks

        size_t text = base;
        bool global = false, by_words = false, quotes = false;
        while (s_[i] == ':' && text < z_.over) {
            char c = s_[i + 1];
            if (c == 'g' || c == 'a') {
                global = true;
                i++;
                c = s_[i + 1];
            } else if (c == 'G') {
                by_words = true;
                i++;
                c = s_[i + 1];
            }
            if (c == 'q' || c == 'x') {
                quotes = true;
            } else if (c == 's' || c == '&') {
                if (c == 's') {
                    if (i + 2 >= static_cast<int>(len_)) {
                        i += 2;
                        continue;
                    }
                    const int delimiter = multibyte() && char_len(s_ + i + 2) > 1 ? 0 : s_[i + 2];
                    i += 3;
                    if (size_t pattern = subst_pattern(s_, &i, delimiter, nullptr); pattern > 0) {
                        pattern_ = pattern;
                        pattern_known_ = true;
                    }
                    size_t amps = 0;
                    const size_t plain = subst_pattern(s_, &i, delimiter, &amps) - amps;
                    replacement_ = z_.add(plain, z_.mul(amps, pattern_known_ ? pattern_ : z_.over));
                    replacement_known_ = true;
                } else {
                    i += 2;
                }
                // what an earlier line left (readline keeps its last
                // substitution): the longest it can be, the shortest pattern
                const size_t pattern = pattern_known_ ? pattern_ : 1;
                const size_t replacement = replacement_known_ ? replacement_ : z_.over;
                if (replacement >= z_.over)
                    return too_long(part);
                const size_t growth = replacement > pattern ? replacement - pattern : 0;
                // every match of the pattern, at most one for each pattern's length of text
                text = z_.add(text, global || by_words ? z_.mul(text / pattern, growth) : growth);
                global = false;
                continue;
            } else if (!member(c, "pthre")) {
                return false;
            }
            i += 2;
        }
        if (quotes)
            text = z_.add(z_.mul(text, 4), 3);
        *index = i - 1;
        *part = text;
        return true;
    }

    bool too_long(size_t *part) const
    {
        *part = z_.over;
        return true;
    }

    const char *s_;
    size_t len_;
    sizes z_;
    size_t longest_ = 0;
    // the last substitution of this line
    size_t pattern_ = 0, replacement_ = 0;
    bool pattern_known_ = false, replacement_known_ = false;
};

}  // namespace

size_t history_expansion_bound(const char *line, size_t limit)
{
    const size_t typed = strlen(line);
    if (history_expansion_char == '\0')
        return typed;
    std::string quick;
    const char *s = line;
    if (line[0] == history_subst_char && history_subst_char != '\0') {
        // "^old^new^" is "!!:s^old^new^"
        quick = std::string(2, history_expansion_char) + ":s" + line;
        s = quick.c_str();
    }
    // the searches of the events move the list's position, as the
    // expansion's own will, from where it stands now
    const int position = history_offset;
    size_t made = 0;
    const bool fails = !bound_reader(s, limit).measure(&made);
    history_offset = position;
    // a failed expansion leaves the line as typed, and so may one that
    // the measure took for a success
    return fails ? typed : std::max(made, typed);
}
