// The base files may come back from a crash, a full disk or a careless copy in any shape: open()
// must read none of them past its end, repair them, and leave a base that keeps its promises.
// The input is cut in three: pms.sys, pms.idx and pms.usr, each led by a 16-bit length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "pms/durable_file.h"
#include "pms/message_store.h"
#include "temp_dir.h"

namespace {

// In memory where the system has such a folder: the inputs go through the file system by the
// thousand.
korvax::test_support::TempDir& home() {
    static korvax::test_support::TempDir dir = [] {
        if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
        return korvax::test_support::TempDir();
    }();
    return dir;
}

std::string_view take(std::string_view& input) {
    if (input.size() < 2) {
        std::string_view all = input;
        input = {};
        return all;
    }
    std::size_t length = static_cast<unsigned char>(input[0]) |
                         static_cast<std::size_t>(static_cast<unsigned char>(input[1])) << 8;
    input.remove_prefix(2);
    length = std::min(length, input.size());
    std::string_view part = input.substr(0, length);
    input.remove_prefix(length);
    return part;
}

void write(const std::filesystem::path& path, std::string_view contents) {
    std::ofstream out(path, std::ios::binary);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvax::pms;
    if (size > 256 * 1024) return 0;
    skip_syncs_for_fuzzing();
    const auto& dir = home();
    std::filesystem::remove_all(dir.path() / "pms");
    std::filesystem::create_directories(dir.path() / "pms/mail");

    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view sys = take(input);
    std::string_view idx = take(input);
    std::string_view usr = input;
    write(dir.path() / "pms/pms.sys", sys);
    write(dir.path() / "pms/pms.idx", idx);
    write(dir.path() / "pms/pms.usr", usr);
    // One message file, so that one record may be whole.
    write(dir.path() / "pms/mail/msg00001.txt", "Hello\r\n\x1A");

    korvax::platform::ManualClock clock(0, 1796652300);
    StoreConfig config;
    config.home = dir.home();
    config.sysop = "N0CALL";
    bool fatal = false;
    StoreHooks hooks;
    hooks.fatal = [&](const std::string&) { fatal = true; };
    MessageStore store(config, clock, hooks);
    if (!store.open() || fatal) __builtin_trap();

    std::uint32_t live = 0;
    std::uint32_t highest = 0;
    for (const IndexRecord& record : store.records()) {
        highest = std::max(highest, record.number);
        if (record.killed()) continue;
        ++live;
        if (!std::filesystem::exists(store.message_path(record.number))) __builtin_trap();
    }
    const SystemCounters& counters = store.counters();
    if (counters.active != live || counters.last_number < highest) __builtin_trap();
    if (counters.users != usr.size() / 75) __builtin_trap();
    if (std::filesystem::file_size(dir.path() / "pms/pms.idx") % 206 != 0) __builtin_trap();

    // A new message gets a number nobody has, or, once the last number has been given out, is
    // refused: numbers never wrap round to ones a partner or an archive may still hold.
    const bool numbers_left = counters.last_number != 0xFFFFFFFFu;
    NewMessage message;
    message.to = "ALL";
    auto created = store.create_message(message, {});
    if (fatal || created.has_value() != numbers_left) __builtin_trap();
    if (!created) return 0;
    for (std::size_t i = 0; i + 1 < store.records().size(); ++i) {
        if (store.records()[i].number == created->number) __builtin_trap();
    }
    return 0;
}
