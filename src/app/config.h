// The station's configuration as start-up reads it from korvax.ini: every section and key with
// its defaults and limits. A missing file, a missing required key or a value the station cannot
// run with ends the program with its message.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ax25/link.h"

namespace korvax::ax25 {

// Largest counts the mailbox session table and the conference can serve.
inline constexpr int kMaxMailboxChannels = 20;
inline constexpr int kMaxNodePairs = 10;

// What to do when the station directory is not one: told with every message that finds it so.
inline constexpr std::string_view kStationDirectoryHint =
    "Give the station directory with --home DIR (or $KORVAX_HOME), or lay down a new "
    "station with korvax --init DIR.";

struct FileArea {
    std::string area;         // first 4 characters
    std::string path;         // first 64 characters, ending with a separator
    std::string description;  // first 30 characters
    bool download = false;
    bool upload = false;
};

struct DeviceSection {
    int com_port = 0;
    char type = 0;  // 'K', 'L', 'B', 'A', 'T'
    int number = 0;
    long addr = 0;
    long irq = 0;
    std::string init;  // upper-cased, first 40 characters
    bool reset = false;
    long baud_rate = 0;
    int word_length = 8;
    int parity = 0;     // 0 none, 1 odd, 2 even
    int stop_bits = 0;  // 0 one, 2 two
    // BayCom modem
    long tx_head = 0, tx_tail = 0, dcd_threshold = 0;
    std::uint8_t slot_time = 0, persistance = 0, carrier_sense = 0, walk_step_div = 0;
    // Linux additions: a serial line by path, and KISS over TCP.
    std::string device_path;  // "/dev/ttyS<ComPort-1>" unless Device= names another
    std::string host = "127.0.0.1";
    int tcp_port = 8001;
};

struct FunctionKeyTexts {
    std::string shift_text, shift_help, ctrl_text, ctrl_help;
};

struct StationConfig {
    std::string ini_path;
    // [PMS]
    std::string sysop, board_name;
    int num_file_areas = 0;
    std::string normal_prompt, expert_prompt, sysop_prompt;
    std::string btext;   // first 80 characters
    std::string secret;  // the station secret of the sysop passwords, as written
    bool third_party = false;
    std::string fwd_text;
    bool pms_log = true;
    long max_size = 0;   // bytes
    long file_size = 0;  // bytes
    int beacon = 0;      // minutes
    bool route = true;
    std::uint64_t max_message_bytes = 2048 * 1024;  // MaxMessageSize, kilobytes in the file
    std::vector<FileArea> file_areas;
    // [YAPP]
    std::string yapp_board_name, yapp_prompt;
    bool yapp_log = true;
    // tnc.clr
    std::array<std::uint8_t, 28> colours{};
    // [TNC]
    int paclen = 256;
    int bst = 0;
    bool log = true;
    int text_size = 16;
    int max_lines = 1000;
    int tnc_size = 0;
    int mon_size = 5;
    int screen_size = 25;
    bool justify = true;
    bool auto_resync = true;
    int high = 32767;
    int low = 32767;
    std::array<FunctionKeyTexts, 10> function_keys;
    std::string password_table;  // answers to a remote sysop's password challenge
    std::string sysop_password;
    // [Calls]
    std::string my_bbs;
    StationCalls calls;
    // [Ports]
    int num_ports = 0;
    int num_tnc = 0;
    int num_pms = 0;
    int num_node = 0;
    std::vector<DeviceSection> devices;
    // [AGW]
    std::string agw_address = "127.0.0.1";
    int agw_port = 8000;
    // [Sounds]
    bool sounds = true;
    // [Telnet]: callers over TCP. Port 0 is off; only this machine is listened to unless the
    // sysop names another address.
    int telnet_port = 0;
    std::string telnet_bind = "127.0.0.1";
    int telnet_max_sessions = 10;
    int telnet_login_seconds = 60;
    std::string telnet_service = "pms";  // where a caller lands: "pms" or "node"
};

// Reads the configuration of the station in `home` (ending with "/"); ends the program with
// the configuration's fatal messages. Devices are only read here, not opened.
StationConfig read_station_config(const std::string& home);

// Decimal number from the leading digits (and sign); anything else reads as 0.
long leading_number(std::string_view text);
// Decimal, 0x hexadecimal or leading-0 octal, as C reads numbers.
long c_number(std::string_view text);

}  // namespace korvax::ax25
