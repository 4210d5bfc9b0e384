// mail.in is written by programs outside the station (and by whoever can write the folder): the
// import must take any bytes without crashing, hanging or writing outside pms/mail, and leave a
// base that opens again as it was left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvax::pms;
    if (size > 64 * 1024) return 0;
    korvax::pms::skip_syncs_for_fuzzing();
    const auto& dir = home();
    std::filesystem::remove_all(dir.path() / "pms");

    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto newline = input.find('\n');
    (void)parse_import_command(input.substr(0, newline));

    korvax::platform::ManualClock clock(0, 1796652300);
    StoreConfig config;
    config.home = dir.home();
    config.sysop = "N0CALL";
    bool fatal = false;
    StoreHooks hooks;
    hooks.fatal = [&](const std::string&) { fatal = true; };
    std::size_t imported = 0;
    std::size_t records = 0;
    {
        MessageStore store(config, clock, hooks);
        if (!store.open()) __builtin_trap();
        {
            std::ofstream out(dir.path() / "pms/mail.in", std::ios::binary);
            out.write(input.data(), static_cast<std::streamsize>(input.size()));
        }
        std::size_t yields = 0;
        imported = store.import_mail([&] { ++yields; });
        if (fatal || yields != imported || store.records().size() != imported) __builtin_trap();
        if (store.counters().active != imported) __builtin_trap();
        records = store.records().size();
    }
    // Nothing but the base's own files below the station's folder.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename() != "pms") __builtin_trap();
    }
    if (std::filesystem::exists(dir.path() / "pms/mail.in")) __builtin_trap();
    MessageStore again(config, clock, hooks);
    if (!again.open() || fatal || again.records().size() != records) __builtin_trap();
    return 0;
}
