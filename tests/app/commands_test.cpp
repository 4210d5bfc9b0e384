/*
 * Checks the command tables of the console: which key chord leads to which command number, what
 * each command does (queue a key, open a box, and so on) and which key it queues. Menu entries are
 * walked recursively and matched against both the chord shown after their tab and their help text,
 * so a menu, chord table and help table that drift apart fail here. Tool bar buttons, the status
 * panel texts, the stats box, the clock panel and the Alt-key summary are compared with exact
 * strings and layout limits.
 */
#include "app/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "console/key_decoder.h"

namespace korvax {

namespace {

using ::testing::ElementsAre;

// Each case goes through all three lookups in turn: key to command, command to action, command to
// queued key. For example Alt+H gives -35, then command 15, then help_file, and it queues 0
// because it acts rather than passing a key on.
TEST(CommandsTest, ChordsReachTheTasksAsTheKeysTheyStandFor) {
    struct Case {
        const char* chord;
        std::int32_t key;
        int command;
        CommandAction action;
        std::int32_t queued;
    };
    const Case cases[] = {
        {"Alt+A", -30, 8, CommandAction::queue_key, -30},
        {"Alt+H", -35, 15, CommandAction::help_file, 0},
        {"Alt+L", -38, 19, CommandAction::locator, 0},
        {"Alt+X", -45, 31, CommandAction::queue_key, -45},
        {"Alt+Z", -44, 33, CommandAction::queue_key, -44},
        {"F1", -59, 3, CommandAction::queue_key, -59},
        {"F2", -60, 2, CommandAction::queue_key, -60},
        {"F3", -61, 4, CommandAction::queue_key, -61},
        {"F4", -62, 7, CommandAction::queue_key, -62},
        {"F5", -63, 6, CommandAction::queue_key, -63},
        {"F10", -68, 99, CommandAction::queue_key, -68},
        {"F12", -134, 1, CommandAction::select_task, 0},
        {"Alt+F1", -104, 100, CommandAction::queue_key, -104},
        {"Alt+F3", -106, 102, CommandAction::queue_key, -106},
        {"Alt+F10", -113, 109, CommandAction::queue_key, -113},
        {"Shift+F1", -84, 200, CommandAction::queue_key, -84},
        {"Shift+F10", -93, 209, CommandAction::queue_key, -93},
        {"Ctrl+F1", -94, 300, CommandAction::queue_key, -94},
        {"Ctrl+F10", -103, 309, CommandAction::queue_key, -103},
        {"Ctrl+Left", -115, 400, CommandAction::queue_key, -115},
        {"Ctrl+Right", -116, 401, CommandAction::queue_key, -116},
        {"Ctrl+Up", -141, 402, CommandAction::queue_key, -141},
        {"Ctrl+Down", -145, 403, CommandAction::queue_key, -145},
    };
    // SCOPED_TRACE names the chord in any failure, since the numbers alone do not say which row
    // broke.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chord);
        EXPECT_EQ(accelerator_command(c.key), c.command);
        EXPECT_EQ(command_action(c.command), c.action);
        EXPECT_EQ(command_key_code(c.command), c.queued);
    }
    // Every chord that queues a key queues its own.
    std::set<std::int32_t> keys;
    std::set<int> commands;
    for (const Accelerator& a : accelerators()) {
        keys.insert(a.key);
        commands.insert(a.command);
        if (command_action(a.command) == CommandAction::queue_key) {
            EXPECT_EQ(command_key_code(a.command), a.key) << a.command;
        }
    }
    // The sets drop repeats, so sizes equal to the table's length mean no key and no command
    // appears in two accelerators.
    EXPECT_EQ(keys.size(), accelerators().size());
    EXPECT_EQ(commands.size(), accelerators().size());
    // Key codes absent from the table must give command 0, the value the lookups treat as no
    // command.
    for (const std::int32_t plain : {-64, -67, -133, -72, 13, 97})
        EXPECT_EQ(accelerator_command(plain), 0) << plain;
}

TEST(CommandsTest, CommandsWithoutAChordOfTheirOwn) {
    EXPECT_EQ(command_key_code(command::kAsciiClose), -59);  // the F1 that started the capture
    EXPECT_EQ(command_action(command::kStats), CommandAction::stats_box);
    EXPECT_EQ(command_action(command::kHelpIndex), CommandAction::help_index);
    EXPECT_EQ(command_action(command::kAbout), CommandAction::about);
    // Numbers in the gaps between the command ranges have no action, for example 98 just below
    // F10's 99 and 404 just past Ctrl+Down's 403.
    for (const int stray : {0, 35, 98, 110, 199, 210, 310, 404, 513})
        EXPECT_EQ(command_action(stray), CommandAction::none) << stray;
    // Commands that open something themselves (1, 15, 19, 512) queue no key; 404 shows that a
    // number with no action queues 0 as well.
    for (const int acting : {1, 15, 19, 34, 512, 516, 404})
        EXPECT_EQ(command_key_code(acting), 0) << acting;
}

// The chord named after the tab of a menu item, as a key code.
std::int32_t shown_chord(std::string_view text) {
    // Entries without a tab show no chord and give 0, which the caller reads as nothing to check.
    const std::size_t tab = text.find('\t');
    if (tab == std::string_view::npos) return 0;
    const std::string_view chord = text.substr(tab + 1);
    // Only a single letter after "Alt+" is accepted, so a longer text falls through to the failure
    // below.
    if (chord.starts_with("Alt+") && chord.size() == 5) return key::alt_letter(chord[4]);
    if (chord == "F12") return key::kF12;
    // Only F1 to F9 match here because the text must be two characters; F12 is caught just above,
    // and any other chord fails the test.
    if (chord.size() == 2 && chord[0] == 'F') return key::f(chord[1] - '0');
    ADD_FAILURE() << "unexpected chord " << chord;
    return 0;
}

// Recurses into popups and counts only leaf items in `items`, so the caller can check the total
// across every level.
void check_menu(std::span<const MenuEntry> entries, int& items) {
    for (const MenuEntry& entry : entries) {
        SCOPED_TRACE(entry.text);
        // Every entry, popup or item, must hold exactly one '&': one is required here and a second
        // is rejected on the next line.
        const std::size_t amp = entry.text.find('&');
        ASSERT_NE(amp, std::string_view::npos);
        EXPECT_EQ(entry.text.find('&', amp + 1), std::string_view::npos);
        // A popup must have items and is not counted itself; only its leaves add to the total.
        if (entry.popup()) {
            EXPECT_FALSE(entry.items.empty());
            check_menu(entry.items, items);
            continue;
        }
        ++items;
        EXPECT_NE(command_action(entry.command), CommandAction::none);
        EXPECT_EQ(help_text_of(entry.command), entry.help);
        // A nonzero chord means the menu promises a key, and that key must reach the same command.
        if (const std::int32_t chord = shown_chord(entry.text)) {
            // Close is listed under F1, which is Capture's chord; both queue F1.
            if (entry.command == command::kAsciiClose) {
                EXPECT_EQ(command_key_code(accelerator_command(chord)), chord);
            } else {
                EXPECT_EQ(accelerator_command(chord), entry.command);
            }
        }
    }
}

TEST(CommandsTest, MenuItemsMatchTheirChordsAndHelp) {
    std::vector<std::string_view> bar;
    for (const MenuEntry& entry : menu_bar()) bar.push_back(entry.text);
    EXPECT_THAT(bar, ElementsAre("&File", "&General", "&Windows", "&Stats", "&Help"));
    EXPECT_TRUE(menu_bar().back().right_aligned);
    EXPECT_EQ(menu_bar()[0].items[0].help, "Perform ASCII file transfers");
    EXPECT_EQ(menu_bar()[0].items[4].text, "&TNC I/P From File\tAlt+Q");

    int items = 0;
    check_menu(menu_bar(), items);
    // 29 is the number of leaf items across all the popups of the bar, counted by check_menu.
    EXPECT_EQ(items, 29);

    struct Help {
        int command;
        std::string_view text;
    };
    // The rows with empty text cover commands that have no help line and the unknown number 999,
    // which help_text_of also answers with an empty string.
    const Help helps[] = {
        {3, "Capture ASCII file to disc"},
        {21, "Bring up the node pad editor"},
        {27, "Send current date and time (for message stamping)"},
        {30, "Toggle the connect status bar"},
        {33, "Toggle between split screen and full screen operation"},
        {34, "Display packet stats for Baycom modem"},
        {512, "Display the index for the help system"},
        {516, ""},
        {8, ""},
        {13, ""},
        {18, ""},
        {29, ""},
        {32, ""},
        {999, ""},
    };
    for (const Help& h : helps) EXPECT_EQ(help_text_of(h.command), h.text) << h.command;
}

TEST(CommandsTest, ToolBarButtons) {
    const std::span<const ToolButton> buttons = tool_bar();
    ASSERT_EQ(buttons.size(), 18u);
    std::set<int> ids;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        ids.insert(buttons[i].control_id);
        if (i > 0) {
            // Buttons must be in left-to-right order and must not overlap: each starts at least
            // one button width after the one before.
            EXPECT_GE(buttons[i].x, buttons[i - 1].x + kToolButtonSize);
        }
        // A key code is set exactly when the button's action is to queue that key.
        EXPECT_EQ(buttons[i].action == ToolButton::Action::key, buttons[i].key != 0);
    }
    // Bitmaps 16 to 19 belong to the status panels.
    std::set<int> expected_ids;
    // IDs 1 to 22 without 16 to 19 make 18, one for each button, so the set also proves no id is
    // used twice.
    for (int id = 1; id <= 22; ++id)
        if (id < 16 || id > 19) expected_ids.insert(id);
    EXPECT_EQ(ids, expected_ids);

