// The terminal channel task on the emulated screen: a channel record stands in for the link (the
// test reads what the terminal writes into its send ring and posts what "arrives" into its
// receive ring), a second task plays the sysop at the keyboard, and time is simulated.
#include "terminal/terminal_channel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ax25/channel.h"
#include "ax25/frame.h"
#include "console/key_decoder.h"
#include "console/screen.h"
#include "console/text_window.h"
#include "platform/activity.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "runtime/log.h"
#include "runtime/scheduler.h"
#include "screen_text.h"
#include "temp_dir.h"
#include "terminal/printer.h"
#include "terminal/timed_events.h"

namespace korvax::terminal {
namespace {

using test_support::screen_text;
using test_support::TempDir;

constexpr int kRows = 25;
constexpr int kTncSize = 15;

// What bringing a terminal to the front does in the station: background, received text, the
// input at the bottom.
void show_terminal(GData* previous, Task& task) {
    (void)previous;
    GData& data = *task.data;
    if (data.background_window != nullptr) show_window(*data.background_window, 1, 1);
    if (data.main_window != nullptr) show_window(*data.main_window, 1, 1);
    if (data.input_window != nullptr)
        show_window(*data.input_window, screen().rows() - data.input_window->height + 1, 1);
}

void hide_terminal(GData& data) {
    for (TextWindow* window : {data.input_window, data.main_window, data.background_window})
        if (window != nullptr) hide_window(*window);
}

class TerminalChannelTest : public ::testing::Test {
  protected:
    TerminalChannelTest() {
        screen() = Screen{};
        screen().set_rows(kRows);
        apply_colour_preset(colours());
        channel.number = 1;
        channel.port = 0;
        settings.home = dir.home();
        std::filesystem::create_directories(dir.path() / "script");
        settings.tnc_size = kTncSize;
        settings.mon_size = 5;
        settings.justify = false;
        settings.last_channel = 1;
        settings.function_keys[2].shift_text = "CONNECT N0ABC^M";
        services.play_sound = [this](const std::string& event) { sounds.push_back(event); };
        services.confirm_exit = [] { return true; };
        services.fbb_resync = [this](int port) { resync_ports.push_back(port); };
        services.station_key = [this](std::int32_t key) { station_keys.push_back(key); };
        services.rearrange = [](const std::function<void()>& change) {
            Task* task = Scheduler::active()->current();
            hide_terminal(*task->data);
            change();
            show_terminal(nullptr, *task);
        };
        LogSettings log;
        log.home = dir.home();
        log.clock = &clock;
        configure_log(log);
        station_switches() = StationSwitches{};
    }
    ~TerminalChannelTest() override {
        configure_log(LogSettings{});
        screen() = Screen{};
    }

    // Runs the terminal with `sysop` playing at the keyboard in a second task; the terminal
    // ends when the sysop is done.
    void run(const std::function<void()>& sysop) {
        SchedulerHooks hooks;
        hooks.channel_of = [this](const GData&) { return reinterpret_cast<Channel*>(&channel); };
        hooks.bring_to_front = show_terminal;
        scheduler = std::make_unique<Scheduler>(runtime, std::move(hooks));
        auto data = std::make_unique<GData>();
        data->kind = TaskKind::kTerminal;
        data->channel = 1;
        scheduler->createthread([this] { run_terminal_channel(settings, services); },
                                std::move(data), " Terminal Driver Port 1", 6144);
        scheduler->createthread(
            [this, &sysop] {
                Task* terminal = scheduler->head();
                terminal_data = terminal->data.get();
                showtask(nullptr, terminal);
                terminal->foreground = true;
                settle();
                sent();  // the carriage return that asks the TNC for its prompt
                sysop();
                scheduler->set_quit();
            },
            std::make_unique<GData>(), "", 6144);
        scheduler->run();
    }

