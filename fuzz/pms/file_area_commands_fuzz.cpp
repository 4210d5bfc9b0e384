// Whatever a caller (or the sysop, with "*" commands) types at the prompt, the file commands
// never touch anything outside the station directory, never leave an upload's temporary file
// behind, and never put a file into an area through a name that is not a plain one. The first
// input byte sets the scene (bit 0 sysop mode, bits 1-2 the YAPP stand-in's result); the rest is
// what the caller types.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "pms/channel_table.h"
#include "pms/durable_file.h"
#include "pms/file_areas.h"
#include "pms/message_store.h"
#include "pms/pms_log.h"
#include "pms/session.h"
#include "temp_dir.h"
#include "typed_link.h"

namespace {

using namespace korvax::pms;
namespace fs = std::filesystem;

struct Places {
    korvax::test_support::TempDir home;
    korvax::test_support::TempDir outside;
};

// In memory where the system has such a folder: the inputs go through the file system by the
// thousand.
Places& places() {
    static Places* made = [] {
        if (fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
        return new Places();
    }();
    return *made;
}

using korvax::pms::fuzz::TypedLink;

std::string listing(const fs::path& top) {
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        text += entry.path().string();
        if (entry.is_regular_file() && !entry.is_symlink())
            text += ":" + std::to_string(entry.file_size());
        text += "\n";
    }
    return text;
}

bool plain_name(const std::string& name) {
    return caller_file_name(name).value_or("") == name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 2048) return 0;
    skip_syncs_for_fuzzing();
    Places& at = places();
    const fs::path home = at.home.path();
    for (const auto& entry : fs::directory_iterator(home)) fs::remove_all(entry.path());
    for (const auto& entry : fs::directory_iterator(at.outside.path())) fs::remove_all(entry.path());
    at.outside.write("secret.txt", "outside");
    const std::string outside_before = listing(at.outside.path());

    fs::create_directories(home / "pms/files");
    fs::create_directories(home / "pms/up");
    at.home.write("pms/files/README.TXT", "line one\r\nline two\r\n");
    fs::create_symlink(at.outside.file("secret.txt"), home / "pms/files/LINK.TXT");
    fs::create_symlink(at.outside.path(), home / "escape");

    const std::uint8_t scene = data[0];
    const std::string_view typed(reinterpret_cast<const char*>(data + 1), size - 1);
    FileAreaOptions options;
    options.areas = {{"MAIN", "pms/files", "Files", true, false},
                     {"UP", "pms/up/", "Uploads", true, true}};
    options.upload_reserve = 0;
    const int result = (scene >> 1) & 3;
    options.yapp = [result](Session&, const YappJob& job) {
        if (!job.send && ::write(job.fd, "yapp", 4) != 4) return YappOutcome{0, 0};
        return YappOutcome{result > 2 ? 1 : result, 4};
    };
    set_file_area_options(options);

    korvax::platform::ManualClock clock(0, 1796652300);
    StoreConfig config;
    config.home = at.home.home();
    config.sysop = "N0CALL";
    StoreHooks hooks;
    MessageStore store(config, clock, hooks);
    if (!store.open()) __builtin_trap();
    NewMessage message;
    message.to = "ALL";
    message.from = "N0CALL";
    message.subject = "Note";
    store.create_message(message, [](std::string&) { return BodyStatus::End; });

    ChannelTable table;
    table.take(1, "G4ABC");
    PmsLog log({at.home.home(), false, 0}, clock);
    SessionConfig session_config;
    session_config.sysop = "N0CALL";
    Mailbox mailbox{store, table, log, clock, session_config, {}};
    TypedLink link(typed);
    Session session(mailbox, link, SessionKind::Radio, 1, "G4ABC", false);
    session.set_sysop_mode((scene & 1) != 0);
    session.user().call = "G4ABC";

    std::string line;
    while (session.read_line(line) == SessionIo::kLine) {
        const std::string command = command_text(line);
        if (!command.empty()) run_file_area_command(session, command);
        if (session.io().gone()) break;
    }
    store.close();

    if (listing(at.outside.path()) != outside_before) __builtin_trap();
    // Callers' uploads land under plain names only, and nothing half-written stays behind.
    // (The sysop's own commands may name anything inside the station directory.)
    for (const auto& entry : fs::directory_iterator(home / "pms/up")) {
        const std::string name = entry.path().filename().string();
        if ((scene & 1) == 0 && !plain_name(name)) __builtin_trap();
        if (name.size() > 5 && name.substr(name.size() - 5) == ".part") __builtin_trap();
    }
    set_file_area_options({});
    return 0;
}