    struct Row {
        std::size_t index;
        int x, id;
        std::string_view tooltip;
        ToolButton::Action action;
        std::int32_t key;
    };
    using A = ToolButton::Action;
    const Row rows[] = {
        {0, 2, 5, "Yapp Send", A::key, -63},
        {3, 79, 8, "ASCII Receive", A::key, -59},
        {8, 210, 21, "Enter PMS Locally", A::key, -24},
        {11, 279, 4, "Locator Calculations", A::locator, 0},
        {13, 325, 20, "Toggle Full/Split Screen", A::key, -44},
        {15, 371, 22, "Disconnect User", A::disconnect, 0},
        {16, 402, 3, "Info Screen", A::key, -23},
        {17, 425, 2, "Help Screen", A::help_file, 0},
    };
    for (const Row& r : rows) {
        const ToolButton& b = buttons[r.index];
        EXPECT_EQ(b.x, r.x);
        EXPECT_EQ(b.control_id, r.id);
        EXPECT_EQ(b.tooltip, r.tooltip);
        EXPECT_EQ(b.action, r.action);
        EXPECT_EQ(b.key, r.key);
    }
}

TEST(CommandsTest, StatsBoxText) {
    EXPECT_EQ(stats_box_text(123456),
              "Timer Count = 123456\n"
              "Handle 0 - Int Count = 0, Good = 0, Bad = 0, Sent Packets = 0\n"
              "Handle 1 - Int Count = 0, Good = 0, Bad = 0, Sent Packets = 0\n"
              "Handle 2 - Int Count = 0, Good = 0, Bad = 0, Sent Packets = 0\n"
              "Handle 3 - Int Count = 0, Good = 0, Bad = 0, Sent Packets = 0\n");
}

