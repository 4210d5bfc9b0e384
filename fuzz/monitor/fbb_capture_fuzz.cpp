// Bulletin announcements come off the air from anyone who sends to "FBB" under the home mailbox's
// callsign: the capture must keep its listing a whole number of clean 97-byte records, write
// nothing but its own files in log/, and ask only well-formed resync questions.
// Input: the first byte sets AutoResync (bit 0), High (bits 1-3), Low (bits 4-6) and whether an
// index file is there to start with (bit 7); the rest is the frames' data separated by 0xFF
// bytes, a minute apart; an empty frame is the sysop's resync key instead.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "monitor/fbb_capture.h"
#include "platform/clock.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace korvax::monitor;

void check_request(std::string_view request) {
    if (request.size() != 13 || !request.starts_with("? ") || request.back() != '\r')
        __builtin_trap();
    unsigned bytes[5] = {};
    for (std::size_t i = 0; i < 10; ++i) {
        const char c = request[2 + i];
        const unsigned digit = (c >= '0' && c <= '9')   ? unsigned(c - '0')
                               : (c >= 'A' && c <= 'F') ? unsigned(c - 'A' + 10)
                                                        : 99;
        if (digit > 15) __builtin_trap();
        bytes[i / 2] = bytes[i / 2] * 16 + digit;
    }
    if (((bytes[0] + bytes[1] + bytes[2] + bytes[3]) & 0xFF) != bytes[4]) __builtin_trap();
}

void check_listing(const std::string& text, bool trimming, int high) {
    if (text.size() % kFbbRecordBytes != 0) __builtin_trap();
    if (trimming && text.size() / kFbbRecordBytes >= static_cast<std::size_t>(high))
        __builtin_trap();
    for (std::size_t at = 0; at < text.size(); at += kFbbRecordBytes) {
        for (std::size_t i = 0; i < kFbbRecordBytes - 2; ++i) {
            const auto byte = static_cast<unsigned char>(text[at + i]);
            if (byte < 0x20 || byte == 0x7F) __builtin_trap();
        }
        if (text.compare(at + kFbbRecordBytes - 2, 2, "\r\n") != 0) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const korvax::test_support::TempDir scratch;
    const fs::path station = scratch.path() / "station";
    fs::create_directories(station / "log");
    if (data[0] & 0x80) scratch.write("station/log/F6FBB.idx", "10\r\n3\r\n");

    FbbCaptureSettings settings;
    settings.home = station.string() + "/";
    settings.home_bbs = "F6FBB";
    settings.my_call = "G4ABC-1";
    settings.auto_resync = (data[0] & 1) != 0;
    settings.high = (data[0] >> 1) & 7;
    settings.low = (data[0] >> 4) & 7;
    const bool trimming = settings.low < settings.high;
    korvax::platform::ManualClock clock(0, 1'700'000'000);
    FbbCapture capture(
        settings, clock,
        [](int port, std::string_view request) {
            if (port != 1) __builtin_trap();
            check_request(request);
        },
        [](std::string_view message) {
            for (const char c : message) {
                if (static_cast<unsigned char>(c) < 0x20) __builtin_trap();
            }
        });

    const std::span<const std::uint8_t> frames(data + 1, size - 1);
    std::size_t start = 0;
    for (std::size_t at = 0; at <= frames.size(); ++at) {
        if (at < frames.size() && frames[at] != 0xFF) continue;
        const auto frame = frames.subspan(start, at - start);
        if (frame.empty()) {
            capture.request_resync(1);
        } else {
            capture.take(1, frame, clock.wall_time());
        }
        clock.advance_by(60 * 1000);
        start = at + 1;
    }

    for (const auto& entry : fs::directory_iterator(scratch.path())) {
        if (entry.path().filename() != "station") __builtin_trap();
    }
    for (const auto& entry : fs::recursive_directory_iterator(station)) {
        const std::string name = fs::relative(entry.path(), station).string();
        if (name != "log" && name != "log/F6FBB.idx" && name != "log/F6FBB.fbb") __builtin_trap();
    }
    check_listing(scratch.read("station/log/F6FBB.fbb"), trimming, settings.high);
    return 0;
}