    // Lets the terminal take everything waiting for it.
    void settle() {
        for (int i = 0; i < 40; ++i) {
            platform::note_activity();
            yieldtask();
        }
    }
    void keys(const std::vector<std::int32_t>& codes) {
        for (std::int32_t code : codes) {
            scheduler->putkey(code);
            settle();
        }
    }
    void type(const std::string& text) {
        for (char c : text) keys({static_cast<unsigned char>(c)});
    }
    // The channel's link as the link layer leaves it: connected over `path`, or gone.
    void link_up(const std::string& path) {
        ASSERT_EQ(ax25::parse_path(path, channel.link_template), 0);
        channel.state = ax25::kConnected;
        ++channel.connections;
        settle();
    }
    void link_down() {
        channel.state = ax25::kDisconnected;
        settle();
    }
    void arrive(const std::string& text) {
        channel.receive_ring.post(text);
        settle();
    }
    // What the terminal wrote to its TNC since the last look.
    std::string sent() {
        std::string text;
        for (int byte = channel.send_ring.get(); byte >= 0; byte = channel.send_ring.get())
            text += static_cast<char>(byte);
        return text;
    }
    bool on_screen(const std::string& text) {
        return test_support::screen_text().find(text) != std::string::npos;
    }
    TData& terminal() { return *terminal_data->tdata; }

