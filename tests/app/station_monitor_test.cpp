/*
 * Tests StationMonitor by handing AX.25 UI frames to the packet engine's monitor list and checking
 * what take_frames writes into two text windows, the heard list and the log directory. The fixture
 * builds a station in a temporary home from the sample korvax.ini and tnc.clr and sets the MyBBS
 * and Sysop keys before the engine reads its configuration. It then starts the engine, builds the
 * monitor with a fixed time function and installs its TNC hooks before any frame arrives. TearDown
 * releases both windows before it resets the screen.
 */
#include "app/station_monitor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "console/screen.h"
#include "runtime/ini_keys.h"
#include "temp_dir.h"

namespace korvax {
namespace {

using test_support::TempDir;

// The fixed time the monitor's time function returns, so nothing the monitor writes depends on the
// real clock.
constexpr std::time_t kNoon = 1'700'000'000;

// The window's rows as text, trailing blanks cut, empty rows left out.
std::string window_text(const TextWindow& window) {
    std::string text;
    for (int row = 1; row <= window.height; ++row) {
        std::string line;
        for (int column = 1; column <= window.width; ++column)
            line += static_cast<char>(window.cell(row, column).character);
        // A row of blanks gives npos, and npos + 1 wraps to 0, so the whole row is erased and then
        // skipped.
        line.erase(line.find_last_not_of(' ') + 1);
        if (!line.empty()) text += line + "\n";
    }
    return text;
}

// Builds a UI command frame with data_length matching the data; a nonzero result from
// text_to_field fails the calling test.
ax25::RawFrame ui_frame(const char* source, const char* destination, const std::string& data) {
    ax25::FrameHeader header;
    EXPECT_EQ(ax25::text_to_field(header.source, source), 0);
    EXPECT_EQ(ax25::text_to_field(header.destination, destination), 0);
    header.control = 0x03;
    header.pid = 0xF0;
    header.command_response = ax25::kCommand;
    header.data_length = static_cast<int>(data.size());
    return ax25::build_raw_frame(
        header, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, 0);
}

class StationMonitorTest : public ::testing::Test {
  protected:
    TempDir dir;
    platform::ManualClock clock{0};
    std::unique_ptr<ax25::PacketEngine> engine;
    std::unique_ptr<StationMonitor> monitor;
    TextWindowPtr shared;
    TextWindowPtr own;

    void SetUp() override {
        screen() = Screen{};
        for (const char* name : {"korvax.ini", "tnc.clr"})
            std::filesystem::copy_file(std::string(KORVAX_SAMPLE_STATION) + name, dir.file(name),
                                       std::filesystem::copy_options::overwrite_existing);
        // GB7HOM is the call whose listing the mailbox test expects in log/GB7HOM.fbb.
        ASSERT_TRUE(write_key(dir.file("korvax.ini"), "Calls", "MyBBS", "GB7HOM"));
        ASSERT_TRUE(write_key(dir.file("korvax.ini"), "PMS", "Sysop", "G4ABC"));
        engine = std::make_unique<ax25::PacketEngine>(clock, ax25::read_station_config(dir.home()));
        ax25::start_packet_engine(
            *engine, clock, [](const std::string&) {}, dir.home());
        monitor =
            std::make_unique<StationMonitor>(*engine, dir.home(), clock, [] { return kNoon; });
        monitor->install_tnc_hooks();
        shared = create_window(8, kScreenColumns);
        own = create_window(20, kScreenColumns);
    }
    void TearDown() override {
        shared.reset();
        own.reset();
        screen() = Screen{};
    }
    void hand_over(const ax25::RawFrame& frame, bool sent = false) {
        // Queues the raw bytes on port 0; `sent` marks a frame as one this station transmitted.
        ASSERT_TRUE(engine->link.monitor_list().add(0, frame.bytes, sent));
    }
    // The heard list as text, searched for calls by the tests.
    std::string mheard() { return engine->tnc.hooks().station_heard(-1); }
};

TEST_F(StationMonitorTest, FramesShowInBothWindowsAndOnlyOtherStationsAreHeard) {
    hand_over(ui_frame("G1ABC", "CQ", "hello\r"));
    hand_over(ui_frame("N0CALL", "CQ", "our beacon\r"), /*sent=*/true);
    // A loopback port gives our own frames back as received ones.
    hand_over(ui_frame("N0CALL-1", "G1ABC", "Mail For : G4ABC\r"));
    monitor->take_frames(shared.get(), own.get());

    // take_frames drains the monitor list.
    EXPECT_EQ(engine->link.monitor_list().count(), 0u);
    const std::string expected =
        "(0):G1ABC>CQ <UI>:\nhello\n(0):N0CALL>CQ <UI>:\nour beacon\n"
        "(0):N0CALL-1>G1ABC <UI>:\nMail For : G4ABC\n";
    EXPECT_EQ(window_text(*own), expected);
    EXPECT_EQ(window_text(*shared), expected);
    const std::string heard = mheard();
    EXPECT_NE(heard.find("G1ABC"), std::string::npos) << heard;
    // Searching for "N0CALL" also matches "N0CALL-1", so this proves that neither the sent frame
    // nor the looped-back one entered the heard list.
    EXPECT_EQ(heard.find("N0CALL"), std::string::npos) << heard;
    EXPECT_FALSE(monitor->heard().take_mail_event());
}

TEST_F(StationMonitorTest, TheHomeMailboxBroadcastsAreCapturedInItsListing) {
    hand_over(ui_frame("GB7HOM", "FBB", "1      B ALL@WW GB7HOM SUBJECT\r"));
    // A null own window is accepted; only the shared window and the listing are used.
    monitor->take_frames(shared.get(), nullptr);
    std::ifstream listing(dir.file("log/GB7HOM.fbb"), std::ios::binary);
    ASSERT_TRUE(listing) << "no listing in log/";
    const std::string bytes{std::istreambuf_iterator<char>(listing), {}};
    EXPECT_EQ(bytes.size(), 97u);
}

TEST_F(StationMonitorTest, ASelectedPairShowsOnlyItsNewDataOnTheTaskScreen) {
    monitor->select_pair(monitor::MonitorPair("G1ABC", "G2DEF"));
    hand_over(ui_frame("G1ABC", "G2DEF", "first\r"));
    hand_over(ui_frame("G3XYZ", "CQ", "other\r"));
    // A repeated frame is expected once on the task screen, not twice.
    hand_over(ui_frame("G1ABC", "G2DEF", "first\r"));  // retransmission
    hand_over(ui_frame("G2DEF", "G1ABC", "second\r"));
    monitor->take_frames(shared.get(), own.get());
    // The task screen shows only the pair's data, without headers, and nothing from G3XYZ.
    EXPECT_EQ(window_text(*own), "first\nsecond\n");
    EXPECT_NE(window_text(*shared).find("(0):G3XYZ>CQ <UI>:"), std::string::npos);
}

}  // namespace
}  // namespace korvax
