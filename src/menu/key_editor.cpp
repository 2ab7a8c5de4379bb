#include "menu/key_editor.h"

#include "common/i18n.h"
#include "common/owners.h"
#include "common/term.h"
#include "common/text.h"
#include "login/login_state.h"
#include "common/modal_window.h"
#include "common/screen_text.h"
#include "session/user_files.h"

#include <curses.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int outer_rows = 30;
constexpr int outer_cols = 60;
constexpr size_t key_buffer_size = 8192;
constexpr int key_esc = 27;
constexpr int key_lf = 10;

// What the key blob of a type holds after its type name: each field an
// SSH string of exactly `size` bytes (0: any size but empty) and, where
// given, exactly the text `equals`.
struct blob_field {
    size_t size;
    const char *equals;
};
struct key_type {
    const char *name;
    std::vector<blob_field> fields;
};

// The public key types the gateway's sshd takes.
const std::vector<key_type> &supported_key_types()
{
    static const std::vector<key_type> types = {
        {"ssh-ed25519", {{32, nullptr}}},
        {"ssh-rsa", {{0, nullptr}, {0, nullptr}}},
        {"ecdsa-sha2-nistp256", {{0, "nistp256"}, {65, nullptr}}},
        {"ecdsa-sha2-nistp384", {{0, "nistp384"}, {97, nullptr}}},
        {"ecdsa-sha2-nistp521", {{0, "nistp521"}, {133, nullptr}}},
        {"sk-ssh-ed25519@openssh.com", {{32, nullptr}, {0, nullptr}}},
        {"sk-ecdsa-sha2-nistp256@openssh.com", {{0, "nistp256"}, {65, nullptr}, {0, nullptr}}},
    };
    return types;
}

// The next SSH string (a 32-bit length and that many bytes) of a blob.
bool next_ssh_string(std::string_view &blob, std::string_view &out)
{
    if (blob.size() < 4)
        return false;
    const auto *p = reinterpret_cast<const unsigned char *>(blob.data());
    uint32_t len = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    if (len > blob.size() - 4)
        return false;
    out = blob.substr(4, len);
    blob.remove_prefix(4 + len);
    return true;
}

bool is_base64_text(std::string_view text)
{
    if (text.empty() || text.size() % 4 != 0)
        return false;
    size_t padding = text.size() - text.find_last_not_of('=') - 1;
    if (padding > 2)
        return false;
    for (char c : text.substr(0, text.size() - padding))
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/')
            return false;
    return true;
}

// One line in the form of an OpenSSH public key file: the type, the key
// in base 64 whose blob names the same type and holds that type's fields
// and nothing more, and an optional comment.
bool is_public_key_line(std::string_view line)
{
    auto next_word = [&line]() {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) {
            line = {};
            return std::string_view();
        }
        size_t end = line.find_first_of(" \t", start);
        std::string_view word = line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        line = end == std::string_view::npos ? std::string_view() : line.substr(end);
        return word;
    };
    std::string_view type_name = next_word();
    std::string_view text = next_word();
    const key_type *type = nullptr;
    for (const auto &t : supported_key_types())
        if (type_name == t.name)
            type = &t;
    if (!type || !is_base64_text(text))
        return false;
    std::string decoded(text.size() / 4 * 3 + 1, '\0');
    size_t decoded_len = 0;
    if (base64_decode(text.data(), text.size(), reinterpret_cast<unsigned char *>(decoded.data()), &decoded_len) != 0)
        return false;
    std::string_view blob(decoded.data(), decoded_len);
    std::string_view field;
    if (!next_ssh_string(blob, field) || field != type->name)
        return false;
    for (const blob_field &f : type->fields) {
        if (!next_ssh_string(blob, field) || field.empty() || (f.size != 0 && field.size() != f.size) ||
            (f.equals && field != f.equals))
            return false;
    }
    return blob.empty();
}

// The options OpenSSH takes in front of a key: flags (the ones it can turn
// off also with "no-" in front) and names that take a quoted value.
struct key_option {
    std::string_view name;
    bool takes_value;
    bool negatable;
};
constexpr key_option key_options[] = {
    {"restrict", false, false},        {"cert-authority", false, false},  {"port-forwarding", false, true},
    {"agent-forwarding", false, true}, {"x11-forwarding", false, true},   {"touch-required", false, true},
    {"verify-required", false, true},  {"pty", false, true},              {"user-rc", false, true},
    {"command", true, false},          {"principals", true, false},       {"from", true, false},
    {"expiry-time", true, false},      {"environment", true, false},      {"permitopen", true, false},
    {"permitlisten", true, false},     {"tunnel", true, false},
};

