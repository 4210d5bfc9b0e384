// The white pages learn from senders and routing lines that come in over the air, and answer I
// commands typed by any caller. Input: the sender field, a newline, the message text, a NUL, then
// command lines separated by newlines (a line starting with '#' runs in sysop mode). Afterwards
// wp.dat must still be whole records in strict order holding only clean callsigns and addresses,
// no temporary file may be left, and wp.log may hold nothing but its own lines.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "pms/white_pages.h"
#include "temp_dir.h"

namespace pms = korvax::pms;

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

bool clean_text(std::string_view text) {
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '#' ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

void check_files(const korvax::test_support::TempDir& dir) {
    check(!dir.exists("pms/wp.tmp"));
    const std::string bytes = dir.read("pms/wp.dat");
    check(bytes.size() % pms::kWpRecordSize == 0);
    std::string previous;
    for (std::size_t at = 0; at < bytes.size(); at += pms::kWpRecordSize) {
        std::string_view raw = std::string_view(bytes).substr(at, pms::kWpRecordSize);
        check(raw[pms::kWpCallsignField - 1] == '\0' && raw.back() == '\0');
        pms::WpRecord record = pms::decode_wp_record(raw);
        check(pms::clean_wp_callsign(record.callsign) == record.callsign);
        check(record.home_bbs.empty() ||
              pms::clean_wp_home_bbs(record.home_bbs) == record.home_bbs);
        check(at == 0 || previous < record.callsign);
        previous = record.callsign;
    }
    const std::string log = dir.read("pms/wp.log");
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find("\r\n", start);
        check(end != std::string::npos);
        std::string_view line = std::string_view(log).substr(start, end - start);
        std::size_t added = line.find(" : Added ");
        check(added != std::string_view::npos);
        for (char c : line.substr(added + 9)) check(c == ' ' || c == '@' || clean_text({&c, 1}));
        start = end + 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static korvax::test_support::TempDir dir;
    static bool made = std::filesystem::create_directory(dir.path() / "pms");
    (void)made;
    dir.write("pms/wp.dat", "");
    dir.write("pms/wp.log", "");

    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t nul = input.find('\0');
    std::string_view learning = input.substr(0, nul);
    std::string_view commands = nul == std::string_view::npos ? "" : input.substr(nul + 1);

    pms::WhitePages pages(pms::WhitePagesSettings{dir.home(), nullptr, 0, {}});
    std::size_t newline = learning.find('\n');
    std::string_view sender = learning.substr(0, newline);
    std::string_view message =
        newline == std::string_view::npos ? "" : learning.substr(newline + 1);
    pages.learn_from_message(sender, message);
    pages.learn_from_logon(sender, message.substr(0, 40));
    pms::clean_wp_home_bbs(pms::routing_home_bbs(message));
    check_files(dir);

    while (!commands.empty()) {
        std::size_t end = commands.find('\n');
        std::string_view line = commands.substr(0, end);
        commands = end == std::string_view::npos ? "" : commands.substr(end + 1);
        bool sysop = !line.empty() && line.front() == '#';
        if (sysop) line.remove_prefix(1);
        std::string answer = pms::white_pages_command(pages, line, sysop);
        check(answer.starts_with("\r\r") && answer.ends_with("\r"));
        pages.lookup(line);
        pages.complete_address(line);
        check_files(dir);
    }
    return 0;
}
