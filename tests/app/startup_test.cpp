/*
 * Starts a packet engine from a copy of the sample station's korvax.ini and tnc.clr in a temporary
 * home, with single keys rewritten for each test, and checks what startup builds: the ports and
 * their devices, the channels and node pairs, the reports for devices that fail to open, the AGW
 * connection, links over the loopback, the goodbye disconnects and the beacon timers. The fixture
 * copies the files in SetUp, and set() rewrites one key and stops the test if the write fails.
 * start() then reads the configuration and runs start_packet_engine, which passes each problem it
 * reports into reports. Time moves only when a test advances the manual clock, and each pass calls
 * engine_pass and poll_pass by hand.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/station_engine.h"
#include "ports/agw.h"
#include "pty.h"
#include "runtime/ini_keys.h"
#include "tcp_test_server.h"
#include "temp_dir.h"

namespace korvax::ax25 {
namespace {

using test_support::Pty;
using test_support::TcpTestServer;
using test_support::TempDir;

class StartupTest : public ::testing::Test {
  protected:
    TempDir dir;
    platform::ManualClock clock{0};
    std::vector<std::string> reports;

    void SetUp() override {
        // The sample directory is joined to the file name by plain concatenation, so
        // KORVAX_SAMPLE_STATION must end in a path separator.
        for (const char* name : {"korvax.ini", "tnc.clr"})
            std::filesystem::copy_file(std::string(KORVAX_SAMPLE_STATION) + name, dir.file(name),
                                       std::filesystem::copy_options::overwrite_existing);
    }
    void set(const std::string& section, const char* key, const std::string& value) {
        ASSERT_TRUE(write_key(dir.file("korvax.ini"), section, key, value));
    }
    // Makes the section a KISS device on the pseudo-terminal's slave side at 9600 8N1, with Number
    // ports; the limit test below varies that number.
    void kiss_on(const std::string& section, const Pty& pty, int number) {
        set(section, "ComPort", "1");
        set(section, "Type", "K");
        set(section, "Number", std::to_string(number));
        set(section, "Device", pty.slave_path());
        set(section, "BaudRate", "9600");
        set(section, "WordLength", "8");
        set(section, "Parity", "N");
        set(section, "StopBits", "1");
    }
    // The configuration is read before start_packet_engine opens the devices, so keys must be set
    // before this call; a device that fails to open shows up in reports and not in ports.
    std::unique_ptr<PacketEngine> start() {
        auto engine = std::make_unique<PacketEngine>(clock, read_station_config(dir.home()));
        start_packet_engine(
            *engine, clock, [this](const std::string& message) { reports.push_back(message); },
            dir.home());
        return engine;
    }
};

TEST_F(StartupTest, PortsAreNumberedInDeviceOrderAndTerminalsUseTheFirstRadioPort) {
    Pty pty;
    set("Ports", "NumPorts", "2");
    kiss_on("Port2", pty, 2);
    auto engine = start();
    // The loopback is port 0 and the KISS device's two ports are 1 and 2; ports[2] is that
    // device's second port, so its kiss_port is 1, counting from 0 within the device.
    ASSERT_EQ(engine->ports.size(), 3u);
    EXPECT_EQ(engine->drivers.device_of(0).type(), DeviceType::kLoopback);
    EXPECT_EQ(engine->drivers.device_of(1).type(), DeviceType::kKiss);
    EXPECT_EQ(engine->ports[2].kiss_port, 1);
    // Terminal channels 3 and 4 take port 1, the first port that is not the loopback.
    EXPECT_EQ(engine->first_radio_port, 1);
    // Channel 0 monitor, 1-2 mailbox, 3-4 terminal.
    ASSERT_EQ(engine->link.channels().size(), 5u);
    EXPECT_EQ(engine->link.channel(3).port, 1);
    EXPECT_EQ(engine->link.channel(4).port, 1);
    EXPECT_EQ(engine->link.node_pairs().size(), 2u);
    EXPECT_TRUE(reports.empty());
}

TEST_F(StartupTest, AgwEngineIsReachedAndItsAddressIsWrittenBack) {
    Pty pty;
    TcpTestServer agw;
    set("Ports", "NumPorts", "2");
    kiss_on("Port1", pty, 1);
    set("Port2", "ComPort", "0");
    set("Port2", "Type", "A");
    set("Port2", "Number", "1");
    set("Port2", "Addr", "1");
    set("AGW", "Port", std::to_string(agw.port()));
    set("AGW", "IPAddr", "localhost");
    auto engine = start();
    EXPECT_TRUE(reports.empty()) << reports.front();
    ASSERT_EQ(engine->ports.size(), 2u);
    EXPECT_EQ(engine->drivers.device_of(1).name(), "AGW 1");
    EXPECT_EQ(engine->first_radio_port, 0);
    EXPECT_EQ(read_optional_key(dir.file("korvax.ini"), "AGW", "IPAddr"), "localhost");
    ASSERT_TRUE(agw.accept());
    // The first thing the engine sends is a 36-byte AGW header, and its kind byte at offset 4 must
    // be 'k'.
    const auto request = agw.receive(36);
    ASSERT_EQ(request.size(), 36u);
    EXPECT_EQ(request[4], 'k');
}

// A soft modem is often started after the station: its port stays, the keys show what is
// tried, and the engine is reached once it listens.
TEST_F(StartupTest, AgwEngineNotUpYetKeepsItsPortAndIsReachedOnceItListens) {
    TcpTestServer agw;
    // Connecting fails at startup, yet the test expects no report and the AGW port is still
    // listed.
    agw.stop_listening();
    set("Ports", "NumPorts", "2");
    set("Port2", "ComPort", "0");
    set("Port2", "Type", "A");
    set("Port2", "Number", "1");
    set("Port2", "Addr", "1");
    set("AGW", "Port", std::to_string(agw.port()));
    set("AGW", "IPAddr", "127.0.0.1");
    auto engine = start();
    EXPECT_TRUE(reports.empty()) << reports.front();
    ASSERT_EQ(engine->ports.size(), 2u);
    EXPECT_EQ(read_optional_key(dir.file("korvax.ini"), "AGW", "Port"), std::to_string(agw.port()));
    EXPECT_EQ(read_optional_key(dir.file("korvax.ini"), "AGW", "IPAddr"), "127.0.0.1");

    agw.restart_listening();
    // One reconnect interval must pass before the device tries again; up to 200 polls give the
    // attempt time to complete.
    clock.advance_by(AgwDevice::kReconnectIntervalMs);
    auto& device = static_cast<AgwDevice&>(engine->drivers.device_of(1));
    for (int pass = 0; pass < 200 && !device.connected(); ++pass)
        engine->drivers.poll_pass(engine->link);
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(agw.accept());
    const auto request = agw.receive(36);
    ASSERT_EQ(request.size(), 36u);
    EXPECT_EQ(request[4], 'k');
}

// The KISS command byte has four bits for the port: a seventeenth port would transmit on the
// TNC's port 0.
TEST_F(StartupTest, KissDevicesWithMoreThanSixteenPortsAreRefused) {
    struct Case {
        char type;
        int number;
        bool refused;
    };
    // 17 ports on a serial KISS device are refused, 16 are accepted, and a TCP KISS device ('T')
    // with 17 is refused as well.
    for (const Case& c : {Case{'K', 17, true}, Case{'K', 16, false}, Case{'T', 17, true}}) {
        SCOPED_TRACE(std::string(1, c.type) + std::to_string(c.number));
        Pty pty;
        reports.clear();
        set("Ports", "NumPorts", "2");
        kiss_on("Port2", pty, c.number);
        if (c.type == 'T') {
            set("Port2", "Type", "T");
            set("Port2", "Host", "127.0.0.1");
            set("Port2", "Port", "1");
        }
        auto engine = start();
        if (c.refused) {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_NE(reports[0].find("Number=" + std::to_string(c.number)), std::string::npos)
                << reports[0];
            // Only the loopback is left once the device is refused.
            EXPECT_EQ(engine->ports.size(), 1u);
        } else {
            EXPECT_TRUE(reports.empty()) << reports.front();
            ASSERT_EQ(engine->ports.size(), 17u);
            // Loopback plus 16 device ports; the last has kiss_port 15, the highest value four
            // bits can hold.
            EXPECT_EQ(engine->ports[16].kiss_port, 15);
        }
    }
}

TEST_F(StartupTest, DevicesThatCannotOpenAreReportedAndLeftOut) {
    set("Ports", "NumPorts", "3");
    // Both sections name COM2; Port2 is a BayCom device with its timing keys set to 1, and Port3
    // has the lowercase type 'k'.
    for (const char* section : {"Port2", "Port3"}) {
        set(section, "ComPort", "2");
        set(section, "Number", "1");
    }
    set("Port2", "Type", "B");
    set("Port2", "BaudRate", "9600");
    for (const char* key :
         {"TxHead", "TxTail", "SlotTime", "Persistance", "CarrierSense", "DCDThres", "WalkStepDiv"})
        set("Port2", key, "1");
    set("Port3", "Type", "k");
    auto engine = start();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].rfind("Cannot Open BayCom Port on COM2", 0), 0u) << reports[0];
    // A lowercase 'k' is not taken as KISS, so the type is reported as one that cannot be opened.
    EXPECT_EQ(reports[1], "Cannot Open Port Type 'k'");
    // Kept for the status line, which shows them for as long as the station runs.
    EXPECT_EQ(engine->unopened_devices, (std::vector<std::string>{"Cannot Open BayCom Port on COM2",
                                                                  "Cannot Open Port Type 'k'"}));
    // And said again on the first terminal's screen once the console is up.
    report_unopened_devices(*engine);
    std::string said;
    // get() returns a negative value once the ring is empty, which ends the loop after the last
    // character the first terminal received.
    for (int c = engine->link.channel(3).receive_ring.get(); c >= 0;
         c = engine->link.channel(3).receive_ring.get())
        said += static_cast<char>(c);
    EXPECT_EQ(said, "*** Cannot Open BayCom Port on COM2\r*** Cannot Open Port Type 'k'\r");
    EXPECT_EQ(engine->ports.size(), 1u);
    // Only the loopback is left: the terminals sit on port 0.
    EXPECT_EQ(engine->link.channel(3).port, 0);
}

TEST_F(StartupTest, TerminalConnectsToTheMailboxThroughTheLoopback) {
    auto engine = start();
    Channel& terminal = engine->link.channel(3);
    ASSERT_EQ(parse_path("N0CALL-1", terminal.link_template), 0);
    ASSERT_EQ(engine->link.choose_source(terminal), 0);
    // Each tick runs the link engine, lets the drivers move frames through the loopback and
    // advances the clock one tick so timers can fire; the mailbox end (channel 1) connects first
    // and the terminal follows.
    terminal.link_template.pid = kPidNoLayer3;
    engine->link.connect_request(terminal);
    for (int tick = 0; tick < 200 && engine->link.channel(1).state != kConnected; ++tick) {
        engine->link.engine_pass();
        engine->drivers.poll_pass(engine->link);
        clock.advance_by(platform::kTickMs);
    }
    EXPECT_EQ(engine->link.channel(1).state, kConnected);
    for (int tick = 0; tick < 200 && terminal.state != kConnected; ++tick) {
        engine->link.engine_pass();
        engine->drivers.poll_pass(engine->link);
        clock.advance_by(platform::kTickMs);
    }
    EXPECT_EQ(terminal.state, kConnected);
    EXPECT_GT(engine->ports[0].tx_count, 0u);
    // Over the loopback each frame sent is received again, so the two counters match.
    EXPECT_EQ(engine->ports[0].tx_count, engine->ports[0].rx_count);
}

// The goodbye of a station that stops: each end of a link through the loopback is asked to
// disconnect, and both are down once the answers have come, well before the deadline.
TEST_F(StartupTest, EveryLinkIsAskedToDisconnectAndGoesDownOnTheAnswers) {
    auto engine = start();
    auto pass = [&] {
        engine->link.engine_pass();
        engine->drivers.poll_pass(engine->link);
        clock.advance_by(platform::kTickMs);
    };
    Channel& terminal = engine->link.channel(3);
    ASSERT_EQ(parse_path("N0CALL-1", terminal.link_template), 0);
    ASSERT_EQ(engine->link.choose_source(terminal), 0);
    terminal.link_template.pid = kPidNoLayer3;
    engine->link.connect_request(terminal);
    for (int tick = 0; tick < 200 && terminal.state != kConnected; ++tick) pass();
    ASSERT_EQ(terminal.state, kConnected);
    ASSERT_EQ(engine->link.channel(1).state, kConnected);

    // Both ends of the one link, the terminal and the mailbox channel, are asked to disconnect.
    EXPECT_EQ(korvax::disconnect_every_link(*engine), 2);
    // Straight after asking, the links are still open: they go down only once the answers have
    // passed through the loopback.
    EXPECT_TRUE(korvax::any_link_open(*engine));
    const std::uint64_t deadline = clock.now_ms() + korvax::kGoodbyeWaitMs;
    while (korvax::any_link_open(*engine) && clock.now_ms() < deadline) pass();
    EXPECT_FALSE(korvax::any_link_open(*engine));
    EXPECT_EQ(terminal.state, kDisconnected);
    EXPECT_EQ(engine->link.channel(1).state, kDisconnected);
    // Nothing is left to say goodbye to.
    EXPECT_EQ(korvax::disconnect_every_link(*engine), 0);
}

TEST_F(StartupTest, BeaconAndIdentificationTimersRunFromTheStart) {
    set("PMS", "Beacon", "2");
    set("PMS", "BText", "Station beacon");
    auto engine = start();
    Port& port = engine->ports[0];
    // Beacon=2 gives 2 × 1080 ticks; the loop below counts 18 ticks as one second, so 1080 ticks
    // are one minute, and the identification falls due at ten minutes.
    ASSERT_EQ(port.beacon_due, 2u * 1080);
    ASSERT_EQ(port.node_id_due, 10u * 1080);
    // 600 steps of 18 ticks make ten minutes of clock time.
    for (int second = 0; second < 10 * 60; ++second) {
        clock.advance_by(18 * platform::kTickMs);
        engine->drivers.poll_pass(engine->link);
        engine->link.engine_pass();
    }
    // Five beacons and one identification.
    EXPECT_EQ(port.counters.sentuifr, 6u);
    // ID sends at once and starts the interval again.
    ASSERT_EQ(engine->tnc.run_command(engine->link.channel(3), "ID"), 0);
    EXPECT_EQ(port.counters.sentuifr, 7u);
    // The next identification is counted from the tick of the ID command, not from the earlier due
    // time.
    EXPECT_EQ(port.node_id_due, engine->link.now_tick() + 10u * 1080);
}

}  // namespace
}  // namespace korvax::ax25
