/*
 * Tests the light-bar menu and the pop-ups built on it: run_menu over items added with add_item,
 * the F1 help box, pick lists, yes/no boxes, and the edit input field with its filename mode. Each
 * test runs the code under test as a scheduler task that reads keys from the scheduler's key
 * queue. An optional observer task gets turns while that task waits for a key, so it can inspect
 * the screen mid-interaction and push the next keys. Screen contents, colours, insert mode and the
 * file picker are process-wide, so the fixture sets them before and after each test.
 */
#include "console/light_bar.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/screen.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "runtime/scheduler.h"
#include "screen_text.h"

namespace korvax {
namespace {

using test_support::screen_text;

// Extended keys are negative and characters positive, the same codes the key decoder produces,
// e.g. F1 is -59 and Up is -72.
enum Key : std::int32_t {
    kBackspace = 8,
    kEnter = 13,
    kEscape = 27,
    kSpace = 32,
    kF1 = -59,
    kHome = -71,
    kUp = -72,
    kLeft = -75,
    kRight = -77,
    kEnd = -79,
    kDown = -80,
    kInsert = -82,
    kDelete = -83,
};

// A copy of every screen byte, so a test can check that a pop-up leaves the screen exactly as it
// found it.
std::vector<std::uint8_t> screen_bytes() {
    return std::vector<std::uint8_t>(screen().bytes(), screen().bytes() + kScreenBytes);
}

// Window rows and columns are 1-based here, so the loop runs from 1 to width, taking one byte per
// cell.
std::string row_text(const TextWindow& window, int row) {
    std::string text;
    for (int column = 1; column <= window.width; ++column)
        text += static_cast<char>(window.cell(row, column).character);
    return text;
}

// Attributes of count cells from (row, column) of a window, all equal to `attribute`?
bool coloured(const TextWindow& window, int row, int column, int count, std::uint8_t attribute) {
    // Columns are 1-based, and a count of 0 gives true.
    for (int c = column; c < column + count; ++c)
        if (window.cell(row, c).attribute != attribute) return false;
    return true;
}

class LightBarTest : public ::testing::Test {
  protected:
    void SetUp() override {
        screen() = Screen{};
        apply_colour_preset(colours());
        set_insert_mode(true);
        set_file_picker(nullptr);
    }
    void TearDown() override {
        screen() = Screen{};
        apply_mono_preset(colours());
        set_insert_mode(true);
        set_file_picker(nullptr);
    }

    // Runs `body` in a task with `keys` queued. `observer`, when given, runs as a second task
    // that gets its turns while the body waits for keys. A watchdog ends any wait that would
    // otherwise never end.
    void run_tasks(const std::vector<std::int32_t>& keys, std::function<void()> body,
                   std::function<void()> observer = {}) {
        // createthread returns 1 on success, and the ASSERTs stop the test if a task could not be
        // made. The keys are queued before run(), so the body finds them already waiting.
        for (const std::int32_t key : keys) scheduler.putkey(key);
        ASSERT_EQ(1, scheduler.createthread(std::move(body), std::make_unique<GData>(), " Menu"));
        if (observer) {
            ASSERT_EQ(1, scheduler.createthread(std::move(observer), std::make_unique<GData>(),
                                                " Observer"));
        }
        bool hung = false;
        ASSERT_EQ(1, scheduler.createthread(
                         [&] {
                             // task_count() above 1 means a task besides this watchdog still
                             // exists. After 1000 yields such a task is taken to be stuck on a
                             // key, so set_quit ends run() and the hang is recorded.
                             for (int i = 0; i < 1000 && scheduler.task_count() > 1; ++i)
                                 yieldtask();
                             if (scheduler.task_count() > 1) {
                                 hung = true;
                                 scheduler.set_quit();
                             }
                         },
                         std::make_unique<GData>(), ""));
        scheduler.run();
        EXPECT_FALSE(hung) << "a task waited for a key that never came";
    }

