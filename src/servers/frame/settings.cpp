// How a server finds its request and the station: the command line, the station directory and
// the file areas.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "platform/files.h"
#include "platform/profile.h"
#include "platform/station.h"
#include "platform/window_message.h"
#include "servers/frame/mail_server.h"

namespace korvax::servers {

namespace {

// What a key that is not there reads as; the station takes the same value as missing.
constexpr std::string_view kMissing = "Not Found";
constexpr std::size_t kValueSize = 256;
// More areas than anyone keeps: a count beyond it is a damaged configuration.
constexpr long kMostAreas = 999;

// The whole text as a decimal number; nothing for anything else or for an overflow.
std::optional<std::uint64_t> decimal(const std::string& text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::string cut(std::string text, std::size_t length) {
    if (text.size() > length) text.resize(length);
    return text;
}

// "Y..." yes, "N..." no, anything else leaves the flag off.
// Kilobytes to bytes, kept far from overflowing whatever is written.
std::int64_t kilobytes(const std::string& text) {
    constexpr long long kLimit = 1LL << 40;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<std::int64_t>(std::clamp(value, -kLimit, kLimit)) * 1024;
}

bool switch_on(const std::string& value) {
    return !value.empty() && (value[0] == 'Y' || value[0] == 'y');
}

}  // namespace

std::optional<std::uint32_t> reply_window_of(const std::vector<std::string>& fields) {
    if (fields.size() < 4) return std::nullopt;
    const std::optional<std::uint64_t> handle = decimal(fields[3]);
    if (!handle || *handle == 0 || *handle > platform::kLastPublicHandle) return std::nullopt;
    return static_cast<std::uint32_t>(*handle);
}

std::optional<CommandLine> parse_command_line(const std::vector<std::string>& fields) {
    if (fields.size() != 4) return std::nullopt;
    const std::optional<std::uint64_t> offset = decimal(fields[0]);
    const std::optional<std::uint32_t> window = reply_window_of(fields);
    if (!offset || *offset % pms::kIndexRecordSize != 0 || !window) return std::nullopt;
    if (fields[1].empty() || fields[2].empty() || fields[2].size() > 9 ||
        !acceptable_address(fields[2]) || fields[2].find_first_of(" @") != std::string::npos)
        return std::nullopt;
    return CommandLine{*offset, fields[1], fields[2], *window};
}

std::string server_station_home() {
    if (const char* env = std::getenv("KORVAX_HOME"); env != nullptr && *env != '\0')
        return platform::resolve_station_home(std::nullopt);
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return platform::resolve_station_home(std::nullopt);
    // <station>/pms/servers/<program>
    std::string home = program.parent_path().parent_path().parent_path().string();
    if (home.empty() || home.back() != '/') home.push_back('/');
    return home;
}

std::optional<AreaSettings> read_area_settings(const std::string& ini_path) {
    std::string text;
    // A missing file is read as one without keys.
    (void)platform::read_whole_file(ini_path, text, O_NONBLOCK);
    auto key = [&text](std::string_view section,
                       std::string_view name) -> std::optional<std::string> {
        std::string value =
            platform::profile_get_from_text(text, section, name, kMissing, kValueSize);
        if (value == kMissing) return std::nullopt;
        return value;
    };
    const std::optional<std::string> count_text = key("PMS", "NumFileAreas");
    if (!count_text || count_text->empty()) return std::nullopt;
    const long count = std::strtol(count_text->c_str(), nullptr, 10);
    if (count < 0 || count > kMostAreas) return std::nullopt;
    AreaSettings settings;
    for (long n = 1; n <= count; ++n) {
        const std::string section = "FileArea" + std::to_string(n);
        const auto area = key(section, "Area");
        const auto path = key(section, "Path");
        const auto description = key(section, "Description");
        const auto download = key(section, "Download");
        const auto upload = key(section, "Upload");
        if (!area || !path || !description || !download || !upload) return std::nullopt;
        pms::FileArea entry;
        entry.name = cut(*area, 4);
        entry.path = cut(*path, 64);
        if (entry.path.empty() || (entry.path.back() != '/' && entry.path.back() != '\\'))
            entry.path.push_back('/');
        entry.description = cut(*description, 30);
        entry.download = switch_on(*download);
        entry.upload = switch_on(*upload);
        settings.areas.push_back(std::move(entry));
    }
    const auto max_size = key("PMS", "MaxSize");
    const auto file_size = key("PMS", "FileSize");
    if (!max_size || !file_size) return std::nullopt;
    settings.max_size = kilobytes(*max_size);
    settings.file_size = kilobytes(*file_size);
    return settings;
}

}  // namespace korvax::servers
