// A forwarding script over TCP: the station's script connects with TELNET to a partner played
// by the test, answers its login, waits for its prompt and runs FORWARD FBB. Both messages'
// compressed images hold 0xFF, which telnet doubles on the wire; each side must get the text
// byte for byte.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "lcg_bytes.h"
#include "platform/clock.h"
#include "pms/fbb_blocks.h"
#include "pms/forward_proposals.h"
#include "pms/message_store.h"
#include "station_process.h"
#include "tcp_test_server.h"
#include "temp_dir.h"

namespace korvax {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::Station;
using test_support::TcpTestServer;
using test_support::TempDir;

// Lines of words made of letters and digits; little repeats, so the images come out long.
std::string word_text(std::uint32_t start, int lines) {
    const Bytes noise = test_support::lcg_bytes(static_cast<std::size_t>(lines) * 64, start);
    const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string text;
    for (int line = 0; line < lines; ++line) {
        for (int i = 0; i < 64; ++i) {
            const std::uint8_t byte = noise[static_cast<std::size_t>(line * 64 + i)];
            text += byte % 7 == 0 ? ' ' : alphabet[byte % 36];
        }
        text += "\r\n";
    }
    return text;
}

Bytes image_of(const std::string& text) {
    return *pms::fbb_compress_message(
        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

bool holds_iac(const Bytes& bytes) {
    return std::find(bytes.begin(), bytes.end(), 0xFF) != bytes.end();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class TelnetForwardingTest : public ::testing::Test {
  protected:
    // The partner's side of the wire: what came in raw, and how far the test has read.
    Bytes raw;
    std::size_t read_at = 0;

    // Reads until the raw stream from read_at holds `marker`; moves read_at past it.
    bool await_raw(const Bytes& marker) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            const auto found = std::search(raw.begin() + static_cast<std::ptrdiff_t>(read_at),
                                           raw.end(), marker.begin(), marker.end());
            if (found != raw.end()) {
                read_at = static_cast<std::size_t>(found - raw.begin()) + marker.size();
                return true;
            }
            if (std::chrono::steady_clock::now() > give_up) return false;
            const Bytes more = server.receive_all(50);
            raw.insert(raw.end(), more.begin(), more.end());
            drain_screens();
        }
    }
    bool await_text(std::string_view marker) {
        return await_raw(Bytes(marker.begin(), marker.end()));
    }
    void drain_screens() {
        for (test_support::Screen* screen : {&a.screen, &a.banners}) {
            if (screen->fd < 0) continue;
            pollfd ready{screen->fd, POLLIN, 0};
            if (::poll(&ready, 1, 0) > 0) screen->read_ready();
        }
    }
    bool await_log(std::string_view text) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (read_file(a.home + "/pms/pms.log").find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            const Bytes more = server.receive_all(50);
            raw.insert(raw.end(), more.begin(), more.end());
            drain_screens();
        }
        return true;
    }
    void send_text(std::string_view text) { server.send(Bytes(text.begin(), text.end())); }
    // Bytes as telnet carries them: IAC doubled.
    void send_escaped(const Bytes& bytes) {
        Bytes out;
        for (std::uint8_t byte : bytes) {
            out.push_back(byte);
            if (byte == 0xFF) out.push_back(byte);
        }
        server.send(out);
    }
    // The next message the station sends, from the raw stream with its IAC undoubled. Every
    // 0xFF must come doubled: a single one would be a telnet command inside the data.
    std::optional<pms::FbbBlockParser> next_message(std::size_t& doubled) {
        pms::FbbBlockParser parser;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (parser.status() == pms::FbbBlockParser::Status::need_more) {
            const bool complete =
                read_at < raw.size() && (raw[read_at] != 0xFF || read_at + 1 < raw.size());
            if (complete) {
                std::uint8_t byte = raw[read_at];
                if (byte == 0xFF) {
                    if (raw[read_at + 1] != 0xFF) return std::nullopt;
                    ++doubled;
                    ++read_at;
                }
                ++read_at;
                parser.feed({&byte, 1});
                continue;
            }
            if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
            const Bytes more = server.receive_all(50);
            raw.insert(raw.end(), more.begin(), more.end());
        }
        return parser;
    }

    test_support::IgnoreSigpipe sigpipe_ignored;
    TempDir dir;
    Station a{"a", "G1AAA"};
    TcpTestServer server;
};

TEST_F(TelnetForwardingTest, ScriptForwardsBothWaysOverTelnetWithIacInTheImages) {
    const std::string ours = word_text(18, 40);
    const std::string theirs = word_text(27, 30);
    ASSERT_TRUE(holds_iac(image_of(ours)));
    ASSERT_TRUE(holds_iac(image_of(theirs)));

    a.mailbox_channels = 1;
    a.run_for_seconds = 90;
    ASSERT_NO_FATAL_FAILURE(a.configure(dir));
    ASSERT_TRUE(write_key(a.home + "/korvax.ini", "Ports", "NumTNC", "2"));
    {
        // A message waiting for the partner, stored before the station starts.
        platform::SystemClock clock;
        pms::StoreConfig config;
        config.home = a.home + "/";
        config.sysop = "G1AAA";
        pms::MessageStore store(config, clock, {});
        store.open();
        pms::NewMessage message;
        message.to = "SYSOP @ N0BBS";
        message.from = "G1AAA";
        message.subject = "Over TCP";
        message.flags = pms::kFlagPrivate;
        message.rules = pms::BodyRules::Import;
        std::size_t at = 0;
        ASSERT_TRUE(store.create_message(message, [&](std::string& line) {
            if (at >= ours.size()) return pms::BodyStatus::End;
            const std::size_t end = ours.find("\r\n", at);
            line = ours.substr(at, end - at);
            at = end + 2;
            return pms::BodyStatus::Line;
        }));
    }
    std::ofstream(a.home + "/script/tcpfwd")
        << "ON DISCONNECT STOP\rCMD\rREPLY TELNET 127.0.0.1 " << server.port()
        << " N0BBS^M\rWHEN CONNECTED\rWHEN Callsign\rREPLY G1AAA^M\rWHEN Password\r"
           "REPLY secret^M\rWHEN >\rCOLLECT exchange,N0BBS\r:exchange\rFORWARD FBB\rSTOP\r";
    a.extra_arguments = {"--script", "tcpfwd"};
    ASSERT_NO_FATAL_FAILURE(a.start());

    ASSERT_TRUE(server.accept(20000)) << a.transcript();
    // The login, with a request to echo that the station refuses.
    server.send({0xFF, 0xFB, 0x01});
    send_text("\r\nN0BBS BBS. TELNET Access\r\n\r\nCallsign : ");
    ASSERT_TRUE(await_raw({0xFF, 0xFE, 0x01}));
    ASSERT_TRUE(await_text("G1AAA\r"));
    send_text("Password : ");
    ASSERT_TRUE(await_text("secret\r"));
    send_text("\r\nLogon Ok.\r\n\r\n[FBB-7.0.11-ABFHM$]\r\nWelcome\r\n(1) N0BBS BBS>\r\n");
    ASSERT_TRUE(await_text("[KORVAX-"));
    ASSERT_TRUE(await_text("FA P G1AAA N0BBS SYSOP "));
    ASSERT_TRUE(await_text("\rF> "));
    ASSERT_TRUE(await_text("\r"));
    send_text("FS +\r\n");
    std::size_t doubled = 0;
    auto sent = next_message(doubled);
    ASSERT_TRUE(sent) << a.transcript();
    ASSERT_EQ(sent->status(), pms::FbbBlockParser::Status::done) << describe(sent->status());
    EXPECT_GT(doubled, 0u);
    std::vector<std::uint8_t> text;
    ASSERT_EQ(pms::fbb_decompress_message(sent->image(), text), pms::FbbDecodeStatus::ok);
    const std::string received(text.begin(), text.end());
    // The station's routing line comes first, then the text as stored.
    EXPECT_NE(received.find("\r\n" + ours), std::string::npos) << received;

    // Now the partner's message, its blocks with IAC doubled.
    const std::string proposal = "FA P N0BBS N0BBS G1AAA 77_N0BBS " + std::to_string(theirs.size());
    const std::string lines[] = {proposal};
    send_text(proposal + "\r\n" + pms::format_fbb_batch_end(pms::fbb_batch_checksum(lines)) + "\n");
    ASSERT_TRUE(await_text("FS +\r"));
    send_escaped(pms::fbb_frame_message("From the partner", image_of(theirs)));
    ASSERT_TRUE(await_text("FF\r"));
    send_text("FQ\r\n");
    ASSERT_TRUE(await_log("Finished FBB forwarding")) << read_file(a.home + "/pms/pms.log");
    const std::string log = read_file(a.home + "/pms/pms.log");
    EXPECT_NE(log.find("Forwarded and killed message 1"), std::string::npos) << log;
    EXPECT_NE(log.find("Received message 2"), std::string::npos) << log;
    const std::string stored = read_file(a.home + "/pms/mail/msg00002.txt");
    EXPECT_NE(stored.find("\r\n" + theirs + "\x1A"), std::string::npos) << stored;

    ASSERT_EQ(::kill(a.pid, SIGTERM), 0);
    EXPECT_EQ(test_support::wait_for_exit(a.pid, std::chrono::seconds(10)), 0);
    a.pid = -1;
}

}  // namespace
}  // namespace korvax