    // Members are initialised in declaration order, so the clock exists before the runtime built
    // from it, and the runtime before the scheduler.
    platform::ManualClock clock{1000};
    platform::Runtime runtime{clock};
    Scheduler scheduler{runtime};
};

TEST(SwapNibbles, ExchangesForegroundAndBackground) {
    // The high and low four bits of the byte change places: 0x4F becomes 0xF4.
    EXPECT_EQ(swap_nibbles(0x4F), 0xF4);
    EXPECT_EQ(swap_nibbles(0x07), 0x70);
}

// While a menu, and the help box over it, wait for keys, each is the screen's focus in turn,
// for a terminal too small to show the whole screen; none once they are gone.
TEST_F(LightBarTest, APopUpWaitingForKeysIsTheScreensFocus) {
    std::vector<std::optional<ScreenArea>> seen;
    run_tasks(
        {},
        [&] {
            TextWindowPtr window = create_window(6, 20);
            show_window(*window, 5, 10);
            add_item(2, 2, "Apple", "");
            run_menu(*window, 0);
            destroy_window(window);
        },
        [&] {
            // F1 opens help over the menu, Space closes it, and Escape ends the menu before the
            // body destroys the window. Each step yields, so the body acts before focus is sampled
            // again.
            seen.push_back(screen().focus());
            scheduler.putkey(kF1);
            yieldtask();
            seen.push_back(screen().focus());
            scheduler.putkey(kSpace);
            yieldtask();
            seen.push_back(screen().focus());
            scheduler.putkey(kEscape);
            yieldtask();
            seen.push_back(screen().focus());
        });
    // show_window takes 1-based positions, while ScreenArea is 0-based and inclusive: a 6 x 20
    // window at row 5, column 10 covers rows 4..9 and columns 9..28. For help, rows 9..15 give 7
    // and columns 14..62 give 49.
    const ScreenArea menu{4, 9, 9, 28};
    const ScreenArea help{9, 14, 15, 62};  // 7 x 49 at row 10, column 15
    EXPECT_EQ(seen, (std::vector<std::optional<ScreenArea>>{menu, help, menu, std::nullopt}));
}

TEST_F(LightBarTest, MenuKeysMoveTheBarAndChoose) {
    struct Case {
        const char* what;
        int initial;
        std::vector<std::int32_t> keys;
        int chosen;
    };
    const Case cases[] = {
        {"Enter takes the starting item", 2, {kEnter}, 2},
        {"Escape", 0, {kDown, kEscape}, -1},
        {"Down", 0, {kDown, kDown, kEnter}, 2},
        {"Down wraps to the first", 3, {kDown, kEnter}, 0},
        {"Up wraps to the last", 0, {kUp, kEnter}, 3},
        {"Right and Left move like Down and Up; Space chooses",
         0,
         {kRight, kRight, kLeft, kSpace},
         1},
        {"Home", 2, {kHome, kEnter}, 0},
        {"End", 0, {kEnd, kEnter}, 3},
        {"a letter chooses the next item starting with it", 0, {'a'}, 2},
        {"the letter search wraps and ignores case", 2, {'A'}, 0},
        {"a letter only the current item starts with does nothing", 1, {'B', kEnter}, 1},
        {"an unmatched key does nothing", 0, {'z', kInsert, kDown, kEnter}, 1},
        {"F1 shows the help box, which the next key closes", 0, {kF1, 'c', kDown, kEnter}, 1},
        {"a start outside the list starts on the first item", 9, {kEnter}, 0},
    };
    // Items are Apple, banana, "  Avocado" and Cherry at indexes 0..3. Letter search looks past
    // leading spaces, so 'a' from Apple lands on Avocado and chooses it at once, while 'A' from
    // index 2 wraps back to Apple. From banana, B finds only banana itself, so the bar stays and
    // Enter picks 1. An initial of 9 lies outside 0..3 and starts on item 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int chosen = -2;
        run_tasks(c.keys, [&] {
            TextWindowPtr window = create_window(6, 20);
            show_window(*window, 1, 1);
            add_item(2, 2, "Apple", "");
            add_item(2, 3, "banana", "");
            add_item(2, 4, "  Avocado", "");
            add_item(2, 5, "Cherry", "");
            chosen = run_menu(*window, c.initial);
        });
        EXPECT_EQ(chosen, c.chosen);
        // One scheduler serves every case, so no key may be left over to leak into the next case.
        EXPECT_EQ(scheduler.keys_waiting(), 0u);
    }
}

TEST_F(LightBarTest, BarIsTheItemInSwappedColoursWithItsHelpCentredOnTheLastRow) {
    const std::uint8_t normal = colour(kColourMenuText);
    const std::uint8_t lit = swap_nibbles(normal);
    const std::uint8_t footer = colour(kColourMenuFooter);
    TextWindow* shown = nullptr;
    int chosen = -2;
    bool list_emptied = false;
    run_tasks(
        {},
        [&] {
            TextWindowPtr window = create_window(5, 20);
            show_window(*window, 3, 11);
            shown = window.get();
            add_item(3, 2, "Open", "Open a file");
            add_item(3, 3, "Close", "Close it");
            chosen = run_menu(*window, 0);
            // run_menu empties the task's item list before it returns, here on Escape.
            list_emptied = GDATA->light_bar_items.empty();
            // Once run_menu has returned, the bar is back in the normal colour, the help row is
            // blank and the cursor is shown again; during the menu the observer sees the cursor
            // hidden.
            EXPECT_TRUE(coloured(*window, 2, 3, 4, normal));
            EXPECT_TRUE(coloured(*window, 3, 3, 5, normal));
            EXPECT_EQ(row_text(*window, 5), std::string(20, ' '));
            EXPECT_TRUE(screen().cursor_visible());
        },
        [&] {
            ASSERT_NE(shown, nullptr);
            EXPECT_FALSE(screen().cursor_visible());
            // Lit is the normal colour with its nibbles swapped. Item 0, "Open", spans 4 cells
            // from column 3 of row 2, and only it is lit at first.
            EXPECT_TRUE(coloured(*shown, 2, 3, 4, lit));
            EXPECT_TRUE(coloured(*shown, 3, 3, 5, normal));
            // The window is 5 x 20 at row 3, column 11, so its 0-based screen origin is row 2,
            // column 10. Help goes on row 5, centred: "Open a file" is 11 wide, so (20 - 11) / 2 =
            // 4 spaces come before it, at screen column 10 + 4.
            EXPECT_EQ(row_text(*shown, 5), "    Open a file     ");
            EXPECT_TRUE(coloured(*shown, 5, 5, 11, footer));
            EXPECT_EQ(screen_text(2 + 4, 10 + 4, 11), "Open a file");

            // Down moves the bar to Close and redraws the help centred: 8 characters, so (20 - 8)
            // / 2 = 6 spaces come before it.
            putkey(kDown);
            yieldtask();
            EXPECT_TRUE(coloured(*shown, 2, 3, 4, normal));
            EXPECT_TRUE(coloured(*shown, 3, 3, 5, lit));
            EXPECT_EQ(row_text(*shown, 5), "      Close it      ");
            putkey(kEscape);
        });
    EXPECT_EQ(chosen, -1);
    EXPECT_TRUE(list_emptied);
}

TEST_F(LightBarTest, MenuWithoutItemsReadsNoKeyAndEveryRunEmptiesTheList) {
    std::vector<int> results;
    run_tasks({kEscape, kEnter}, [&] {
        TextWindowPtr window = create_window(3, 10);
        add_item(1, 1, "One", "");
        // The first run reads Escape and gives -1. Because the list was emptied, the second run
        // has no items and returns -1 without reading a key, leaving Enter queued: the 1.
        results.push_back(run_menu(*window, 0));
        results.push_back(run_menu(*window, 0));
        results.push_back(static_cast<int>(scheduler.keys_waiting()));
        // getkey takes the leftover Enter, so the queue is empty when the task ends.
        getkey(0);
    });
    EXPECT_EQ(results, (std::vector<int>{-1, -1, 1}));
}

TEST_F(LightBarTest, EachTaskBuildsItsOwnMenu) {
    int first = -2;
    int second = -2;
    run_tasks(
        {kEnd, kEnter, kEnd, kEnter},
        [&] {
            TextWindowPtr window = create_window(4, 10);
            add_item(1, 1, "A1", "");
            yieldtask();  // the other task builds and runs its menu meanwhile
            first = run_menu(*window, 0);
        },
        [&] {
            TextWindowPtr window = create_window(4, 10);
            add_item(1, 1, "B1", "");
            add_item(1, 2, "B2", "");
            second = run_menu(*window, 0);
        });
    // The other task's End and Enter land on its own two-item menu, giving 1, and this task's
    // single item then gives 0. Items added in one task never show up in another task's menu.
    EXPECT_EQ(second, 1);
    EXPECT_EQ(first, 0);
}

TEST_F(LightBarTest, F1ShowsTheMenuHelpBoxUntilAKey) {
    int chosen = -2;
    run_tasks(
        {kF1},
        [&] {
            TextWindowPtr window = create_window(3, 10);
            show_window(*window, 1, 1);
            add_item(1, 1, "Item", "");
            chosen = run_menu(*window, 0);
        },
        [&] {
            // 7 x 49 at row 10, column 15.
            EXPECT_EQ(screen().character(9, 14), kBoxTopLeft);
            EXPECT_EQ(screen().character(15, 62), kBoxBottomRight);
            EXPECT_EQ(screen_text(9, 34, 9), "Menu Help");
            EXPECT_EQ(screen_text(10, 20, 37), "Use \x1b and \x1a to position the Light Bar");
            EXPECT_EQ(screen_text(11, 19, 39), "The bottom line will show a description");
            EXPECT_EQ(screen_text(12, 20, 37), "of the function the item will perform");
            EXPECT_EQ(screen_text(13, 22, 33), "Press <ENTER> to select the item.");
            EXPECT_EQ(screen_text(14, 24, 28), "Press <ESC> to exit the menu");
            putkey('x');
            yieldtask();
            // After a key closes the box, the whole 7 x 49 area must match a fresh Screen, so the
            // box puts back what was under it. The 3 x 10 window at row 1 covers only rows 0..2
            // and does not reach the box.
            const Screen blank;
            for (int row = 9; row <= 15; ++row)
                for (int column = 14; column <= 62; ++column)
                    ASSERT_EQ(screen().character(row, column), blank.character(row, column));
            // Enter then chooses the only item, 0.
            putkey(kEnter);
        });
    EXPECT_EQ(chosen, 0);
}

TEST_F(LightBarTest, PickListLayout) {
    const auto before = screen_bytes();
    int chosen = -2;
    run_tasks(
        {},
        [&] {
            chosen = pick("Select Option", {"Read", "Write", "Kill"});
            // pick puts back every screen byte before it returns.
            EXPECT_EQ(screen_bytes(), before);
        },
        [&] {
            // 17 wide (title + 4), 7 high, in the middle of 25 rows.
            const int top = 9;
            const int left = 31;
            EXPECT_EQ(screen_text(top, left, 17), "\xDA" + std::string(15, '\xC4') + "\xBF");
            EXPECT_EQ(screen_text(top + 1, left, 17), "\xB3 Select Option \xB3");
            EXPECT_EQ(screen_text(top + 2, left, 17), "\xC3" + std::string(15, '\xC4') + "\xB4");
            EXPECT_EQ(screen_text(top + 3, left, 17), "\xB3     Read      \xB3");
            EXPECT_EQ(screen_text(top + 4, left, 17), "\xB3     Write     \xB3");
            EXPECT_EQ(screen_text(top + 5, left, 17), "\xB3     Kill      \xB3");
            EXPECT_EQ(screen_text(top + 6, left, 17),
                      "\xC0\xC4\xC4"
                      "ESC To Exit"
                      "\xC4\xC4\xD9");
            // 'k' picks Kill by its first letter, ignoring case, which gives index 2 without
            // Enter.
            putkey('k');
        });
    EXPECT_EQ(chosen, 2);

    // With only Escape queued and no observer, pick returns -1.
    run_tasks({kEscape}, [&] { chosen = pick("Select Option", {"Read"}); });
    EXPECT_EQ(chosen, -1);
}

TEST_F(LightBarTest, PickListIsWideEnoughForTheFooterAndTheLongestOption) {
    struct Case {
        std::string title;
        std::vector<std::string> options;
        int width;
    };
    // Width is the widest of title, the 11-character footer text and the longest option, plus 4.
    // "Go" gives 6, but the footer raises it to 15; a 25-character option gives 29.
    const Case cases[] = {
        {"Go", {"a", "b"}, 15},
        {"T", {"a much longer option text"}, 29},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const int height = static_cast<int>(c.options.size()) + 4;
        // Same centring as pick on an 80 x 25 screen: two options give height 6, top (25 - 6) / 2
        // = 9 and left (80 - 15) / 2 = 32.
        const int top = (25 - height) / 2;
        const int left = (80 - c.width) / 2;
        run_tasks(
            {}, [&] { pick(c.title, c.options); },
            [&] {
                EXPECT_EQ(screen().character(top, left), kBoxTopLeft);
                EXPECT_EQ(screen().character(top + height - 1, left + c.width - 1),
                          kBoxBottomRight);
                putkey(kEscape);
            });
    }
}

TEST_F(LightBarTest, YesNoAnswers) {
    struct Case {
        int initial;
        std::vector<std::int32_t> keys;
        int answer;
    };
    // Initial 0 lights Yes and 1 lights No. Enter returns the lit index and Right moves to No. 'y'
    // and 'N' answer at once, whatever the case or start, and Escape gives -1.
    const Case cases[] = {
        {0, {kEnter}, 0}, {1, {kEnter}, 1}, {0, {kRight, kEnter}, 1},
        {1, {'y'}, 0},    {0, {'N'}, 1},    {1, {kEscape}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "initial " << c.initial << ", answer " << c.answer);
        int answer = -2;
        run_tasks(c.keys, [&] { answer = ask_yes_no("Are You Sure ?", c.initial); });
        EXPECT_EQ(answer, c.answer);
    }
}

TEST_F(LightBarTest, YesNoBoxHoldsTheQuestionAndShowsTheLitAnswersHelp) {
    const auto before = screen_bytes();
    int answer = -2;
    run_tasks(
        {},
        [&] {
            // Initial 1 lights No. The last two arguments are the help texts for Yes and No.
            answer = ask_yes_no("Are You Sure ?", 1, "Go ahead", "Leave it");
            EXPECT_EQ(screen_bytes(), before);
        },
        [&] {
            // 27 wide, 3 high, in the middle of the screen.
            EXPECT_EQ(screen_text(12, 26, 27), "\xB3 Are You Sure ?  Yes  No \xB3");
            EXPECT_EQ(screen().attribute(12, 26 + 23), swap_nibbles(colour(kColourMenuText)));
            // The help text sits in the bottom border row, centred: (27 - 8) / 2 = 9.
            EXPECT_EQ(screen_text(13, 26 + 9, 8), "Leave it");
            putkey(kLeft);
            yieldtask();
            EXPECT_EQ(screen().attribute(12, 26 + 18), swap_nibbles(colour(kColourMenuText)));
            EXPECT_EQ(screen_text(13, 26 + 9, 8), "Go ahead");
            putkey(kEnter);
        });
    EXPECT_EQ(answer, 0);
}

TEST_F(LightBarTest, InputFieldEditing) {
    struct Case {
        const char* what;
        std::string text;
        int max_length;
        bool insert;
        std::vector<std::int32_t> keys;
        std::string result;
        int end_key;
        // With text_selected the whole text starts selected, so the first typed character or
        // Backspace replaces it, while a cursor key keeps the text and ends the selection.
        FieldStart start = FieldStart::cursor_at_end;
    };
    constexpr FieldStart kSelected = FieldStart::text_selected;
    // In overwrite mode a character at the end appends. In "overwrite stops at the maximum", max 3
    // and Left put the cursor on c, X replaces it, and Y is refused because the field is full.
    // Escape empties the buffer and is returned as the end key.
    const Case cases[] = {
        {"typing goes at the end", "abc", 10, true, {'X', kEnter}, "abcX", kEnter},
        {"insert at the start", "abc", 10, true, {kHome, 'X', kEnter}, "Xabc", kEnter},
        {"overwrite at the start", "abc", 10, false, {kHome, 'X', kEnter}, "Xbc", kEnter},
        {"overwrite past the end extends", "abc", 10, false, {'X', 'Y', kEnter}, "abcXY", kEnter},
        {"a full field takes no insert", "abc", 3, true, {kHome, 'X', kEnter}, "abc", kEnter},
        {"overwrite stops at the maximum",
         "abc",
         3,
         false,
         {kLeft, 'X', 'Y', kEnter},
         "abX",
         kEnter},
        {"backspace", "abc", 10, true, {kBackspace, kEnter}, "ab", kEnter},
        {"backspace at the start, delete under the cursor",
         "abc",
         10,
         true,
         {kHome, kBackspace, kDelete, kEnter},
         "bc",
         kEnter},
        {"delete at the end", "abc", 10, true, {kDelete, kEnter}, "abc", kEnter},
        {"left stops at the start, right at the end",
         "abc",
         10,
         true,
         {kLeft, kLeft, kLeft, kLeft, 'X', kRight, kRight, kRight, kRight, 'Y', kEnter},
         "XabcY",
         kEnter},
        {"End after Home", "abc", 10, true, {kHome, kEnd, 'X', kEnter}, "abcX", kEnter},
        {"Escape empties what was typed", "abc", 10, true, {'X', kEscape}, "", kEscape},
        {"typing replaces selected text",
         "JJ00AA",
         9,
         true,
         {'I', 'O', kEnter},
         "IO",
         kEnter,
         kSelected},
        {"Enter keeps selected text", "JJ00AA", 9, true, {kEnter}, "JJ00AA", kEnter, kSelected},
        {"Backspace clears selected text",
         "abc",
         9,
         true,
         {kBackspace, 'x', kEnter},
         "x",
         kEnter,
         kSelected},
        {"a cursor key keeps the text and ends the selection",
         "abc",
         9,
         true,
         {kHome, 'X', kEnter},
         "Xabc",
         kEnter,
         kSelected},
        {"the Insert key toggles overwrite",
         "abc",
         10,
         true,
         {kInsert, kHome, 'Z', kEnter},
         "Zbc",
         kEnter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Insert mode is global, so each case sets it; the Insert-key case leaves it off, which
        // the check after the loop relies on.
        set_insert_mode(c.insert);
        std::string buffer = c.text;
        int end_key = 0;
        run_tasks(c.keys, [&] {
            TextWindowPtr window = create_window(1, 20);
            show_window(*window, 5, 1);
            // The field is at row 1, column 2 with the case's maximum length. The bool is false
            // here and true in the filename test, and the return value is the key that ended
            // editing.
            end_key = edit(*window, buffer, 1, 2, c.max_length, false, c.start);
        });
        EXPECT_EQ(buffer, c.result);
        EXPECT_EQ(end_key, c.end_key);
    }
    EXPECT_FALSE(insert_mode());  // left as the last toggle put it
}

TEST_F(LightBarTest, InputFieldRedrawsEachChangeAndKeepsTheCursorOnIt) {
    std::string buffer = "hello";
    int end_key = 0;
    TextWindow* shown = nullptr;
    run_tasks(
        {},
        [&] {
            // The window is created while the current attribute is 0x1F and then it is set back to
            // 7; the field cells are still expected in 0x1F.
            screen().current_attribute = 0x1F;
            TextWindowPtr window = create_window(3, 30);
            screen().current_attribute = 7;
            write_string(*window, "Name >", 2, 1, 0x1E);
            show_window(*window, 5, 10);
            shown = window.get();
            end_key = edit(*window, buffer, 2, 8, 8, false);
            // After Escape the field's 8 cells are blank; substr from 7 is column 8.
            EXPECT_EQ(row_text(*window, 2).substr(7, 8), std::string(8, ' '));
        },
        [&] {
            ASSERT_NE(shown, nullptr);
            EXPECT_EQ(row_text(*shown, 2).substr(0, 16), "Name > hello    ");
            EXPECT_TRUE(coloured(*shown, 2, 8, 8, 0x1F));
            EXPECT_TRUE(screen().cursor_visible());
            // The window at row 5, column 10 has its 0-based origin at 4, 9. Field row 2 gives
            // screen row 5, and field column 8 gives 9 + 7, plus 5 for the cursor after "hello".
            EXPECT_EQ(screen().cursor_row(), 4 + 1);
            EXPECT_EQ(screen().cursor_column(), 9 + 7 + 5);
            putkey(kBackspace);
            putkey(kBackspace);
            putkey(kHome);
            yieldtask();
            EXPECT_EQ(row_text(*shown, 2).substr(0, 16), "Name > hel      ");
            EXPECT_EQ(screen().cursor_column(), 9 + 7);
            putkey(kEscape);
        });
    EXPECT_EQ(buffer, "");
    EXPECT_EQ(end_key, kEscape);
}

TEST_F(LightBarTest, FilenameAnswersGetTheDefaultPatternAndWildcardsGoToThePicker) {
    struct Case {
        std::string text;
        std::vector<std::int32_t> keys;
        std::string result;
        std::vector<std::string> patterns_offered;
    };
    // An empty answer becomes the default pattern and is offered to the picker. An answer
    // containing * or ? goes to the picker, and its return value becomes the buffer. A plain name
    // is kept without calling the picker, and Escape empties the buffer without calling it.
    const Case cases[] = {
        {"", {kEnter}, "chosen.txt", {"*.*"}},
        {"*.txt", {kEnter}, "chosen.txt", {"*.txt"}},
        {"msg?.bin", {kEnter}, "chosen.txt", {"msg?.bin"}},
        {"notes", {kEnter}, "notes", {}},
        {"*.txt", {kEscape}, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> offered;
        set_file_picker([&](const std::string& pattern) {
            offered.push_back(pattern);
            return std::string("chosen.txt");
        });
        std::string buffer = c.text;
        run_tasks(c.keys, [&] {
            TextWindowPtr window = create_window(1, 40);
            edit(*window, buffer, 1, 1, 30, true);
        });
        EXPECT_EQ(buffer, c.result);
        EXPECT_EQ(offered, c.patterns_offered);
    }

    // With no picker set, an empty answer is left as kDefaultFilePattern.
    set_file_picker(nullptr);
    std::string buffer;
    run_tasks({kEnter}, [&] {
        TextWindowPtr window = create_window(1, 40);
        edit(*window, buffer, 1, 1, 30, true);
    });
    EXPECT_EQ(buffer, kDefaultFilePattern);
}

}  // namespace
}  // namespace korvax
