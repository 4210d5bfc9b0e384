// Whatever a logged-on caller types at the prompt, the mail commands must leave a base that
// opens again exactly as the running station sees it: the same counters, the same records,
// every live message with its file, and no repair needed. The first input byte sets the scene
// (bit 0 sysop mode, bit 1 open mail, bit 2 routing lines, bit 3 alone on the mailbox so that
// "K 0" may zap); the rest is what the caller types.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "pms/channel_table.h"
#include "pms/durable_file.h"
#include "pms/mail_commands.h"
#include "pms/message_store.h"
#include "pms/pms_log.h"
#include "pms/session.h"
#include "temp_dir.h"
#include "typed_link.h"

namespace {

using namespace korvax::pms;

// In memory where the system has such a folder: the inputs go through the file system by the
// thousand.
korvax::test_support::TempDir& home() {
    static korvax::test_support::TempDir dir = [] {
        if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
        return korvax::test_support::TempDir();
    }();
    return dir;
}

using korvax::pms::fuzz::TypedLink;

void fill_base(MessageStore& store) {
    struct Preset {
        const char* to;
        const char* from;
        std::uint32_t flags;
        std::vector<std::string> body;
    };
    const Preset presets[] = {
        {"ALL @ WW", "G4XYZ", 0, {"A bulletin"}},
        {"G4ABC", "G4XYZ", kFlagPrivate, {"", "To you", "From : FAKE"}},
        {"N0CALL", "G4ABC", kFlagPrivate, {"To the sysop"}},
        {"M0OTH @ GB7XYZ.#23", "G4XYZ", kFlagPrivate, {"Not yours"}},
    };
    for (const Preset& s : presets) {
        NewMessage message;
        message.to = s.to;
        message.from = s.from;
        message.subject = "Preset";
        message.flags = s.flags;
        std::size_t next = 0;
        store.create_message(message, [&](std::string& line) {
            if (next >= s.body.size()) return BodyStatus::End;
            line = s.body[next++];
            return BodyStatus::Line;
        });
    }
    store.kill(2, "FUZZ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 4096) return 0;
    skip_syncs_for_fuzzing();
    const auto& dir = home();
    std::filesystem::remove_all(dir.path() / "pms");
    const std::uint8_t scene = data[0];
    const std::string_view typed(reinterpret_cast<const char*>(data + 1), size - 1);

    korvax::platform::ManualClock clock(0, 1796652300);
    StoreConfig config;
    config.home = dir.home();
    config.sysop = "N0CALL";
    config.route = (scene & 4) != 0;
    bool broken = false;
    StoreHooks hooks;
    hooks.fatal = [&](const std::string&) { broken = true; };
    hooks.repaired = [&](const std::string&) { broken = true; };
    MessageStore store(config, clock, hooks);
    if (!store.open()) __builtin_trap();
    fill_base(store);
    if (broken) __builtin_trap();

    set_mail_options({(scene & 2) != 0, [](std::string_view call) -> std::optional<std::string> {
                          if (call == "G4XYZ") return "GB7XYZ.#23";
                          return std::nullopt;
                      }});
    ChannelTable table;
    table.take(1, "G4ABC");
    if ((scene & 8) == 0) table.take(2, "M0OTH");
    PmsLog log({dir.home(), false, 0}, clock);
    SessionConfig session_config;
    session_config.sysop = "N0CALL";
    Mailbox mailbox{store, table, log, clock, session_config, {}};
    TypedLink link(typed);
    Session session(mailbox, link, SessionKind::Radio, 1, "G4ABC", false);
    session.set_sysop_mode((scene & 1) != 0);
    session.user().call = "G4ABC";
    session.user().name = "John";

    std::string line;
    while (session.read_line(line) == SessionIo::kLine) {
        const std::string command = command_text(line);
        if (!command.empty()) run_mail_command(session, command);
        if (session.io().gone()) break;
    }
    if (broken) __builtin_trap();
    if (table.entry(2).messages.size() > kMaxPendingChannelMessages) __builtin_trap();

    std::uint32_t live = 0;
    for (const IndexRecord& record : store.records()) {
        if (record.number > store.counters().last_number) __builtin_trap();
        if (record.killed()) continue;
        ++live;
        if (!std::filesystem::exists(store.message_path(record.number))) __builtin_trap();
    }
    if (store.counters().active != live) __builtin_trap();

    const SystemCounters counters = store.counters();
    const std::vector<IndexRecord> records = store.records();
    store.close();
    MessageStore again(config, clock, hooks);
    if (!again.open() || broken) __builtin_trap();
    if (!(again.counters() == counters) || again.records() != records) __builtin_trap();
    set_mail_options({});
    return 0;
}