TEST(CommandsTest, StatusPanelTexts) {
    struct Case {
        std::string text;
        std::string_view expected;
    };
    // Widths matter: the sending spool text carries one more trailing space than the capturing
    // one, and an eight-digit count fills the field with no space at all.
    const Case cases[] = {
        {printer_panel_text(true), "Printer: ON "},
        {printer_panel_text(false), "Printer: OFF"},
        {spool_panel_text(SpoolState::off, 500), "Spool: OFF  "},
        {spool_panel_text(SpoolState::capturing, 1234), "Spool:  1234"},
        {spool_panel_text(SpoolState::sending, 1234), "Spool:  1234 "},
        {spool_panel_text(SpoolState::capturing, 12345678), "Spool:12345678"},
        {retry_panel_text(3), "RET:03"},
        {retry_panel_text(0), "RET:00"},
        {ack_panel_text(7), "ACK:07"},
        {tx_panel_text(123), "TX:123"},
        {connected_panel_text("G4ABC-3"), "Connected To: G4ABC-3"},
        {connected_panel_text(""), "Connected To: "},
        {std::string(insert_panel_text(true)), "INS"},
        {std::string(insert_panel_text(false)), "OVR"},
        {std::string(num_lock_panel_text(true)), "NUM"},
        {std::string(num_lock_panel_text(false)), ""},
        {std::string(caps_lock_panel_text(true)), "CAPS"},
        {std::string(caps_lock_panel_text(false)), ""},
        {help_panel_text(std::nullopt, std::pair{"G4ABC", "G8XYZ-1"}),
         "Monitoring G4ABC <> G8XYZ-1"},
        {help_panel_text("Exit the program", std::pair{"G4ABC", "G8XYZ"}), "Exit the program"},
        {help_panel_text("", std::pair{"G4ABC", "G8XYZ"}), ""},
        {help_panel_text(std::nullopt, std::nullopt), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(CommandsTest, ClockRunsOnLocalTimeLessSummerTime) {
    // TZ is saved so it can be put back at the end; EXPECT failures do not return early, so the
    // restore always runs.
    const char* saved = std::getenv("TZ");
    const std::string saved_tz = saved ? saved : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Adding 7 seconds to a timestamp that falls on a quarter past midnight UTC gives the :07 seen
    // in the expected text.
    const std::time_t quarter_past_midnight = 1718324100 + 7;  // 14-Jun-24 00:15:07 UTC
    EXPECT_EQ(clock_panel_text(quarter_past_midnight, 0), "00:15:07");
    // The second argument is taken away in hours: 1 moves 00:15 back to 23:15 of the day before,
    // and -2 moves it on to 02:15.
    EXPECT_EQ(clock_panel_text(quarter_past_midnight, 1), "23:15:07");
    EXPECT_EQ(clock_panel_text(quarter_past_midnight, -2), "02:15:07");
    if (saved)
        ::setenv("TZ", saved_tz.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace korvax

namespace korvax {
namespace {

TEST(CommandsTest, AltKeySummaryNamesTheAltKeysAndFitsTheSmallestScreen) {
    const std::string summary = alt_key_summary();
    for (const char* entry : {"Alt-B  Toggle Connect Bell", "Alt-L  Locator Calculations ",
                              "Alt-X  Exit Program", "Alt-Z  Full/Split Screen", "F12"})
        EXPECT_NE(summary.find(entry), std::string::npos) << entry << "\n" << summary;
    // Command 8 is Alt+A's, and it has no name, so it must not be listed in the summary.
    EXPECT_EQ(summary.find("Alt-A "), std::string::npos);  // command 8 has no name
    // The box adds two rows and four columns round the text; the smallest screen is 20 x 80.
    int lines = 0;
    std::size_t start = 0;
    // Only lines ending in '\n' are counted and measured; text after the last newline is not
    // checked.
    for (std::size_t end; (end = summary.find('\n', start)) != std::string::npos; start = end + 1) {
        ++lines;
        // Each text line plus the four columns of the box must fit the 80 columns.
        EXPECT_LE(end - start + 4, 80u) << summary.substr(start, end - start);
    }
    // The row limit allows four rows beyond the text, more than the two the box itself adds.
    EXPECT_LE(lines + 4, 20) << summary;
}

}  // namespace
}  // namespace korvax
