/*
 * Tests the KISS device on a serial line, using a pseudo-terminal whose slave side plays the line
 * to the TNC. Received bytes are split at FEND (0xC0) and unescaped, and each frame is queued on
 * the port named by its command byte's high nibble, one frame per poll. Frames to send are queued
 * with their command byte and escaped only when written; each goes to the line in one write, and a
 * line that takes no more is waited on and resumed mid-frame. The device also sends an init
 * string, leaves KISS mode at close only if asked, and closes and reopens a line that hangs up.
 * The last two tests check the termios settings that SerialLine and make_serial_termios build.
 */
#include "ports/kiss_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/serial_line.h"
#include "pty.h"
#include "runtime/log.h"
#include "temp_dir.h"

namespace korvax::ax25 {
namespace {

using test_support::Pty;
using Bytes = test_support::Bytes;
using platform::SerialSettings;

// 9600 baud, 8 data bits, no parity, and stop_bits 0, which gives one stop bit as the character
// format test shows.
constexpr SerialSettings k9600{9600, 8, 0, 0};

// One KISS device with two ports (KISS port numbers 0 and 1) on the slave of a pseudo-terminal.
class KissSerialTest : public ::testing::Test {
  protected:
    Pty pty;
    std::vector<Port> ports = std::vector<Port>(2);

    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        // KISS port numbers 0 and 1 belong to station ports 0 and 1.
        for (int i = 0; i < 2; ++i) ports[i].kiss_port = i;
    }
    // The device is COM1, on the pty's slave path, serving station ports 0 and 1.
    std::unique_ptr<KissSerialDevice> open_device(const std::string& init = "",
                                                  bool reset_on_exit = false) {
        auto device =
            std::make_unique<KissSerialDevice>(0, 1, pty.slave_path(), k9600, init, reset_on_exit);
        device->ports() = {0, 1};
        EXPECT_EQ(device->open(), 0) << std::strerror(errno);
        return device;
    }
    // Polls until some port has a frame queued, or gives up after a while.
    std::size_t poll_until_received(KissSerialDevice& device) {
        for (int pass = 0; pass < 400; ++pass) {
            device.poll(ports);
            const std::size_t queued =
                ports[0].receive_queue.chunk_count() + ports[1].receive_queue.chunk_count();
            if (queued != 0) return queued;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return 0;
    }
};

TEST_F(KissSerialTest, ReceivedFrameGoesToThePortOfItsKissNumberOnePerPass) {
    auto device = open_device();
    // 0x55 comes before any FEND and is skipped. Command byte 0x10 names KISS port 1, and DB DC
    // unescapes to C0. The next frame, 0x00 0x07, is for port 0.
    pty.write({0x55, 0xC0, 0x10, 0x82, 0xDB, 0xDC, 0xC0, 0x00, 0x07, 0xC0});

    ASSERT_EQ(poll_until_received(*device), 1u);
    ASSERT_NE(ports[1].receive_queue.oldest(), nullptr);
    // The receive queue keeps the command byte.
    EXPECT_EQ(*ports[1].receive_queue.oldest(), (Bytes{0x10, 0x82, 0xC0}));
    EXPECT_EQ(ports[1].rx_count, 1u);

    // The second frame comes only on the next poll, one frame per pass.
    device->poll(ports);
    ASSERT_NE(ports[0].receive_queue.oldest(), nullptr);
    EXPECT_EQ(*ports[0].receive_queue.oldest(), (Bytes{0x00, 0x07}));
    // The largest frame so far is three bytes, counting its command byte.
    EXPECT_EQ(device->counters().max_frame, 3u);
}

TEST_F(KissSerialTest, QueuedFramesGoOutEscapedWithTheirCommandByte) {
    auto device = open_device();
    device->transmit(ports[1], Bytes{0xC0, 0x41, 0xDB});
    // A TxDelay parameter of 25 for KISS port 0 goes out as command byte 0x01 followed by 25.
    device->send_kiss_parameter(ports[0], kKissTxDelay, 25);
    EXPECT_EQ(ports[1].tx_count, 1u);
    EXPECT_EQ(ports[0].tx_count, 1u);
    ASSERT_NE(device->transmit_queue().oldest(), nullptr);
    // The queued frame keeps its raw bytes; escaping happens only when it is written.
    EXPECT_EQ(*device->transmit_queue().oldest(), (Bytes{0x10, 0xC0, 0x41, 0xDB}));

    device->poll(ports);
    device->poll(ports);
    EXPECT_EQ(device->transmit_queue().chunk_count(), 0u);
    // C0 becomes DB DC and DB becomes DB DD, and each frame is wrapped in FENDs: 8 + 4 = 12 bytes.
    const Bytes expected = {0xC0, 0x10, 0xDB, 0xDC, 0x41, 0xDB, 0xDD, 0xC0, 0xC0, 0x01, 25, 0xC0};
    EXPECT_EQ(pty.read(expected.size()), expected);
    // tx_bytes counts bytes written to the line, escapes and FENDs included.
    EXPECT_EQ(device->counters().tx_bytes, expected.size());
}

// Write calls this process has made so far.
long write_calls() {
    FILE* io = std::fopen("/proc/self/io", "r");
    if (io == nullptr) return -1;
    char name[32];
    long value = 0;
    long calls = -1;
    while (std::fscanf(io, "%31s %ld", name, &value) == 2)
        if (std::strcmp(name, "syscw:") == 0) calls = value;
    std::fclose(io);
    return calls;
}

TEST_F(KissSerialTest, AFrameGoesToTheLineInOneWrite) {
    auto device = open_device();
    Bytes frame(200, 0x41);
    // One FEND inside the data, so the line bytes are 200 data + 1 command + 1 escape + 2 FENDs =
    // 204.
    frame[10] = 0xC0;
    device->transmit(ports[0], frame);
    const long before = write_calls();
    ASSERT_GE(before, 0) << "no write count for this process";
    device->poll(ports);
    // The whole frame goes out in a single write call.
    EXPECT_EQ(write_calls() - before, 1);
    EXPECT_EQ(pty.read(204).size(), 204u);
    EXPECT_FALSE(device->waiting_to_write());
}

// Nobody reads the TNC's end: the line fills, the sender stops part-way through a frame and
// asks to be woken when the line is writable, and goes on from there once it is.
TEST_F(KissSerialTest, ALineThatTakesNoMoreIsWaitedForAndResumedMidFrame) {
    auto device = open_device();
    Bytes sent;
    // Frames of 100 bytes are sent until the device reports that it is waiting for the line. The
    // line bytes it should have written are collected in `sent`.
    for (int i = 0; !device->waiting_to_write(); ++i) {
        ASSERT_LT(i, 1000) << "the line never filled";
        const Bytes frame(100, static_cast<std::uint8_t>(i));
        device->transmit(ports[0], frame);
        const Bytes on_line = ax25::kiss_line_bytes(kiss_data_frame(0, frame));
        sent.insert(sent.end(), on_line.begin(), on_line.end());
        device->poll(ports);
    }
    pollfd line{device->descriptor(), POLLOUT, 0};
    // A zero-timeout poll confirms that the line really would take nothing more.
    EXPECT_EQ(::poll(&line, 1, 0), 0) << "waiting, and the line would take more";

    Bytes got;
    // Draining the line lets the device finish the part-written frame and the rest. The bytes must
    // arrive exactly as sent, with none lost or repeated.
    for (int pass = 0; pass < 1000 && got.size() < sent.size(); ++pass) {
        const Bytes part = pty.read(sent.size() - got.size(), 20);
        got.insert(got.end(), part.begin(), part.end());
        device->poll(ports);
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(device->transmit_queue().chunk_count(), 0u);
    EXPECT_FALSE(device->waiting_to_write());
    EXPECT_EQ(device->counters().tx_bytes, sent.size());
}

TEST_F(KissSerialTest, InitStringReachesTheTnc) {
    auto device = open_device("^CAB^M");
    device->send_init_string();
    // The ^ notation gives control characters: ^C is 0x03 and ^M is 0x0D.
    EXPECT_EQ(pty.read(4), (Bytes{0x03, 'A', 'B', 0x0D}));
}

TEST_F(KissSerialTest, LeaveKissBytesAtCloseOnlyWithResetOnExit) {
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset on exit" : "no reset");
        auto device = open_device("", reset);
        device->close();
        EXPECT_EQ(device->descriptor(), -1);
        // With reset on exit, close sends C0 FF C0 to leave KISS mode. Without it nothing is
        // written, so the read times out empty.
        EXPECT_EQ(pty.read(3, 200), reset ? (Bytes{0xC0, 0xFF, 0xC0}) : Bytes{});
    }
}

// The TNC's end of the line goes away (a USB adapter pulled, the pty's master closed): the
// device closes the line at once, so that nobody waits on a descriptor that stays ready for
// ever, says so once in the log and opens the line again every five seconds until it is back.
TEST_F(KissSerialTest, ALineThatHangsUpIsClosedReportedOnceAndOpenedAgainWhenItIsBack) {
    test_support::TempDir dir;
    LogSettings log;
    log.home = dir.home();
    // The device's log goes to the temporary directory, where it is read back as tnc.log.
    configure_log(log);
    platform::ManualClock clock{1000};
    const std::string line = dir.file("tnc");
    // The device opens a symlink, which can later be pointed at a new pty, as a replugged adapter
    // would appear again at the same name.
    std::filesystem::create_symlink(pty.slave_path(), line);
    KissSerialDevice device(0, 1, line, k9600, "KISS ON", false, &clock);
    device.ports() = {0, 1};
    ASSERT_EQ(device.open(), 0) << std::strerror(errno);

    pty.close_master();
    // A few polls are enough for the hang-up to be seen and the line closed.
    for (int pass = 0; pass < 3; ++pass) device.poll(ports);
    EXPECT_FALSE(device.line_open());
    EXPECT_EQ(device.descriptor(), -1);

    Pty replugged;
    ASSERT_TRUE(replugged.ok());
    std::filesystem::remove(line);
    std::filesystem::create_symlink(replugged.slave_path(), line);
    // One millisecond before kReopenIntervalMs the line is not tried again.
    clock.advance_by(KissSerialDevice::kReopenIntervalMs - 1);
    device.poll(ports);
    EXPECT_FALSE(device.line_open());
    clock.advance_by(1);
    device.poll(ports);
    ASSERT_TRUE(device.line_open());
    EXPECT_GE(device.descriptor(), 0);
    // On reopening, the init string, "KISS ON", is sent again.
    EXPECT_FALSE(replugged.read(7).empty()) << "the TNC is put back into KISS mode";

    replugged.write({0xC0, 0x00, 0x07, 0xC0});
    ASSERT_EQ(poll_until_received(device), 1u);
    EXPECT_EQ(*ports[0].receive_queue.oldest(), (Bytes{0x00, 0x07}));

    const std::string logged = dir.read("tnc.log");
    std::size_t gone = 0;
    for (std::size_t at = logged.find("is gone"); at != std::string::npos;
         at = logged.find("is gone", at + 1))
        ++gone;
    // The loss is logged once, although the line was polled several times while it was gone.
    EXPECT_EQ(gone, 1u) << logged;
    EXPECT_NE(logged.find("is back"), std::string::npos) << logged;
    // The log settings are put back so that later tests do not write to the removed directory.
    configure_log(LogSettings{});
}

TEST_F(KissSerialTest, NameAndLineFollowTheComPortUnlessALineIsGiven) {
    // With no path given, COM2 uses /dev/ttyS1. A given path is used as it stands, and the name
    // still follows the COM number.
    const KissSerialDevice by_number(0, 2, "", k9600, "", false);
    EXPECT_EQ(by_number.name(), "COM2");
    EXPECT_EQ(by_number.path(), "/dev/ttyS1");
    const KissSerialDevice by_path(1, 3, "/dev/ttyUSB0", k9600, "", false);
    EXPECT_EQ(by_path.name(), "COM3");
    EXPECT_EQ(by_path.path(), "/dev/ttyUSB0");
    EXPECT_TRUE(by_path.frames_carry_command_byte());
}

TEST_F(KissSerialTest, LinesThatCannotBeUsedFailToOpen) {
    test_support::TempDir dir;
    dir.write("plain", "not a line");
    struct Case {
        const char* what;
        std::string path;
        SerialSettings settings;
    };
    for (const Case& c : {Case{"missing", dir.file("ttyS9"), k9600},
                          Case{"not a terminal", dir.file("plain"), k9600},
                          Case{"unsupported rate", pty.slave_path(), {1000, 8, 0, 0}}}) {
        SCOPED_TRACE(c.what);
        // reset_on_exit is true, so close would write if anything were open.
        KissSerialDevice device(0, 1, c.path, c.settings, "", true);
        EXPECT_EQ(device.open(), -1);
        EXPECT_EQ(device.descriptor(), -1);
        device.close();  // nothing open: nothing written, nothing to fail
    }
}

// --- line settings ---

termios settings_of(int fd) {
    termios tio{};
    EXPECT_EQ(::tcgetattr(fd, &tio), 0);
    return tio;
}

TEST(SerialLineTest, OpenPutsTheLineInRawModeAtItsSpeed) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    struct Case {
        SerialSettings settings;
        speed_t speed;
        bool two_stop_bits;
    };
    // The fields are baud, word length, parity and stop bits. {1200, 7, 2, 2} asks for two stop
    // bits, which a pty keeps.
    for (const Case& c :
         {Case{{9600, 8, 0, 0}, B9600, false}, Case{{1200, 7, 2, 2}, B1200, true}}) {
        platform::SerialLine line;
        ASSERT_EQ(line.open(pty.slave_path(), c.settings), 0) << std::strerror(errno);
        const termios tio = settings_of(line.descriptor());
        EXPECT_EQ(::cfgetospeed(&tio), c.speed);
        EXPECT_EQ(::cfgetispeed(&tio), c.speed);
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.two_stop_bits);
        // Raw mode: the modem lines are ignored and reading is on, with no hardware flow control,
        // line editing, echo, signals or output or input translation.
        EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        EXPECT_EQ(tio.c_iflag & (IXON | ICRNL | ISTRIP), 0u);
        // A pseudo-terminal knows neither flow control nor modem lines.
        EXPECT_FALSE(line.cts_held());
        EXPECT_FALSE(line.output_pending());
        EXPECT_TRUE(line.wait_writable(100));
        line.close();
        EXPECT_EQ(line.descriptor(), -1);
    }
}

