/*
 * Reads korvax.ini and tnc.clr into a StationConfig, ending the program through fatal_error when a
 * setting cannot be used. Each reader opens a Section, a small view that pairs the file path with
 * one section name and turns raw key text into numbers, switches or truncated strings.
 * read_station_config first confirms the ini file can be read, then calls the readers in a fixed
 * order. That order matters: read_file_areas loops over the NumFileAreas count that read_pms
 * stored. Out-of-range values are either replaced by a default or rejected as fatal, depending on
 * the key.
 */
#include "app/config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "runtime/fatal.h"
#include "runtime/ini_keys.h"

namespace korvax::ax25 {

namespace {

constexpr std::size_t kTextBuffer = 256;  // 255 characters and the terminator

// Text of `length` characters or fewer comes back unchanged. Longer text keeps only its first
// `length` characters, so a 35-character Description is cut to 30.
std::string cut(std::string text, std::size_t length) {
    if (text.size() > length) text.resize(length);
    return text;
}

std::string upper(std::string text) {
    // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values,
    // which it does not accept.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Keys of one section of the configuration file.
class Section {
  public:
    // file_ is only a reference, so the path string must outlive the Section; every caller passes
    // the StationConfig's own ini_path.
    Section(const std::string& file, std::string name) : file_(file), name_(std::move(name)) {}

    std::string required(const char* key) const {
        return read_required_key(file_, name_, key, kTextBuffer);
    }
    std::string optional(const char* key) const {
        return read_optional_key(file_, name_, key, kTextBuffer);
    }
    // Text without leading digits, including an empty value, reads as 0.
    long required_number(const char* key) const { return leading_number(required(key)); }
    // "N" switches off, "Y" on, anything else leaves the preset.
    bool required_switch(const char* key, bool preset) const {
        return switch_value(required(key), preset);
    }
    bool optional_switch(const char* key, bool preset) const {
        return switch_value(optional(key), preset);
    }
    // A positive number, else the preset (a limit of 0 would refuse everything).
    long optional_number(const char* key, long preset) const {
        // Example: "4096" gives 4096, while "", "0", "-5" and "abc" all give the preset.
        const long value = leading_number(optional(key));
        return value > 0 ? value : preset;
    }

  private:
    static bool switch_value(const std::string& value, bool preset) {
        // Only the first character counts, in either case: "yes" and "y" give true, "No" gives
        // false, and "true" keeps the preset.
        if (value.empty()) return preset;
        const char first = static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])));
        if (first == 'N') return false;
        if (first == 'Y') return true;
        return preset;
    }

    const std::string& file_;
    std::string name_;
};

// NumFileAreas is stored here and drives the FileArea1..N loop in read_file_areas, so this reader
// must run first.
void read_pms(const std::string& ini, StationConfig& config) {
    const Section pms(ini, "PMS");
    config.sysop = pms.required("Sysop");
    config.board_name = pms.required("BoardName");
    config.secret = pms.optional("Secret");
    config.num_file_areas = static_cast<int>(pms.required_number("NumFileAreas"));
    config.normal_prompt = pms.required("NormalPrompt");
    config.expert_prompt = pms.required("ExpertPrompt");
    config.sysop_prompt = pms.required("SysopPrompt");
    config.btext = cut(pms.required("BText"), 80);
    config.third_party = pms.required_switch("3rdParty", false);
    config.fwd_text = pms.required("FwdText");
    config.pms_log = pms.required_switch("Log", true);
    // MaxSize and FileSize are written in kilobytes; MaxSize=100 becomes 102400 bytes.
    config.max_size = pms.required_number("MaxSize") * 1024;
    config.file_size = pms.required_number("FileSize") * 1024;
    config.beacon = static_cast<int>(pms.required_number("Beacon"));
    config.route = pms.optional_switch("Route", true);
    // The value is widened to 64 bits before the multiplication. The default of 2048 gives 2097152
    // bytes, the same as the field's initial value.
    config.max_message_bytes =
        static_cast<std::uint64_t>(pms.optional_number("MaxMessageSize", 2048)) * 1024;
}

void read_yapp(const std::string& ini, StationConfig& config) {
    const Section yapp(ini, "YAPP");
    config.yapp_board_name = yapp.required("BoardName");
    config.yapp_prompt = yapp.required("Prompt");
    config.yapp_log = yapp.required_switch("Log", true);
}