// Option names are compared as OpenSSH does, without regard to case.
bool starts_with_word(std::string_view text, std::string_view word)
{
    if (text.size() < word.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (tolower(static_cast<unsigned char>(text[i])) != word[i])
            return false;
    return true;
}

// Takes one option off the front of `text`; false when it is none that
// OpenSSH takes. A value is quoted, and \" inside it stands for a quote.
bool take_key_option(std::string_view &text)
{
    for (const key_option &o : key_options) {
        std::string_view rest = text;
        if (o.negatable && starts_with_word(rest, "no-"))
            rest.remove_prefix(3);
        if (!starts_with_word(rest, o.name))
            continue;
        rest.remove_prefix(o.name.size());
        if (o.takes_value) {
            if (rest.size() < 2 || rest[0] != '=' || rest[1] != '"')
                return false;
            size_t end = 2;
            while (end < rest.size() && rest[end] != '"')
                end += rest[end] == '\\' && end + 1 < rest.size() && rest[end + 1] == '"' ? 2 : 1;
            if (end >= rest.size())
                return false;
            rest.remove_prefix(end + 1);
        }
        text = rest;
        return true;
    }
    return false;
}

// A line of authorized_keys, of printable characters: a public key line,
// or, where the line does not begin with one, OpenSSH's options (separated
// by commas, up to the first blank or tab outside quotes) and then a
// public key line.
bool is_authorized_key_line(std::string_view line)
{
    for (char c : line)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
            return false;
    if (is_public_key_line(line))
        return true;
    std::string_view rest = line;
    for (;;) {
        if (!take_key_option(rest) || rest.empty())
            return false;
        if (rest[0] == ' ' || rest[0] == '\t')
            return is_public_key_line(rest);
        if (rest[0] != ',')
            return false;
        rest.remove_prefix(1);
    }
}

// Whether the file is a symbolic link, as the account itself sees it.
bool is_link_as_user(const char *path)
{
    unique_fd fd(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    return fd && fstat(fd.get(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The editor's windows at their full size only: on a smaller terminal the
// editor does not open at all rather than take input it cannot show.
framed_window open_editor_window()
{
    framed_window w = open_framed_window(outer_rows, outer_cols, 1, 1, 2, 4, 1, 2);
    if (w && (getmaxy(w.outer.get()) != outer_rows || getmaxx(w.outer.get()) != outer_cols)) {
        w.inner.reset();
        w.outer.reset();
    }
    return w;
}

void put_bold(WINDOW *w, const char *text)
{
    wattron(w, A_BOLD);
    waddstr(w, text);
    wattroff(w, A_BOLD);
}

// The file's lines as the user's own text, but never as terminal commands.
void put_file_text(WINDOW *w, std::string_view text)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        waddstr(w, printable_text(text.substr(start, end - start)).c_str());
        waddch(w, '\n');
        start = end + 1;
    }
}

// The file and its directory are the user's: both are made with the user's
// own rights. The new file replaces the old one only once it is written
// whole, so a failed write leaves the old key; a link planted in place of
// the file is replaced, never followed.
bool store_key(const std::string &ssh_dir, const std::string &path, const std::string &key, bool had_key)
{
    if (!had_key && mkdir(ssh_dir.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    return replace_file(path, key + "\n", 0644) == 0;
}

void notice_and_wait(WINDOW *w, const char *notice)
{
    char line[512];
    snprintf(line, sizeof line, "\n\n%s %s", notice, _("Press any key to continue..."));
    put_bold(w, line);
    wrefresh(w);
    drain_window_input(w);
    wait_window_key(w);
}

}  // namespace

void edit_authorized_key()
{
    const char *home = gateway_account ? gateway_account->pw_dir : nullptr;
    if (!home)
        return;
    char path[256];
    char ssh_dir[256];
    snprintf(path, sizeof path, "%s/.ssh/authorized_keys", home);
    snprintf(ssh_dir, sizeof ssh_dir, "%s/.ssh", home);

    framed_window fw = open_editor_window();
    if (!fw)
        return;
    WINDOW *w = fw.inner.get();

    wattron(w, A_BOLD);
    mvwaddstr(w, 26, 11, _("Press Esc key to cancel..."));
    wattron(w, A_UNDERLINE);
    mvwaddstr(w, 0, 14, _("Authorized SSH public key"));
    wattroff(w, A_BOLD | A_UNDERLINE);

    // Read with the user's rights: a link shows what the user could read
    // through it anyway, never what only the gateway's group may read; and
    // only a regular file, since a FIFO would hold the menu for ever.
    std::string current(key_buffer_size, '\0');
    bool had_key;
    const bool link = is_link_as_user(path);
    {
        struct stat st;
        unique_fd fd(open_upload_source(path, &st));
        ssize_t n = fd ? read_fd(fd.get(), current.data(), current.size()) : -1;
        had_key = n > 0;
        current.resize(had_key ? static_cast<size_t>(n) : 0);
    }
    char line[512];
    if (!had_key) {
        snprintf(line, sizeof line, "\n\n%s\n", _("No key set."));
        put_bold(w, line);
    } else {
        snprintf(line, sizeof line, "\n\n%s :\n\n", _("Current key"));
        put_bold(w, line);
        put_file_text(w, current);
    }
    if (link)
        put_bold(w, (std::string("\n") + _("The file is a symbolic link: a new key replaces the link.") + "\n").c_str());
    std::string prompt = std::string("\n\n") + _("Input new key and press 'Enter'") + ":\n" +
                         _("NOTE: SSH key is local to the node. If cluster is configured, add the key on the other "
                           "node as well.") +
                         "\n\n";
    put_bold(w, prompt.c_str());

    wrefresh(fw.outer.get());
    wrefresh(w);
    echo();

    std::string key;
    bool ended_by_lf = false;
    bool cancelled = false;
    while (key.size() < key_buffer_size) {
        int c = wait_window_key(w);
        // A failed read (the terminal is gone) gives no key, as ESC would.
        if (c == key_esc || c == ERR) {
            cancelled = true;
            break;
        }
        if (c == key_lf) {
            ended_by_lf = true;
            break;
        }
        key.push_back(static_cast<char>(c));
    }
    noecho();

    if (!cancelled) {
        size_t first = key.find_first_not_of(" \t");
        size_t last = key.find_last_not_of(" \t");
        key = first == std::string::npos ? std::string() : key.substr(first, last - first + 1);
        if (!ended_by_lf || !is_authorized_key_line(key))
            notice_and_wait(w, _("Invalid SSH key."));
        else if (!store_key(ssh_dir, path, key, had_key))
            notice_and_wait(w, _("Could not update SSH key."));
        else
            notice_and_wait(w, _("SSH key saved."));
    }
    close_framed_window(fw);
}
