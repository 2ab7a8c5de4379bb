// The menu library on a real (pseudo) terminal: entries from the database
// are cut so that the menu always fits the screen, and no stored name can
// make the library drop an item.
#include "menu/menu_state.h"
#include "menu/menu_window.h"

#include <gtest/gtest.h>

#include <curses.h>
#include <menu.h>
#include <pty.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// One curses screen on a pty for the whole test program: menus cannot be
// made without one.
class screen_environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        setlocale(LC_ALL, "C.UTF-8");
        winsize ws{};
        ws.ws_col = 80;
        ws.ws_row = 24;
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
        tty_ = fdopen(slave_, "r+");
        ASSERT_NE(tty_, nullptr);
        screen_ = newterm("xterm", tty_, tty_);
        ASSERT_NE(screen_, nullptr);
        set_term(screen_);
    }
    void TearDown() override
    {
        endwin();
        delscreen(screen_);
        fclose(tty_);
        close(master_);
    }

private:
    int master_ = -1, slave_ = -1;
    FILE *tty_ = nullptr;
    SCREEN *screen_ = nullptr;
};

const auto *env = ::testing::AddGlobalTestEnvironment(new screen_environment);

// One record's texts as stored.
struct entry {
    std::string name;
    std::string description;
};

// Builds the menu of the entries for a screen `columns` wide and returns
// the width the menu needs and the texts of its items.
struct built {
    int needed_cols = 0;
    int items = 0;
    std::vector<std::string> names;
    std::vector<std::string> descriptions;
};

built build(const std::vector<entry> &entries, int columns)
{
    std::vector<menu_line> lines;
    for (size_t i = 0; i < entries.size(); ++i)
        lines.push_back(make_menu_line(entries[i].name, entries[i].description, static_cast<int>(i), 0));
    set_menu_lines(std::move(lines));
    place_menu_window(21, columns);
    built b;
    int rows = 0;
    scale_menu(menu.get(), &rows, &b.needed_cols);
    b.items = item_count(menu.get());
    for (int i = 0; i < b.items; ++i) {
        b.names.push_back(item_name(menu_items(menu.get())[i]));
        const char *d = item_description(menu_items(menu.get())[i]);
        b.descriptions.push_back(d ? d : "");
    }
    menu.reset();
    menu_item_array.reset(0);
    return b;
}

TEST(menu_fit, long_labels_are_cut_so_the_menu_fits_the_screen)
{
    struct fit_case {
        const char *what;
        int columns;
        size_t name_len;
        size_t description_len;
        size_t description_shown = 0;  // at least this much of it is on the screen
    };
    const std::vector<fit_case> cases = {
        {"short entries stay whole", 80, 10, 20, 20},
        {"a long description is cut", 80, 10, 150, 68},
        // a long name leaves the descriptions a third of the width
        {"a long name is cut, the descriptions keep their share", 80, 120, 30, 26},
        {"a long name, short descriptions stay whole", 80, 120, 10, 10},
        {"exactly the width", 80, 39, 39, 39},
        {"one column too many", 80, 39, 40, 39},
        {"a narrow terminal", 30, 20, 20, 8},
        {"a wide terminal", 300, 100, 150, 150},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name(c.name_len, 'n');
        std::string description(c.description_len, 'd');
        built b = build({{name, description}, {"short", "x"}}, c.columns);
        ASSERT_EQ(b.items, 2);
        EXPECT_LE(b.needed_cols, c.columns);
        // what is shown is the start of the stored text
        EXPECT_EQ(name.compare(0, b.names[0].size(), b.names[0]), 0);
        EXPECT_EQ(description.compare(0, b.descriptions[0].size(), b.descriptions[0]), 0);
        EXPECT_GE(b.descriptions[0].size(), c.description_shown);
        if (1 + c.name_len + 1 + c.description_len <= static_cast<size_t>(c.columns)) {
            EXPECT_EQ(b.names[0], name);
            EXPECT_EQ(b.descriptions[0], description);
        }
    }
}

TEST(menu_fit, names_the_library_would_refuse_still_make_items)
{
    // Each of these alone made new_item fail, which ended the item list
    // early and hid every server after it.
    const std::vector<entry> entries = {
        {"first", ""},
        {"esc\033[31mred", "desc\033]0;t\007"},
        {"", "empty name"},
        {"ctl\001\002", ""},
        {"d\xc3\xa9lta-\xc3\xbc", "utf"},
        {"last", ""},
    };
    built b = build(entries, 80);
    ASSERT_EQ(b.items, 6);
    EXPECT_EQ(b.names[1], "esc?[31mred");
    EXPECT_EQ(b.descriptions[1], "desc?]0;t?");
    EXPECT_EQ(b.names[2], " ");
    EXPECT_EQ(b.names[3], "ctl??");
    EXPECT_EQ(b.names[4], "d\xc3\xa9lta-\xc3\xbc");
    EXPECT_EQ(b.names[5], "last");
}

TEST(menu_fit, wide_characters_count_as_two_columns)
{
    // six CJK characters take twelve columns
    std::string wide = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";
    built b = build({{wide, wide}}, 20);
    EXPECT_LE(b.needed_cols, 20);
    EXPECT_EQ(b.names[0], wide);
    EXPECT_EQ(b.descriptions[0], "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e");
}

}  // namespace