// Reads sections FileArea1 through FileAreaN in order. A count of 0 or below adds no areas.
void read_file_areas(const std::string& ini, StationConfig& config) {
    for (int i = 1; i <= config.num_file_areas; ++i) {
        const Section section(ini, "FileArea" + std::to_string(i));
        FileArea area;
        area.area = cut(section.required("Area"), 4);
        // The cut happens before the separator check, so a 64-character path that has no separator
        // ends up 65 characters long.
        area.path = cut(section.required("Path"), 64);
        // Paths in the configuration may be written either way; the station keeps them with
        // a separator at the end so that file names can be appended.
        if (area.path.empty() || (area.path.back() != '/' && area.path.back() != '\\'))
            area.path.push_back('/');
        // An empty Path becomes "/", and "/srv/files" becomes "/srv/files/".
        area.description = cut(section.required("Description"), 30);
        area.download = section.required_switch("Download", false);
        area.upload = section.required_switch("Upload", false);
        config.file_areas.push_back(std::move(area));
    }
}

void read_telnet(const std::string& ini, StationConfig& config) {
    const Section telnet(ini, "Telnet");
    // Blank, zero or negative values all fall back to 0, which leaves telnet off; only values
    // above 65535 reach the fatal message.
    const long port = telnet.optional_number("Port", 0);
    if (port < 0 || port > 65535) fatal_error("Set Port in section 'Telnet' between 0 and 65535");
    config.telnet_port = static_cast<int>(port);
    if (const std::string bind = telnet.optional("Bind"); !bind.empty())
        config.telnet_bind = bind;
    // Because optional_number never returns less than 1 with a preset of 10, in practice only
    // values above 100 are rejected.
    const long sessions = telnet.optional_number("MaxSessions", 10);
    if (sessions < 1 || sessions > 100)
        fatal_error("Set MaxSessions in section 'Telnet' between 1 and 100");
    config.telnet_max_sessions = static_cast<int>(sessions);
    const long login = telnet.optional_number("LoginSeconds", 60);
    // Blank or non-positive values give 60 seconds; anything above 600 is capped at 600.
    config.telnet_login_seconds = static_cast<int>(std::min(login, 600L));
    std::string service = telnet.optional("Service");
    // The value is lowercased before it is compared, so "NODE" is accepted as "node".
    for (char& c : service) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (service.empty()) service = "pms";
    if (service != "pms" && service != "node")
        fatal_error("Set Service in section 'Telnet' to pms or node, not '" + service + "'");
    config.telnet_service = service;
}

// The whole of a file the station cannot start without. A file that is not there ends the
// program with `missing`; one that is there but cannot be read, with the system's reason.
std::string read_station_file(const std::string& path, const std::string& missing) {
    std::string contents;
    if (platform::read_whole_file(path, contents)) return contents;
    // errno is captured straight after the failed read, before the fatal_error calls below can run
    // other library code that changes it.
    const int error = errno;
    // Every path after a failed read ends in fatal_error, with a message chosen by the cause.
    if (error == ENOENT) fatal_error(missing);
    if (error == EISDIR) fatal_error(path + " is a folder, not a file: remove or rename it");
    fatal_error("Cannot read " + path + ": " + std::strerror(error));
}

void read_colours(const std::string& home, StationConfig& config) {
    const std::string path = home + "tnc.clr";
    const std::string bytes = read_station_file(path, "Missing File - TNC.CLR\n" + path);
    // At most colours.size() bytes are copied. A shorter file leaves the remaining entries at zero
    // from their initialiser, and extra bytes in a longer file are ignored.
    std::copy_n(bytes.begin(), std::min(bytes.size(), config.colours.size()),
                config.colours.begin());
}

