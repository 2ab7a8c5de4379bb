/*
 * Walks a text character by character with mbrtowc in the current locale, so bytes that form no
 * character are met one at a time: printable_text shows each as '?', and text_columns and
 * cut_to_columns count each as one column, so measured widths match what the made-safe text draws.
 */
#include "common/screen_text.h"

#include <cwchar>
#include <cwctype>

namespace {

// One character of a text in the current locale: its length in bytes
// (0 when the bytes there are no character) and its value.
struct decoded {
    size_t length;
    wchar_t value;
};

decoded decode_at(std::string_view text, size_t at, std::mbstate_t &state)
{
    wchar_t wc = 0;
    size_t n = std::mbrtowc(&wc, text.data() + at, text.size() - at, &state);
    // Invalid bytes (-1), a character cut off at the end (-2) and a null character (0) all give
    // length 0; the shift state is reset so the next byte starts afresh.
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
        state = std::mbstate_t{};
        return {0, 0};
    }
    return {n, wc};
}

int columns_of(wchar_t wc)
{
    int w = wcwidth(wc);
    // Non-printing characters count one column, the width of the '?' that printable_text puts in
    // their place.
    return w < 0 ? 1 : w;
}

}  // namespace

std::string printable_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::mbstate_t state{};
    size_t at = 0;
    while (at < text.size()) {
        decoded d = decode_at(text, at, state);
        if (d.length == 0) {
            out += text[at] == '\t' ? ' ' : '?';
            ++at;
            continue;
        }
        if (d.value == L'\t')
            out += ' ';
        else if (!std::iswprint(static_cast<wint_t>(d.value)) || wcwidth(d.value) < 0)
            out += '?';
        else
            out.append(text.substr(at, d.length));
        at += d.length;
    }
    return out;
}

std::string printable_lines(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    size_t at = 0;
    for (;;) {
        size_t end = text.find_first_of("\r\n", at);
        out += printable_text(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos)
            return out;
        out += "\r\n";
        // A CR LF pair is stepped over as one break, a lone CR or LF as one byte; for a, CR LF, b,
        // CR, c the result is a, b and c joined by CR LF.
        at = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
}

int text_columns(std::string_view text)
{
    int cols = 0;
    std::mbstate_t state{};
    size_t at = 0;
    while (at < text.size()) {
        decoded d = decode_at(text, at, state);
        if (d.length == 0) {
            ++cols;
            ++at;
            continue;
        }
        cols += columns_of(d.value);
        at += d.length;
    }
    return cols;
}

std::string cut_to_columns(std::string_view text, int columns)
{
    int used = 0;
    std::mbstate_t state{};
    size_t at = 0;
    while (at < text.size()) {
        decoded d = decode_at(text, at, state);
        size_t len = d.length ? d.length : 1;
        int w = d.length ? columns_of(d.value) : 1;
        // Two characters of two columns each, cut to 3: the second would reach 4 columns, so only
        // the first stays.
        if (used + w > columns)
            break;
        used += w;
        at += len;
    }
    return std::string(text.substr(0, at));
}

std::string pad_to_columns(std::string_view text, int columns)
{
    std::string out(text);
    int have = text_columns(text);
    if (have < columns)
        out.append(static_cast<size_t>(columns - have), ' ');
    return out;
}