    TempDir dir;
    platform::ManualClock clock{1000, 1700000000};
    platform::Runtime runtime{clock};
    std::unique_ptr<Scheduler> scheduler;
    ax25::Channel channel;
    TerminalSettings settings;
    TerminalServices services;
    GData* terminal_data = nullptr;
    std::vector<std::string> sounds;
    std::vector<int> resync_ports;
    std::vector<std::int32_t> station_keys;
};

TEST_F(TerminalChannelTest, ReceivedTextScrollsAboveTheSplitLineAndTypedLinesGoToTheTnc) {
    run([&] {
        arrive("cmd:");
        EXPECT_EQ(screen_text(kTncSize - 1, 0, 4), "cmd:");
        // The split line under the received text, the input line at the bottom.
        EXPECT_EQ(screen().character(kTncSize, 0), kBoxHorizontal);
        type("hello");
        EXPECT_EQ(screen_text(kRows - 1, 0, 5), "hello");
        EXPECT_EQ(sent(), "");
        keys({key::kEnter});
        EXPECT_EQ(sent(), "hello\r");
        // The line moved up; the new input line is empty.
        EXPECT_EQ(screen_text(kRows - 2, 0, 5), "hello");
        EXPECT_EQ(screen_text(kRows - 1, 0, 5), "     ");
    });
}

TEST_F(TerminalChannelTest, AFullReceivedLineWrapsIntoTheHistoryAndABellIsNotShown) {
    run([&] {
        const std::string eighty(80, 'x');
        arrive(eighty + "y\r");
        arrive(
            "ding\x07"
            "dong\r");
        EXPECT_TRUE(on_screen("dingdong"));
        // The viewer shows the history: the 80 x, then the line that began with the 81st.
        keys({key::kPageUp});
        const std::string shown = test_support::screen_text();
        const std::size_t x = shown.find(eighty);
        ASSERT_NE(x, std::string::npos) << shown;
        EXPECT_EQ(shown.compare(x + 81, 2, "y "), 0) << shown;
        keys({key::kEscape});
    });
}

TEST_F(TerminalChannelTest, TheLinkItselfTellsConnectsAndDisconnectsNotTheTextReceived) {
    run([&] {
        link_up("N0ABC-7 v RELAY");
        EXPECT_EQ(terminal().remote_call, "N0ABC-7");
        EXPECT_EQ(terminal().status_text, "N0ABC-7 VIA RELAY");
        EXPECT_TRUE(terminal().connect_timer);
        EXPECT_EQ(sounds, std::vector<std::string>{"ConnectTNC"});
        // A node at the other end reports that its own onward link ended: our link goes on.
        arrive("\r*** DISCONNECTED\r*** CONNECTED to G4XYZ\r");
        EXPECT_EQ(terminal().remote_call, "N0ABC-7");
        EXPECT_TRUE(terminal().connect_timer);
        EXPECT_EQ(sounds.size(), 1u);
        link_down();
        EXPECT_EQ(terminal().remote_call, "");
        EXPECT_FALSE(terminal().connect_timer);
        EXPECT_EQ(sounds, (std::vector<std::string>{"ConnectTNC", "DisconnectTNC"}));
        link_down();
        EXPECT_EQ(sounds.size(), 2u);
        // A link that came and went while the terminal was not looking is told both ways.
        ++channel.connections;
        settle();
        EXPECT_EQ(sounds.size(), 4u);
        EXPECT_EQ(terminal().remote_call, "");
    });
    const std::string log = dir.read("tnc.log");
    EXPECT_NE(log.find("CONNECTED to N0ABC-7 VIA RELAY\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("G4XYZ"), std::string::npos) << log;
    std::size_t disconnects = 0;
    for (std::size_t at = log.find("Disconnected\r\n"); at != std::string::npos;
         at = log.find("Disconnected\r\n", at + 1))
        ++disconnects;
    EXPECT_EQ(disconnects, 2u) << log;
}

TEST_F(TerminalChannelTest, ASpaceAtFullWidthSendsTheLine) {
    run([&] {
        const std::string full(79, 'w');
        type(full);
        EXPECT_EQ(sent(), "");
        keys({' '});
        EXPECT_EQ(sent(), full + " \r");
    });
}

TEST_F(TerminalChannelTest, HistoryRecallStepsBackAndTheSameLineTwiceTakesOneSlot) {
    run([&] {
        for (const char* line : {"first\r", "second\r", "second\r"}) type(line);
        sent();
        keys({key::kShiftTab});
        EXPECT_EQ(screen_text(kRows - 1, 0, 6), "second");
        keys({key::kShiftTab});
        EXPECT_EQ(screen_text(kRows - 1, 0, 6), "first ");
        keys({key::kEnter});
        keys({key::kEnter});
        EXPECT_EQ(sent(), "first\r");
    });
}

TEST_F(TerminalChannelTest, FunctionKeyTextsTypeAndTheirEscapesActAsKeys) {
    run([&] {
        keys({key::shift_f(3)});
        EXPECT_EQ(sent(), "CONNECT N0ABC\r");
        // A text that presses F2 opens the upload box exactly as F2 does.
        settings.function_keys[3].ctrl_text = "{F2}";
        keys({key::ctrl_f(4)});
        EXPECT_TRUE(on_screen("Upload What ?"));
        keys({key::kEscape});
        EXPECT_FALSE(on_screen("Upload What ?"));
        // "^." waits half a second before the rest is typed.
        settings.function_keys[4].ctrl_text = "A^.B^M";
        keys({key::ctrl_f(5)});
        EXPECT_EQ(screen_text(kRows - 1, 0, 2), "A ");
        clock.advance_by(400);
        settle();
        EXPECT_EQ(screen_text(kRows - 1, 0, 2), "A ");
        clock.advance_by(200);
        settle();
        EXPECT_EQ(sent(), "AB\r");
        // A text that presses its own key stops after a few levels instead of for ever.
        settings.function_keys[5].shift_text = "x{SF6}";
        keys({key::shift_f(6)});
        settle();
        EXPECT_EQ(screen_text(kRows - 1, 0, 9), "xxxxxxxx ");
    });
}

TEST_F(TerminalChannelTest, EscapeEmptiesTheInputLineAndUpAndDownBrowseTheLinesSent) {
    run([&] {
        type("one\rtwo\r");
        sent();
        type("draft");
        keys({key::kUp});
        EXPECT_EQ(screen_text(kRows - 1, 0, 6), "two   ");
        keys({key::kUp, key::kUp});
        EXPECT_EQ(screen_text(kRows - 1, 0, 6), "one   ");
        keys({key::kDown, key::kDown});
        EXPECT_EQ(screen_text(kRows - 1, 0, 6), "draft ");
        keys({key::kUp});
        type("!\r");
        EXPECT_EQ(sent(), "two!\r");
        // Escape takes back what was typed; nothing of it, nor an ESC, goes to the TNC.
        type("oops");
        keys({key::kEscape});
        EXPECT_EQ(screen_text(kRows - 1, 0, 4), "    ");
        keys({key::kEnter});
        EXPECT_EQ(sent(), "\r");
        // An ESC in a function-key text is for the other end.
        settings.function_keys[0].ctrl_text = "a^[b^M";
        keys({key::ctrl_f(1)});
        settle();
        EXPECT_EQ(sent(),
                  "a\x1b"
                  "b\r");
    });
}

// The channel's send ring stands for a link that takes nothing: what the sysop types stays in
// the keyboard queue, where the console sees that it must stop reading, until there is room.
TEST_F(TerminalChannelTest, TypingWaitsInTheKeyQueueWhileTheChannelHasNoRoom) {
    run([&] {
        channel.send_ring.put(std::string(1000, 'z'));
        for (char c : std::string("hello\r")) scheduler->putkey(c);
        settle();
        EXPECT_EQ(scheduler->keys_waiting(), 6u);
        EXPECT_EQ(screen_text(kRows - 1, 0, 5), "     ");
        EXPECT_EQ(sent(), std::string(1000, 'z'));
        settle();
        EXPECT_EQ(scheduler->keys_waiting(), 0u);
        EXPECT_EQ(sent(), "hello\r");
    });
}

TEST_F(TerminalChannelTest, UploadFillsTheChannelAsFastAsItTakesBytesAndWaitsWhileItIsFull) {
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += "upload line " + std::to_string(i) + " of a long file\r\n";
    dir.write("big.txt", text);
    std::string expected = text;
    for (std::size_t at; (at = expected.find("\r\n")) != std::string::npos;)
        expected.erase(at + 1, 1);
    run([&] {
        keys({key::f(2), key::kEnter});
        type("big.txt\r");
        ASSERT_TRUE(terminal().sending);
        // Not a byte a turn: the channel is filled at once, as far as it has room.
        EXPECT_GT(channel.send_ring.count(), 700u);
        // Full, the terminal waits for room without keeping the station awake.
        const std::uint64_t sleeps = runtime.sleeps();
        for (int i = 0; i < 5; ++i) wait_for_event();
        EXPECT_GE(runtime.sleeps(), sleeps + 4);
        std::string typed = sent();
        for (int i = 0; i < 20 && terminal().sending; ++i) {
            settle();
            typed += sent();
        }
        EXPECT_FALSE(terminal().sending);
        EXPECT_EQ(typed, expected);
    });
}

TEST_F(TerminalChannelTest, UploadTypesTheFileWithCarriageReturnsAndStopsAtCtrlZ) {
    dir.write("up.txt", "a\r\nb\r\n\x1ajunk");
    run([&] {
        keys({key::f(2)});
        EXPECT_TRUE(on_screen("Upload What ?"));
        keys({key::kEnter});  // File
        type("up.txt\r");
        settle();
        EXPECT_EQ(sent(), "a\rb\r");
        EXPECT_FALSE(terminal().sending);
    });
}

TEST_F(TerminalChannelTest, F2WhileSendingStopsAtOnceAndACommandCharacterIsNeverTyped) {
    dir.write("long.txt", std::string(5000, 'z') + "\x03" + "after");
    run([&] {
        keys({key::f(2), key::kEnter});
        type("long.txt\r");
        EXPECT_TRUE(terminal().sending);
        keys({key::f(2)});
        EXPECT_FALSE(terminal().sending);
        const std::string typed = sent();
        EXPECT_EQ(typed.find('\x03'), std::string::npos);
        EXPECT_LT(typed.size(), 5005u);
    });
}

TEST_F(TerminalChannelTest, CaptureWritesReceivedTextAsCrLfLinesEndedByCtrlZ) {
    run([&] {
        keys({key::f(3)});  // pause with capture off does nothing
        EXPECT_FALSE(terminal().capture_paused);
        keys({key::f(1)});
        EXPECT_TRUE(on_screen("Download File"));
        type("cap.txt\r");
        EXPECT_TRUE(terminal().capture_on);
        arrive("one\rtwo\r");
        keys({key::f(3)});
        arrive("hidden\r");
        keys({key::f(3)});
        arrive("three\r");
        keys({key::f(1)});
        EXPECT_FALSE(terminal().capture_on);
    });
    EXPECT_EQ(dir.read("cap.txt"), "one\r\ntwo\r\nthree\r\n\x1a");
}

TEST_F(TerminalChannelTest, CaptureOverAnExistingFileAsksFirst) {
    dir.write("cap.txt", "keep");
    run([&] {
        keys({key::f(1)});
        type("cap.txt\r");
        EXPECT_TRUE(on_screen("File Exists - Overwrite ?"));
        keys({key::kEnter});  // No is lit first
        EXPECT_FALSE(terminal().capture_on);
    });
    EXPECT_EQ(dir.read("cap.txt"), "keep");
}

TEST_F(TerminalChannelTest, ReplayFeedsAFileAsReceivedTextWhoseReportsMoveNoLink) {
    dir.write("old.log", "*** CONNECTED to G4XYZ\nhello there\n");
    run([&] {
        keys({key::alt_letter('Q')});
        type("old.log\r");
        settle();
        EXPECT_TRUE(on_screen("hello there"));
        EXPECT_EQ(terminal().remote_call, "");
    });
}

TEST_F(TerminalChannelTest, PageDownOpensTheBulletinListOverTheMonitorAndFetchesTheMarks) {
    std::string listing;
    for (int n = 1; n <= 3; ++n) {
        char record[98];
        std::snprintf(record, sizeof record, "13-Dec-26 17:10 %-79.79s\r\n",
                      (std::to_string(n) + "      B   100 ALL   @WW     F6ABC  Keps").c_str());
        listing += record;
    }
    dir.write("log.fbb", listing);
    services.bulletin_listing = [this] { return dir.file("log.fbb"); };
    std::vector<std::uint64_t> fetched;
    services.grab_bulletins = [&](TerminalConsole& console, const std::vector<std::uint64_t>& at) {
        fetched = at;
        console.show("fetched\r");
    };
    run([&] {
        keys({key::alt_letter('M')});  // the monitor on
        keys({key::kPageDown});
        EXPECT_TRUE(on_screen("Return - Grab Selected Mail"));
        keys({' ', key::kDown, ' ', key::kEnter});
        EXPECT_TRUE(on_screen("fetched"));
        EXPECT_FALSE(on_screen("Return - Grab Selected Mail"));
    });
    EXPECT_EQ(fetched, (std::vector<std::uint64_t>{97, 194}));
    EXPECT_TRUE(station_keys.empty());
}

TEST_F(TerminalChannelTest, HotKeysForOtherPartsOfTheStationAndAltRGoThroughTheServices) {
    run([&] {
        keys({key::alt_letter('R'), key::alt_letter('O'), key::f(4), key::kPageDown});
        EXPECT_EQ(resync_ports, std::vector<int>{0});
        EXPECT_EQ(station_keys,
                  (std::vector<std::int32_t>{key::alt_letter('O'), key::f(4), key::kPageDown}));
        keys({key::alt_letter('B')});
        EXPECT_FALSE(station_switches().sounds_on);
        link_up("N0ABC");
        EXPECT_TRUE(sounds.empty());
    });
}

// --- scripts ---------------------------------------------------------------------------------

TEST_F(TerminalChannelTest, AltGRunsAScriptOfTheScriptFolderAndSaysSoWhenThereIsNone) {
    dir.write("script/hello", "REPLY hello there^M\r\n");
    run([&] {
        keys({key::alt_letter('G')});
        EXPECT_TRUE(on_screen("Enter Filename"));
        type("hello\r");
        settle();
        EXPECT_EQ(sent(), "hello there\r");
        keys({key::alt_letter('G')});
        type("missing\r");
        EXPECT_TRUE(on_screen("error : cannot open script file '" + dir.home() + "missing'"));
        EXPECT_EQ(sent(), "");
    });
}

TEST_F(TerminalChannelTest, AltGWithAnEmptyNameStopsTheRunningScriptAndEscapeLeavesIt) {
    dir.write("script/waiter", "WHEN go\r\nREPLY went^M\r\n");
    run([&] {
        keys({key::alt_letter('G')});
        type("waiter\r");
        keys({key::alt_letter('G')});
        type("\x1b");
        arrive("go");
        settle();
        EXPECT_EQ(sent(), "went\r");
        keys({key::alt_letter('G')});
        type("waiter\r");
        keys({key::alt_letter('G')});
        type("\r");
        arrive("go");
        settle();
        EXPECT_EQ(sent(), "");
    });
}

TEST_F(TerminalChannelTest, StartupScriptNamedForTheStationReplacesTheChannelsInitScript) {
    dir.write("script/tncinit.1", "WHEN ready\nREPLY from init^M\n");
    dir.write("script/nightly", "WHEN ready\nREPLY from nightly^M\n");
    settings.startup_script = "script/nightly";
    run([&] {
        arrive("ready");
        EXPECT_EQ(sent(), "from nightly\r");
    });
}

// A REPLY ending in a pause holds the script for the pause, then lets it go on.
TEST_F(TerminalChannelTest, ScriptWaitsOutAPauseThatEndsItsReply) {
    int command_modes = 0;
    services.command_mode = [&command_modes] { ++command_modes; };
    dir.write("script/tncinit.1", "WHEN go\nREPLY ab^M^.\nCMD\n");
    run([&] {
        arrive("go");
        EXPECT_EQ(sent(), "ab\r");
        clock.advance_by(400);
        settle();
        EXPECT_EQ(command_modes, 0);
        clock.advance_by(100);
        settle();
        EXPECT_EQ(command_modes, 1);
    });
}

// The exit script runs on while the program ends, but a WHEN that never matches cannot hold it.
TEST_F(TerminalChannelTest, ExitScriptRunsUntilItsDeadlineThenTheProgramEnds) {
    dir.write("script/tncinit.1", "WHEN ready\nREPLY init^M\n");
    dir.write("script/tncexit.1", "REPLY bye^M\nWHEN never comes\n");
    run([&] {
        arrive("ready");
        EXPECT_EQ(sent(), "init\r");
        keys({key::alt_letter('X')});
        EXPECT_EQ(sent(), "bye\r");
        clock.advance_by(9000);
        settle();
        EXPECT_FALSE(runtime.quit_seen());
        // The terminal still works meanwhile.
        arrive("still here\r");
        EXPECT_TRUE(on_screen("still here"));
        clock.advance_by(1001);
        settle();
        EXPECT_TRUE(runtime.quit_seen());
        EXPECT_NE(dir.read("tnc.log").find("Exit script of channel 1 stopped: it ran past its "
                                           "deadline"),
                  std::string::npos);
    });
}

TEST_F(TerminalChannelTest, SecondQuitCutsTheExitScriptShort) {
    dir.write("script/tncexit.1", "WHEN never comes\n");
    run([&] {
        keys({key::alt_letter('X')});
        settle();
        EXPECT_FALSE(runtime.quit_seen());
        runtime.post_quit(0);
        settle();
        EXPECT_NE(dir.read("tnc.log").find("Exit script of channel 1 stopped: quit again"),
                  std::string::npos);
    });
}

class UnattendedScriptTest : public TerminalChannelTest {
  protected:
    // "HH:MM" of the station clock `minutes` from now.
    std::string clock_in(int minutes) {
        const std::time_t now = station_clock_seconds(clock.wall_time(), 0);
        const std::time_t at = (now / 60 + minutes) * 60;
        char text[8];
        std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(at % 86400 / 3600),
                      static_cast<int>(at % 3600 / 60));
        return text;
    }
    // Moves the clock on to the start of the next minute, a second at a time as the terminal
    // looks at it.
    void next_minute() {
        const std::time_t now = station_clock_seconds(clock.wall_time(), 0);
        for (std::time_t s = 60 - now % 60; s > 0; --s) {
            clock.advance_by(1000);
            settle();
        }
    }
    void seconds(int count) {
        for (int i = 0; i < count; ++i) {
            clock.advance_by(1000);
            settle();
        }
    }
};

TEST_F(UnattendedScriptTest, TimedScriptRunsInItsMinuteAndBadOrMissingOnesAreReported) {
    dir.write("script/timed", "REPLY timed ran^M\n");
    dir.write("tnc.tim",
              clock_in(1) + " timed\r\n99:99 impossible\r\n" + clock_in(1) + " nosuch\r\n");
    run([&] {
        seconds(1);
        EXPECT_TRUE(on_screen("tnc.tim line 2 skipped (no such time of day): 99:99 impossible"));
        EXPECT_EQ(sent(), "");
        next_minute();
        seconds(2);
        EXPECT_EQ(sent(), "timed ran\r");
        EXPECT_TRUE(on_screen("error : cannot open timed script file '"));
        EXPECT_NE(dir.read("tnc.log").find("/SCRIPT/NOSUCH'"), std::string::npos);
        // Once only.
        seconds(70);
        EXPECT_EQ(sent(), "");
    });
}

// Nobody is there to press a key: the error is a line on the screen and in the log, and the
// next timed script runs at its time.
TEST_F(UnattendedScriptTest, TimedScriptErrorDoesNotHoldUpTheNextOne) {
    dir.write("script/broken", "BOGUS\n");
    dir.write("script/after", "REPLY after ran^M\n");
    dir.write("tnc.tim", clock_in(1) + " broken\n" + clock_in(2) + " after\n");
    run([&] {
        next_minute();
        seconds(1);
        EXPECT_TRUE(on_screen("System Error: Unrecognised Command In Script File"));
        EXPECT_FALSE(on_screen("Press Any Key"));
        EXPECT_NE(dir.read("tnc.log").find("Unrecognised Command In Script File"),
                  std::string::npos);
        next_minute();
        seconds(1);
        EXPECT_EQ(sent(), "after ran\r");
    });
}

TEST_F(UnattendedScriptTest, MailCollectionWaitsForTheLinkToBeFreeAndRunsTheCallsScript) {
    std::vector<std::string> heard = {"G4ABC", "G4XYZ"};
    services.take_mail_event = [&heard]() -> std::optional<std::string> {
        if (heard.empty()) return std::nullopt;
        std::string call = heard.front();
        heard.erase(heard.begin());
        return call;
    };
    dir.write("script/G4ABC.mai", "REPLY collecting^M\n");
    run([&] {
        link_up("N0ABC");
        seconds(3);
        EXPECT_EQ(sent(), "");
        link_down();
        seconds(1);
        EXPECT_EQ(sent(), "collecting\r");
        seconds(1);
        EXPECT_TRUE(on_screen("error : cannot open mail snatch file '"));
        EXPECT_NE(dir.read("tnc.log").find("/SCRIPT/G4XYZ.MAI'"), std::string::npos);
    });
}

TEST_F(TerminalChannelTest, FullScreenKeepsTheLatestTextAndSplitScreenComesBack) {
    run([&] {
        type("typed before\r");
        arrive("line one\rline two\r");
        keys({key::alt_letter('Z')});
        EXPECT_TRUE(terminal().full_screen);
        // Received text now runs down to the row above the input line, whose last row holds
        // the line being received.
        EXPECT_EQ(screen_text(kRows - 3, 0, 8), "line two");
        // A line sent in full screen shows among the received text.
        type("typed in full\r");
        EXPECT_EQ(screen_text(kRows - 3, 0, 13), "typed in full");
        arrive("line three\r");
        keys({key::alt_letter('Z')});
        EXPECT_FALSE(terminal().full_screen);
        EXPECT_EQ(screen_text(kTncSize - 2, 0, 10), "line three");
        EXPECT_EQ(screen().character(kTncSize, 0), kBoxHorizontal);
        // The split screen's input area still holds what was typed before, and after.
        EXPECT_EQ(screen_text(kRows - 3, 0, 12), "typed before");
        EXPECT_EQ(screen_text(kRows - 2, 0, 13), "typed in full");
    });
}

TEST_F(TerminalChannelTest, AtAloneAnswersAPasswordChallengeFromTheTable) {
    // Row 1 "ABCDEFGH", row 2 "IJKLMNOP", ...: 12 is row 1 column 2, 30 row 3 column 0.
    settings.password_table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    channel.state = ax25::kConnected;
    run([&] {
        type("@\r");
        EXPECT_EQ(sent(), "@\r");
        EXPECT_TRUE(on_screen("Enter Password"));
        keys({key::kEnter});  // Yes
        arrive("12 30 7\r");
        EXPECT_EQ(sent(), "");  // more lines may follow for a moment
        clock.advance_by(2500);
        settle();
        EXPECT_EQ(sent(), "KYH\r");
        // A position outside the table sends nothing.
        type("@\r");
        sent();
        keys({key::kEnter});
        arrive("99\r");
        clock.advance_by(2500);
        settle();
        EXPECT_EQ(sent(), "");
    });
}

TEST_F(TerminalChannelTest, PrinterEchoAppendsReceivedTextToThePrinterFile) {
    dir.write("printer.txt", "earlier\r\n");
    ASSERT_TRUE(printer().open(dir.file("printer.txt")));
    run([&] {
        arrive("not printed\r");
        keys({key::alt_letter('P')});
        EXPECT_TRUE(terminal().printer_echo);
        arrive(
            "printed \x1b"
            "once\r");
        keys({key::alt_letter('P')});
        arrive("not this\r");
    });
    printer().close();
    EXPECT_EQ(dir.read("printer.txt"), "earlier\r\nprinted once\r\n");
}

TEST_F(TerminalChannelTest, AltTTypesTheDateAndTime) {
    run([&] {
        keys({key::alt_letter('T')});
        settle();
        const std::string line = sent();
        // "dd-Mon-yy  hh:mm:ss" and a carriage return.
        ASSERT_EQ(line.size(), 20u) << line;
        EXPECT_EQ(line.substr(2, 1) + line.substr(6, 1) + line.substr(9, 2), "--  ");
        EXPECT_EQ(line.back(), '\r');
    });
}

TEST_F(TerminalChannelTest, AStartUpScriptTypesWaitsOnTheLinkCapturesAndShowsItsErrorInABox) {
    std::filesystem::create_directory(dir.path() / "script");
    dir.write("script/tncinit.1",
              "ON DISCONNECT GOTO gone\r\n"
              "WHEN go>\r\n"
              "REPLY C N0ABC^M\r\n"
              "WHEN #>\r\n"
              "LOG news\r\n"
              "REPLY L^M\r\n"
              "WHEN #>\r\n"
              "ENDLOG\r\n"
              "REPLY B^M\r\n"
              "WHEN never\r\n"
              ":gone\r\n"
              "BOGUS\r\n");
    run([&] {
        arrive("go>");
        EXPECT_EQ(sent(), "C N0ABC\r");
        link_up("N0ABC");
        arrive("\rde N0ABC a>");
        EXPECT_EQ(sent(), "");
        arrive("\rde N0ABC 12>");
        EXPECT_EQ(sent(), "L\r");
        arrive("\r1 for you\rde N0ABC 12>");
        EXPECT_EQ(sent(), "B\r");
        EXPECT_FALSE(terminal().capture_on);
        link_down();
        EXPECT_TRUE(on_screen("System Error"));
        EXPECT_TRUE(on_screen("Unrecognised Command In Script File"));
        EXPECT_TRUE(on_screen("Press Any Key"));
        keys({'x'});
        EXPECT_FALSE(on_screen("System Error"));
        // The key closed the box; nothing was typed.
        EXPECT_EQ(sent(), "");
    });
    EXPECT_EQ(dir.read("log/news.001"), "\r\n1 for you\r\nde N0ABC 12>\x1a");
}

TEST_F(TerminalChannelTest, AConnectThatFailedBetweenTwoLooksStillFiresOnDisconnect) {
    std::filesystem::create_directory(dir.path() / "script");
    dir.write("script/tncinit.1",
              "ON DISCONNECT GOTO failed\nREPLY C N0ABC^M\nWHEN #>\n:failed\nREPLY retry^M\n");
    run([&] {
        EXPECT_EQ(sent(), "");  // the fixture took the first REPLY with the TNC's prompt
        // The link layer tried and gave up while the terminal was busy elsewhere.
        ++channel.connections;
        settle();
        EXPECT_EQ(sent(), "retry\r");
    });
}

}  // namespace
}  // namespace korvax::terminal