void read_tnc(const std::string& ini, StationConfig& config) {
    const Section tnc(ini, "TNC");
    // Unlike the keys below, a PACLEN outside 10..256 is fatal rather than replaced by a default.
    const long paclen = tnc.required_number("Paclen");
    if (paclen < 10 || paclen > 256) fatal_error("Set PACLEN between 10 and 256");
    config.paclen = static_cast<int>(paclen);
    config.bst = static_cast<int>(tnc.required_number("BST"));
    config.log = tnc.required_switch("Log", true);
    const long text_size = tnc.required_number("TextSize");
    // Values outside 1..1024 become 16, and values outside 1..15000 on the next setting become
    // 1000.
    config.text_size = text_size >= 1 && text_size <= 1024 ? static_cast<int>(text_size) : 16;
    const long max_lines = tnc.required_number("MaxLines");
    config.max_lines = max_lines >= 1 && max_lines <= 15000 ? static_cast<int>(max_lines) : 1000;
    const long tnc_size = tnc.required_number("TncSize");
    const long mon_size = tnc.required_number("MonSize");
    // ScreenSize must be read before the two checks that follow, because both bounds depend on it.
    config.screen_size = static_cast<int>(tnc.required_number("ScreenSize"));
    // With ScreenSize=25, TncSize is kept only within 2..20, otherwise it becomes 19; MonSize is
    // kept only within 2..15, otherwise it becomes 5.
    config.tnc_size = tnc_size >= 2 && tnc_size <= config.screen_size - 5
                          ? static_cast<int>(tnc_size)
                          : config.screen_size - 6;
    config.mon_size =
        mon_size >= 2 && mon_size <= config.screen_size - 10 ? static_cast<int>(mon_size) : 5;
    config.justify = tnc.required_switch("Justify", true);
    config.auto_resync = tnc.optional_switch("AutoResync", true);
    const std::string high = tnc.optional("High");
    // High and Low change only when their value starts with a digit. Values such as "-5" or " 12"
    // leave the 32767 defaults.
    if (!high.empty() && std::isdigit(static_cast<unsigned char>(high[0])))
        config.high = static_cast<int>(leading_number(high));
    const std::string low = tnc.optional("Low");
    if (!low.empty() && std::isdigit(static_cast<unsigned char>(low[0])))
        config.low = static_cast<int>(leading_number(low));
    config.password_table = tnc.optional("PasswordTable");
    config.sysop_password = tnc.optional("SysopPassword");
    // Sections FKEY1..FKEY10 fill function_keys[0..9]; keys that are missing leave empty texts.
    for (int i = 1; i <= 10; ++i) {
        const Section keys(ini, "FKEY" + std::to_string(i));
        FunctionKeyTexts& texts = config.function_keys[static_cast<std::size_t>(i - 1)];
        texts.shift_text = keys.optional("ShiftText");
        texts.shift_help = keys.optional("ShiftHelp");
        texts.ctrl_text = keys.optional("CtrlText");
        texts.ctrl_help = keys.optional("CtrlHelp");
    }
}

void read_calls(const std::string& ini, StationConfig& config) {
    const Section calls(ini, "Calls");
    // MyBBS is stored as text with no callsign check.
    config.my_bbs = calls.required("MyBBS");
    // An alias that does not convert leaves its field empty: that service answers to no alias.
    // The station's own calls cannot be left empty: frames would go out from nobody.
    auto callsign = [&](const char* key, CallsignField& field, bool must_convert) {
        // The field is cleared before conversion, so a failed conversion leaves it empty rather
        // than half-written.
        field = {};
        const std::string text = calls.required(key);
        // A nonzero result from text_to_field counts as a failed conversion.
        if (text_to_field(field, text) != 0 && must_convert)
            fatal_error("'" + text + "' in " + key + " in section 'Calls' in '" + ini +
                        "' is not a callsign: up to six letters and digits, optionally "
                        "followed by -SSID from 0 to 15, such as G4ABC or G4ABC-7");
    };
    callsign("MyCall", config.calls.my_call, true);
    callsign("MyAlias", config.calls.my_alias, false);
    callsign("MyPMS", config.calls.my_pms, true);
    callsign("MyPMSAlias", config.calls.my_pms_alias, false);
    callsign("MyNode", config.calls.my_node, true);
    callsign("MyNodeAlias", config.calls.my_node_alias, false);
}

