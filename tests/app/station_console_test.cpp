#include "app/station_console.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/task_screens.h"
#include "console/console_text.h"
#include "console/exit_confirmation.h"
#include "console/light_bar.h"
#include "console/screen.h"
#include "console/text_window.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "screen_text.h"

namespace korvax {
namespace {

using test_support::screen_text;

constexpr std::int32_t kEnter = 13;
constexpr std::int32_t kEscape = 27;
constexpr std::int32_t kRight = -77;
constexpr std::int32_t kLeft = -75;

std::unique_ptr<GData> data_of(TaskKind kind, int channel = 0) {
    auto data = std::make_unique<GData>();
    data->kind = kind;
    data->channel = channel;
    return data;
}

class ScreenTasksTest : public ::testing::Test {
  protected:
    ScreenTasksTest() {
        screen() = Screen{};
        apply_colour_preset(colours());
    }
    ~ScreenTasksTest() override {
        screen() = Screen{};
        apply_mono_preset(colours());
        set_modeless_dialog_open(false);
    }

    // Runs the tasks with a watchdog that ends a wait for keys that never come.
    void run() {
        bool hung = false;
        ASSERT_EQ(1, scheduler.createthread(
                         [&] {
                             for (int i = 0; i < 2000 && scheduler.task_count() > 1; ++i)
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

    platform::ManualClock clock{1000, 1'800'000'000};
    platform::Runtime runtime{clock};
    Scheduler scheduler{runtime};
};

TEST_F(ScreenTasksTest, BringingATaskForwardHidesTheOneShownBefore) {
    TextWindowPtr mailbox_main = create_window(20, 80);
    write_string(*mailbox_main, "mailbox", 1, 1, 7);
    TextWindowPtr terminal_main = create_window(18, 80);
    write_string(*terminal_main, "terminal", 1, 1, 7);
    TextWindowPtr terminal_input = create_window(4, 80);
    set_window_cursor(*terminal_input, 2, 5);
    Task mailbox, terminal;
    mailbox.data = data_of(TaskKind::kMailbox, 1);
    mailbox.data->main_window = mailbox_main.get();
    terminal.data = data_of(TaskKind::kTerminal, 2);
    terminal.data->main_window = terminal_main.get();
    terminal.data->input_window = terminal_input.get();

    bring_task_to_front(nullptr, mailbox);
    EXPECT_EQ(screen_text(0, 0, 7), "mailbox");
    bring_task_to_front(mailbox.data.get(), terminal);
    EXPECT_FALSE(mailbox_main->visible);
    EXPECT_TRUE(terminal_input->visible);
    EXPECT_EQ(screen_text(0, 0, 8), "terminal");
    // A terminal's input sits on the bottom rows.
    EXPECT_EQ(terminal_input->row, screen().rows() - 4);
    EXPECT_EQ(screen().cursor_row(), terminal_input->row + 1);
    EXPECT_EQ(screen().cursor_column(), 4);
    // Back again: the mailbox's own text, nothing of the terminal's left under it.
    bring_task_to_front(terminal.data.get(), mailbox);
    EXPECT_EQ(screen_text(0, 0, 8), "mailbox ");
    EXPECT_EQ(screen_text(screen().rows() - 4, 0, 4), "    ");
}

TEST_F(ScreenTasksTest, SelectTaskBoxListsTheTasksAndTakesAChoice) {
    std::vector<std::string> lines = {"A - PMS Port 1(waiting)",
                                      "B - Terminal Driver Port 2(G4XYZ)", "C - Monitor Port 0()"};
    int chosen = -2;
    std::string title_row, footer_row, second_item;
    scheduler.createthread([&] { chosen = choose_task(" Select Task ", lines, 0); },
                           data_of(TaskKind::kMailbox), "chooser");
    scheduler.createthread(
        [&] {
            // The box as it stands while the chooser waits.
            yieldtask();
            title_row = screen_text(1, 0, 50);
            footer_row = screen_text(6, 0, 50);
            second_item = screen_text(4, 0, 50);
            scheduler.putkey('c');
        },
        data_of(TaskKind::kMailbox), "observer");
    run();
    EXPECT_EQ(chosen, 2);
    // Width: the longest line (33) + 16; the title centred on the box's second row.
    EXPECT_EQ(title_row,
              "\xB3" + std::string(17, ' ') + " Select Task " + std::string(17, ' ') + "\xB3 ");
    EXPECT_NE(footer_row.find(" ESC To Exit "), std::string::npos);
    EXPECT_NE(second_item.find("B - Terminal Driver Port 2(G4XYZ)"), std::string::npos);
    EXPECT_EQ(screen().character(0, 0), ' ');  // the box is gone
}

TEST_F(ScreenTasksTest, ExitQuestionAnswers) {
    struct Case {
        std::vector<std::int32_t> keys;
        bool dialog_open;
        bool console_gone;
        int answer;
    };
    const Case cases[] = {
        {{kEnter}, false, false, 1},
        {{kEscape}, false, false, 0},
        {{kRight, kEnter}, false, false, 0},
        {{'c'}, false, false, 0},
        {{}, true, false, 0},
        {{}, false, true, 1},
    };
    for (const Case& c : cases) {
        for (std::int32_t key : c.keys) scheduler.putkey(key);
        set_modeless_dialog_open(c.dialog_open);
        if (c.console_gone) note_console_closed();
        int answer = -1;
        scheduler.createthread([&] { answer = exit_confirmation(); }, data_of(TaskKind::kTerminal),
                               "terminal");
        run();
        EXPECT_EQ(answer, c.answer) << c.keys.size() << " keys";
        EXPECT_EQ(modeless_dialog_open(), c.dialog_open);
        EXPECT_EQ(screen().character(10, 30), ' ');
    }
}

class StationConsoleTest : public ScreenTasksTest {
  protected:
    StationConsoleTest() {
        auto console = std::make_unique<TextConsole>(100, 32);
        text = console.get();
        StationConsoleHooks hooks;
        hooks.status = [this] { return figures; };
        hooks.disconnect_displayed = [this] { ++disconnects; };
        hooks.timer_count = [] { return 1234L; };
        station = std::make_unique<StationConsole>(std::move(console), scheduler, 0, hooks);
    }
    std::vector<std::int32_t> queued_keys() {
        std::vector<std::int32_t> keys;
        while (scheduler.keys_waiting() != 0) keys.push_back(scheduler.getkey(0));
        return keys;
    }

    TextConsole* text = nullptr;
    StatusFigures figures;
    int disconnects = 0;
    std::unique_ptr<StationConsole> station;
};

TEST_F(StationConsoleTest, TypedBytesBecomeTheKeysTheTasksRead) {
    station->take_input("ab\n\x1bx\x1b[1;2P\x1b[1;5C");
    EXPECT_EQ(queued_keys(), (std::vector<std::int32_t>{'a', 'b', 13, -45, -84, -116}));
    // F12 asks for Select Task instead of queueing a key.
    station->take_input("\x1b[24~");
    EXPECT_TRUE(queued_keys().empty());
    EXPECT_TRUE(scheduler.select_task_requested());
    // A lone Escape is known once the terminal has been quiet.
    station->take_input("\x1b");
    EXPECT_TRUE(queued_keys().empty());
    station->input_quiet();
    EXPECT_EQ(queued_keys(), (std::vector<std::int32_t>{27}));
}

// A paste longer than the key queue: what does not fit waits, in order, and goes into the queue
// at the end of the rounds in which the tasks made room.
TEST_F(StationConsoleTest, InputBeyondAFullKeyQueueWaitsForRoomAndIsNeverDropped) {
    std::string pasted;
    for (int i = 0; i < 3000; ++i) pasted += static_cast<char>('a' + i % 26);
    station->take_input(pasted);
    EXPECT_EQ(scheduler.keys_waiting(), kKeyQueueSize);
    std::string typed;
    for (int round = 0; round < 5; ++round) {
        for (std::int32_t key : queued_keys()) typed += static_cast<char>(key);
        station->end_of_round(false);
    }
    ASSERT_EQ(typed.size(), pasted.size());
    EXPECT_TRUE(typed == pasted) << "the keys came out of order";
}

TEST_F(StationConsoleTest, DrawsTabsPanelsAndOnlyWhatChanged) {
    scheduler.createthread([] {}, data_of(TaskKind::kMailbox, 1), " PMS Port 1");
    scheduler.createthread([] {}, data_of(TaskKind::kTerminal, 2), " Terminal Driver Port 2");
    scheduler.createthread([] {}, data_of(TaskKind::kMonitor, 0), " Monitor Port 0");
    scheduler.hooks().connected_callsign = [](const GData& data) {
        return data.kind == TaskKind::kTerminal ? std::string("G4XYZ-3") : std::string();
    };
    figures.connected_to = "G4XYZ-3";
    figures.retries = 2;
    station->draw();
    const std::vector<std::string> lines = text->lines();
    EXPECT_NE(lines[0].find("File"), std::string::npos);
    EXPECT_NE(lines[1].find("PMS"), std::string::npos);
    EXPECT_NE(lines[1].find("TNC"), std::string::npos);
    EXPECT_NE(lines[1].find("G4XYZ"), std::string::npos);
    EXPECT_EQ(lines[1].find("G4XYZ-3"), std::string::npos);  // cut at the SSID
    EXPECT_NE(lines[30].find("Connected To: G4XYZ-3"), std::string::npos) << lines[30];
    EXPECT_NE(lines[30].find("RET:02"), std::string::npos) << lines[30];
    EXPECT_NE(lines[31].find("INS"), std::string::npos) << lines[31];

    clock.advance_by(1000);  // the clock panel changes
    station->draw();
    EXPECT_EQ(text->drawn_rows(), std::vector<int>{31});
    screen().set(3, 5, 'x', 7);
    station->draw();
    EXPECT_EQ(text->drawn_rows(), std::vector<int>{2 + 3});
    scheduler.run();
}

TEST_F(StationConsoleTest, MenuBarReachesCommandsAndToolsFromTheKeyboard) {
    // F9, then File (first), then Encode/Decode File (sixth item): Alt-U is queued.
    std::vector<std::int32_t> got;
    scheduler.createthread(
        [&] {
            station->run_pending_menu();
            yieldtask();
            got = queued_keys();
        },
        data_of(TaskKind::kMailbox), "idle");
    station->take_input("\x1b[20~");  // F9
    for (std::int32_t key : {13, -80, -80, -80, -80, -80, 13}) scheduler.putkey(key);
    run();
    EXPECT_EQ(got, std::vector<std::int32_t>{-22});

    // The tool bar's Disconnect User through the menu's last entry.
    scheduler.createthread([&] { station->run_pending_menu(); }, data_of(TaskKind::kMailbox),
                           "idle");
    station->take_input("\x1b[20~");
    scheduler.putkey(-79);  // End: the tool bar
    scheduler.putkey(13);
    for (int i = 0; i < 15; ++i) scheduler.putkey(-80);  // Disconnect User is the 16th tool
    scheduler.putkey(13);
    run();
    EXPECT_EQ(disconnects, 1);
}

TEST_F(StationConsoleTest, ABoxAfterAClosedMenuLeavesTheHelpLineAlone) {
    // The menu bar opened and closed with Escape, then Select Task: the closed menu's help
    // texts are gone and must not be reached for.
    int chosen = -2;
    scheduler.createthread(
        [&] {
            station->run_pending_menu();
            chosen = choose_task(" Select Task ", {"A - PMS Port 1", "B - Terminal"}, 0);
        },
        data_of(TaskKind::kMailbox), "idle");
    station->take_input("\x1b[20~");
    for (std::int32_t key : {kEscape, -80, kEnter}) scheduler.putkey(key);
    run();
    EXPECT_EQ(chosen, 1);
    station->draw();
    EXPECT_EQ(text->line(31).find("Miscellaneous"), std::string::npos) << text->line(31);
}

// A device that did not open stays on the lower line: a notice covers it only until the next
// key. The chat switch of Alt-F9 shows beside it.
TEST_F(StationConsoleTest, AnUnopenedDeviceStaysOnTheStatusLineBehindNotices) {
    figures.port_trouble = "Cannot Open KISS Port on COM1";
    station->draw();
    EXPECT_NE(text->line(31).find("Cannot Open KISS Port on COM1"), std::string::npos)
        << text->line(31);
    EXPECT_NE(text->line(31).find("CHAT"), std::string::npos) << text->line(31);
    station->show_notice("Sysop paged");
    station->draw();
    EXPECT_EQ(text->line(31).find("Cannot Open"), std::string::npos) << text->line(31);
    station->take_input("a");
    figures.sysop_available = false;
    station->draw();
    EXPECT_NE(text->line(31).find("Cannot Open KISS Port on COM1"), std::string::npos)
        << text->line(31);
    EXPECT_NE(text->line(31).find("AWAY"), std::string::npos) << text->line(31);
}

TEST_F(StationConsoleTest, CommandsNotWrittenYetSaySoInsteadOfDoingNothing) {
    using namespace command;
    struct Case {
        int command;
        const char* notice;  // on the lower status line
    };
    const Case cases[] = {
        {kMonitorConnects, "Monitor Connects"},     // the General menu
        {kConnectStatusBar, "Connect Status Bar"},  // chords without an item
    };
    for (const Case& c : cases) {
        station->perform(c.command);
        station->draw();
        EXPECT_NE(text->line(31).find(std::string(c.notice) + ": not available yet"),
                  std::string::npos)
            << c.notice << "\n"
            << text->line(31);
        EXPECT_TRUE(queued_keys().empty()) << c.notice;
    }
    // The next key takes the notice away, and is itself typed as ever.
    station->take_input("a");
    station->draw();
    EXPECT_EQ(text->line(31).find("not available"), std::string::npos) << text->line(31);
    EXPECT_EQ(queued_keys(), std::vector<std::int32_t>{'a'});

    // The same through an Alt key, a tool and a status panel.
    station->take_input(
        "\x1b"
        "j");  // Alt-J
    station->draw();
    EXPECT_NE(text->line(31).find("Monitor Connects: not available yet"), std::string::npos);
    station->take_input("\x1b[<0;1;32M");  // the lower help panel: nothing to do
    station->draw();
    EXPECT_EQ(text->line(31).find("not available"), std::string::npos) << text->line(31);

    // Written ones reach the task (the terminal's hot keys among them); keys without any
    // function pass as ever.
    for (int command : {kExit, kEncodeDecode, kToggleMonitorWindow, kAltA, kF10, kTogglePrinter,
                        kSplitScreen, kAsciiCapture})
        station->perform(command);
    EXPECT_EQ(queued_keys(), (std::vector<std::int32_t>{-45, -22, -50, -30, -68, -25, -44, -59}));
    station->draw();
    EXPECT_EQ(text->line(31).find("not available"), std::string::npos) << text->line(31);
}

TEST_F(StationConsoleTest, AccessLettersChooseAndLeftAndRightGoFromMenuToMenu) {
    struct Case {
        const char* name;
        std::vector<std::int32_t> keys;  // after F9
        std::vector<std::int32_t> queued;
        bool select_task;
    };
    const Case cases[] = {
        // File (the bar is on it already), then "E&xit Program" by its x.
        {"access letter", {'f', 'x'}, {-45}, false},
        // Right from File: General, Windows, Help (past Stats), File again; Left: Help,
        // Windows; "&Switch Task" by its s.
        {"sideways", {13, kRight, kRight, kRight, kRight, kLeft, kLeft, 's'}, {}, true},
        // From the ASCII Transfer pop-up inside File: General, Windows, General, File, Exit.
        {"sideways from a pop-up", {13, 13, kRight, kRight, kLeft, kLeft, 'x'}, {-45}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::int32_t> got;
        scheduler.createthread(
            [&] {
                station->run_pending_menu();
                yieldtask();
                got = queued_keys();
            },
            data_of(TaskKind::kMailbox), "idle");
        station->take_input("\x1b[20~");
        for (std::int32_t key : c.keys) scheduler.putkey(key);
        run();
        EXPECT_EQ(got, c.queued) << c.name;
        EXPECT_EQ(scheduler.select_task_requested(), c.select_task) << c.name;
        scheduler.clear_select_task_request();
    }
}

TEST_F(StationConsoleTest, StatsBoxShowsTheTimerCountUntilAKey) {
    // The other tasks go on while the box waits: one of them reads it and presses a key.
    std::string box_text;
    scheduler.createthread([&] { station->run_pending_menu(); }, data_of(TaskKind::kMailbox),
                           "idle");
    scheduler.createthread(
        [&] {
            for (int i = 0; i < 500 && box_text.find(" Monitor Status ") == std::string::npos;
                 ++i) {
                yieldtask();
                box_text.clear();
                for (int row = 0; row < screen().rows(); ++row)
                    box_text += screen_text(row, 0, kScreenColumns) + "\n";
            }
            scheduler.putkey(' ');
        },
        data_of(TaskKind::kMailbox), "");
    // F9, then the fourth entry of the menu bar, Stats.
    station->take_input("\x1b[20~");
    for (std::int32_t key : {-80, -80, -80, 13}) scheduler.putkey(key);
    run();
    EXPECT_NE(box_text.find(" Monitor Status "), std::string::npos) << box_text;
    EXPECT_NE(box_text.find("Timer Count = 1234"), std::string::npos) << box_text;
    EXPECT_NE(box_text.find("Handle 3 - Int Count = 0, Good = 0, Bad = 0, Sent Packets = 0"),
              std::string::npos)
        << box_text;
    EXPECT_EQ(screen_text(10, 0, 80), std::string(80, ' '));  // gone again
}

TEST_F(StationConsoleTest, ClickOnATabBringsItsTaskForward) {
    TextWindowPtr first = create_window(5, 80), second = create_window(5, 80);
    write_string(*first, "first task", 1, 1, 7);
    write_string(*second, "second task", 1, 1, 7);
    auto first_data = data_of(TaskKind::kMailbox, 1);
    first_data->main_window = first.get();
    auto second_data = data_of(TaskKind::kTerminal, 2);
    second_data->main_window = second.get();
    scheduler.hooks().bring_to_front = bring_task_to_front;
    scheduler.createthread([] {}, std::move(first_data), " PMS Port 1");
    scheduler.createthread([] {}, std::move(second_data), " Terminal Driver Port 2");
    scheduler.showtask(nullptr, scheduler.named_tasks()[0]);
    station->draw();
    EXPECT_EQ(screen_text(0, 0, 10), "first task");
    // Two tabs share 100 columns: the second begins at column 50 of terminal row 1.
    station->take_input("\x1b[<0;61;2M\x1b[<0;61;2m");
    EXPECT_EQ(screen_text(0, 0, 11), "second task");
    EXPECT_FALSE(scheduler.named_tasks()[0]->foreground);
    EXPECT_TRUE(scheduler.named_tasks()[1]->foreground);
    scheduler.run();
}

}  // namespace
}  // namespace korvax