// A pseudo-terminal always keeps 8 bits without parity, so the character format is checked on
// the settings as built for the line.
TEST(SerialLineTest, CharacterFormatFromTheSettings) {
    struct Case {
        SerialSettings settings;
        tcflag_t size;
        tcflag_t parity;
        bool two_stop_bits;
    };
    // Parity 2 gives even parity (PARENB) and 1 gives odd (PARENB | PARODD). Stop bits 2 give
    // CSTOPB.
    for (const Case& c :
         {Case{{9600, 8, 0, 0}, CS8, 0, false}, Case{{1200, 7, 2, 2}, CS7, PARENB, true},
          Case{{4800, 7, 1, 0}, CS7, PARENB | PARODD, false}}) {
        SCOPED_TRACE(c.settings.baud);
        termios tio{};
        // Every flag that should be replaced is set beforehand, so the builder must clear what it
        // does not want.
        tio.c_cflag = CS5 | PARENB | PARODD | CSTOPB | CRTSCTS;  // whatever the line had before
        ASSERT_TRUE(platform::make_serial_termios(c.settings, tio));
        EXPECT_EQ(tio.c_cflag & CSIZE, c.size);
        EXPECT_EQ(tio.c_cflag & (PARENB | PARODD), c.parity);
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.two_stop_bits);
        EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
    }
    // Rejected: a rate with no termios speed, a word length of 6, parity 3, and stop_bits 1.
    for (const SerialSettings bad :
         {SerialSettings{1000, 8, 0, 0}, SerialSettings{9600, 6, 0, 0},
          SerialSettings{9600, 8, 3, 0}, SerialSettings{9600, 8, 0, 1}}) {
        termios tio{};
        EXPECT_FALSE(platform::make_serial_termios(bad, tio))
            << bad.baud << " " << bad.word_length << " " << bad.parity << " " << bad.stop_bits;
    }
}

}  // namespace
}  // namespace korvax::ax25