void read_devices(const std::string& ini, StationConfig& config) {
    const Section ports(ini, "Ports");
    // Sections Port1..PortN are appended to devices in that order, one DeviceSection each.
    config.num_ports = static_cast<int>(ports.required_number("NumPorts"));
    for (int i = 1; i <= config.num_ports; ++i) {
        const Section section(ini, "Port" + std::to_string(i));
        DeviceSection device;
        device.com_port = static_cast<int>(section.required_number("ComPort"));
        const std::string type = section.required("Type");
        // Only the first character is kept, and later tests compare it case-sensitively, so "kiss"
        // does not match 'K'.
        device.type = type.empty() ? ' ' : type[0];
        device.number = static_cast<int>(section.required_number("Number"));
        // ComPort 1 and 2 get preset Addr and IRQ values, which the Addr= and IRQ= keys override.
        if (device.com_port == 1) {
            device.addr = 0x3F8;
            device.irq = 4;
        } else if (device.com_port == 2) {
            device.addr = 0x2F8;
            device.irq = 3;
        }
        if (const std::string addr = section.optional("Addr"); !addr.empty())
            device.addr = c_number(addr);
        if (const std::string irq = section.optional("IRQ"); !irq.empty())
            device.irq = c_number(irq);
        device.device_path = section.optional("Device");
        if (device.device_path.empty() && device.com_port >= 1)
            device.device_path = "/dev/ttyS" + std::to_string(device.com_port - 1);
        if (device.type == 'K') {
            device.init = cut(upper(section.optional("Init")), 40);
            const std::string reset = section.optional("Reset");
            device.reset =
                !reset.empty() && std::toupper(static_cast<unsigned char>(reset[0])) == 'Y';
        }
        if (device.type == 'K' || device.type == 'B')
            device.baud_rate = section.required_number("BaudRate");
        if (device.type == 'K') {
            device.word_length = static_cast<int>(section.required_number("WordLength"));
            if (device.word_length != 7 && device.word_length != 8)
                fatal_error("Unrecognised word length " + std::to_string(device.word_length));
            const std::string parity = section.required("Parity");
            const char p = parity.empty() ? ' ' : parity[0];
            // Parity letters are matched case-sensitively, so a lowercase "n" is fatal.
            if (p == 'N')
                device.parity = 0;
            else if (p == 'O')
                device.parity = 1;
            else if (p == 'E')
                device.parity = 2;
            else
                fatal_error(std::string("Unrecognised Parity ") + p);
            const long stop_bits = section.required_number("StopBits");
            if (stop_bits != 1 && stop_bits != 2)
                fatal_error("Unrecognised stop bits " + std::to_string(stop_bits));
            // Stop bits are stored in the header's encoding: 1 becomes 0 and 2 stays 2.
            device.stop_bits = stop_bits == 1 ? 0 : 2;
        }
        if (device.type == 'B') {
            device.tx_head = section.required_number("TxHead");
            device.tx_tail = section.required_number("TxTail");
            // These casts keep only the low byte, so SlotTime=300 is stored as 44.
            device.slot_time = static_cast<std::uint8_t>(section.required_number("SlotTime"));
            device.persistance = static_cast<std::uint8_t>(section.required_number("Persistance"));
            device.carrier_sense =
                static_cast<std::uint8_t>(section.required_number("CarrierSense"));
            device.dcd_threshold = section.required_number("DCDThres");
            device.walk_step_div =
                static_cast<std::uint8_t>(section.required_number("WalkStepDiv"));
        }
        if (device.type == 'T') {
            if (const std::string host = section.optional("Host"); !host.empty())
                device.host = host;
            if (const std::string port = section.optional("Port"); !port.empty())
                device.tcp_port = static_cast<int>(leading_number(port));
        }
        config.devices.push_back(std::move(device));
    }
}

void read_channel_counts(const std::string& ini, StationConfig& config) {
    const Section ports(ini, "Ports");
    config.num_tnc = static_cast<int>(ports.required_number("NumTNC"));
    config.num_pms = static_cast<int>(ports.required_number("NumPMS"));
    config.num_node = static_cast<int>(ports.required_number("NumNode"));
    // The mailbox's session table and the conference have fixed sizes; more channels than
    // they hold would be written past their ends.
    if (config.num_pms < 0 || config.num_pms > kMaxMailboxChannels)
        fatal_error("Set NumPMS between 0 and " + std::to_string(kMaxMailboxChannels));
    if (config.num_node < 0 || config.num_node > kMaxNodePairs)
        fatal_error("Set NumNode between 0 and " + std::to_string(kMaxNodePairs));
    // NumTNC has no upper limit here; only a negative value is refused.
    if (config.num_tnc < 0) fatal_error("Set NumTNC to 0 or more");
}

}  // namespace

long leading_number(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // Reading stops once the value passes 100000000, so the result stays at or below
        // 1000000009 and fits in a 32-bit long.
        if (value > 100000000L) break;  // far beyond any sensible setting
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

long c_number(std::string_view text) {
    // The copy supplies the terminating null that strtol needs, because a string_view need not
    // have one.
    const std::string copy(text);
    // Base 0 lets strtol pick the base from the prefix: "0x3F8" is read as hex, "010" as octal 8,
    // "1016" as decimal. Text with no number gives 0.
    return std::strtol(copy.c_str(), nullptr, 0);
}

StationConfig read_station_config(const std::string& home) {
    StationConfig config;
    config.ini_path = home + "korvax.ini";
    // This call only checks that the file exists and can be read; its contents are thrown away,
    // and the readers below go back to the file by path.
    read_station_file(config.ini_path, "Missing File - KORVAX.INI\nNo korvax.ini in " + home +
                                           "\n" + std::string(kStationDirectoryHint));
    const std::string& ini = config.ini_path;
    read_pms(ini, config);
    read_yapp(ini, config);
    read_file_areas(ini, config);
    // The colours come from tnc.clr in the home directory itself, not from a section of
    // korvax.ini.
    read_colours(home, config);
    read_tnc(ini, config);
    read_calls(ini, config);
    read_devices(ini, config);
    read_channel_counts(ini, config);
    const Section agw(ini, "AGW");
    if (const std::string port = agw.optional("Port"); !port.empty())
        config.agw_port = static_cast<int>(static_cast<std::uint16_t>(leading_number(port)));
    if (const std::string address = agw.optional("IPAddr"); !address.empty())
        config.agw_address = address;
    config.sounds = Section(ini, "Sounds").optional_switch("Enabled", true);
    read_telnet(ini, config);
    return config;
}

}  // namespace korvax::ax25
