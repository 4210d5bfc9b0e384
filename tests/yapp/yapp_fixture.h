// YAPP transfers on simulated time over an in-memory wire: the engine runs as one task, and
// the other end is either a second engine or a script that plays a peer byte by byte.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/activity.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "pms/session_io.h"
#include "runtime/scheduler.h"
#include "temp_dir.h"
#include "yapp/yapp.h"

namespace korvax::yapp::test {

// Both directions of a connection and whether it is still up.
struct Wire {
    std::string to_a, to_b;
    std::size_t a_read = 0, b_read = 0;
    bool up = true;
    // The engine's writes wait until the peer has taken everything before: the pace is the
    // peer's.
    bool one_at_a_time = false;
};

class WireEnd final : public Link {
  public:
    WireEnd(Wire& wire, bool a) : wire_(wire), a_(a) {}
    bool up() const override { return wire_.up; }
    int read() override {
        std::string& in = a_ ? wire_.to_a : wire_.to_b;
        std::size_t& at = a_ ? wire_.a_read : wire_.b_read;
        if (!wire_.up || at >= in.size()) return -1;
        platform::note_activity();
        return static_cast<unsigned char>(in[at++]);
    }
    bool write(std::span<const std::uint8_t> bytes, std::uint64_t) override {
        if (a_ && wire_.one_at_a_time)
            pms::SessionIo::wait_until(
                [this] { return !wire_.up || wire_.b_read == wire_.to_b.size(); }, 600'000);
        if (!wire_.up) return false;
        (a_ ? wire_.to_b : wire_.to_a)
            .append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        platform::note_activity();
        return true;
    }
    void flush() override {}
    void discard_input() override {
        (a_ ? wire_.a_read : wire_.b_read) = (a_ ? wire_.to_a : wire_.to_b).size();
    }

  private:
    Wire& wire_;
    bool a_;
};

// The status window's rows as the engine last wrote them, and every row 8 line in order.
class RecordedStatus final : public StatusSink {
  public:
    void open() override { ++opened; }
    void row(int row, std::string_view text) override {
        rows[static_cast<std::size_t>(row)] = std::string(text);
        if (row == 8 && (lines.empty() || lines.back() != text)) lines.emplace_back(text);
    }
    void close() override { ++closed; }

    std::array<std::string, 16> rows;
    std::vector<std::string> lines;
    int opened = 0, closed = 0;
};

// The packets in a byte stream, as the reader sees them.
inline std::vector<int> packet_types(std::string_view stream) {
    std::vector<int> types;
    PacketReader reader;
    for (char c : stream)
        if (reader.feed(static_cast<std::uint8_t>(c))) types.push_back(reader.type());
    return types;
}

inline std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

inline std::string hex(std::string_view text) {
    std::string out;
    char cell[4];
    for (unsigned char c : text.substr(0, 40)) {
        std::snprintf(cell, sizeof cell, "%02x ", c);
        out += cell;
    }
    return out + (text.size() > 40 ? "..." : "");
}

class YappTest : public ::testing::Test {
  protected:
    // A file of `size` bytes of every value.
    std::string make_file(const std::string& name, std::size_t size) {
        std::string contents(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            contents[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
        dir.write(name, contents);
        return contents;
    }
    int open_read(const std::string& name) { return ::open(dir.file(name).c_str(), O_RDONLY); }
    int open_write(const std::string& name) {
        return ::open(dir.file(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }

    // Runs the engine on end A of the wire with `transfer` and the script as the peer on end
    // B, both to their end.
    void run(Transfer& transfer, std::function<void()> peer, bool receive = false) {
        scheduler.createthread(
            [&, receive] {
                WireEnd end(wire, true);
                if (receive)
                    receive_file(end, transfer, controls);
                else
                    send_file(end, transfer, controls);
                engine_done = true;
                platform::note_activity();
            },
            std::make_unique<GData>(), "yapp", 6144);
        scheduler.createthread(std::move(peer), std::make_unique<GData>(), "peer", 6144);
        scheduler.run();
    }

    // As the peer: waits until the engine has sent `expected` after what was already taken
    // and takes it; false (with what came instead) when something else came or nothing within
    // the wait.
    ::testing::AssertionResult expect(std::string_view expected, std::uint64_t wait_ms = 30'000) {
        pms::SessionIo::wait_until(
            [&] { return wire.to_b.size() - wire.b_read >= expected.size() || engine_done; },
            wait_ms);
        const std::string got = wire.to_b.substr(wire.b_read, expected.size());
        if (got != expected)
            return ::testing::AssertionFailure()
                   << "expected " << hex(expected) << " got " << hex(wire.to_b.substr(wire.b_read));
        wire.b_read += expected.size();
        return ::testing::AssertionSuccess();
    }
    void say(std::string_view text) {
        wire.to_a.append(text);
        platform::note_activity();
    }
    void wait_for_engine(std::uint64_t wait_ms = 3'600'000) {
        pms::SessionIo::wait_until([&] { return engine_done; }, wait_ms);
    }
    std::uint64_t now() const { return clock.now_ms(); }
    static void pause(std::uint64_t ms) {
        pms::SessionIo::wait_until([] { return false; }, ms);
    }

    test_support::TempDir dir;
    platform::ManualClock clock{1000};
    platform::Runtime runtime{clock};
    Scheduler scheduler{runtime};
    Wire wire;
    Controls controls;
    bool engine_done = false;
};

}  // namespace korvax::yapp::test
