// The TNC command table and its handlers. Every answer goes into the receive ring of the channel
// that typed the command.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/activity.h"
#include "ports/kiss.h"
#include "tnc/command_lookup.h"
#include "tnc/connect_text.h"
#include "tnc/telnet_stream.h"
#include "tnc/tnc.h"

namespace korvax::ax25 {

namespace {

// Every handler in the table returns this, whether or not the argument was accepted; a refused
// value shows only in the answer text, such as "?range" or "?call".
constexpr int kHandled = 0;

// Answers go into the receive ring of the channel that typed the command, so each channel sees
// only its own replies; the post does not wait for room, and the activity note follows each
// answer.
void answer(TncCall& call, std::string_view text) {
    call.channel.receive_ring.post(text);
    platform::note_activity();
}

// The formatted text is cut to 511 characters by vsnprintf before it is posted, so a longer answer
// arrives truncated rather than overflowing the buffer.
[[gnu::format(printf, 2, 3)]] void answerf(TncCall& call, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    answer(call, text);
}

// A station whose only device failed to open has no port, and its channels still name port 0.
constexpr std::string_view kNoPort = "No port: no device is open\r";

// True only when the channel's port number indexes an existing port; with no ports the size is 0,
// so every number fails, port 0 included.
bool has_port(TncCall& call) {
    return call.channel.port >= 0 &&
           static_cast<std::size_t>(call.channel.port) < call.tnc.link().ports().size();
}

// Only for handlers that run behind on_port(), or after has_port().
Port& channel_port(TncCall& call) {
    // Indexes without a bounds check, so it relies on has_port having been true for this channel.
    return call.tnc.link().ports()[static_cast<std::size_t>(call.channel.port)];
}

// A command that reads or changes the channel's port answers kNoPort instead when there is none.
template <int (*Handler)(TncCall&, std::string_view)>
int on_port(TncCall& call, std::string_view argument) {
    // Checking here lets each port handler assume a valid port; the template turns each wrapped
    // handler into a plain function pointer that fits the table's handler field.
    if (!has_port(call)) {
        answer(call, kNoPort);
        return kHandled;
    }
    return Handler(call, argument);
}

// With no ports this gives -1, so every range check against it refuses any entered number.
int last_port(TncCall& call) {
    return static_cast<int>(call.tnc.link().ports().size()) - 1;
}

// Without a port nothing is sent and nothing is answered; otherwise the device that serves the
// channel's port gets the parameter together with that port.
void send_kiss_parameter(TncCall& call, int command, int value) {
    if (!has_port(call)) return;
    Port& port = channel_port(call);
    call.tnc.drivers().device_of(call.channel.port).send_kiss_parameter(port, command, value);
}

// Number at the start of the text as C's atoi reads it: sign, digits, anything else 0.
long read_decimal(std::string_view text) {
    // Copied into a std::string because strtol needs a terminating zero that a string_view does
    // not promise; "12ab" reads 12, "-3" reads -3 and "abc" reads 0.
    return std::strtol(std::string(text).c_str(), nullptr, 10);
}

// --- answer formats -----------------------------------------------------------------------

int on_off(TncCall& call, std::string_view argument, const char* shown_as, bool& value) {
    // Only the first two letters count, case folded: "ON", "on" and "Onward" switch on, while
    // "OFF" and "of" switch off; anything else, empty included, just shows the setting. The old
    // value is answered before it is overwritten.
    std::string word;
    for (std::size_t i = 0; i < argument.size() && i < 2; ++i)
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(argument[i])));
    if (word == "on" || word == "of") {
        answerf(call, "%-8s was %s\r", shown_as, value ? "ON" : "OFF");
        value = word == "on";
    } else {
        answerf(call, "%-8s %s\r", shown_as, value ? "ON" : "OFF");
    }
    return kHandled;
}

// Returns true when a new value was stored.
bool number_in_range(TncCall& call, std::string_view argument, const char* shown_as, int& value,
                     int low, int high) {
    // An empty argument only shows the value. The range is checked on the long before narrowing to
    // int; FRACK 300 answers "?range" and keeps the old value, and a non-number reads as 0, so
    // RETRY abc stores 0 while FRACK abc is refused.
    if (argument.empty()) {
        answerf(call, "%-8s %d\r", shown_as, value);
        return false;
    }
    const long entered = read_decimal(argument);
    if (entered < low || entered > high) {
        answer(call, "?range\r");
        return false;
    }
    answerf(call, "%-8s was %d\r", shown_as, value);
    value = static_cast<int>(entered);
    return true;
}

// No range check is made: the long is narrowed to its low eight bits, so 300 becomes 44 and a
// non-number becomes 0.
void eight_bit_number(TncCall& call, std::string_view argument, const char* shown_as,
                      std::uint8_t& value) {
    if (argument.empty()) {
        answerf(call, "%-8s %d\r", shown_as, value);
        return;
    }
    answerf(call, "%-8s was %d\r", shown_as, value);
    value = static_cast<std::uint8_t>(read_decimal(argument));
}

// A leading '$' reads the rest as hex and anything else as decimal, so "$16" and "22" both store
// 22; the value is always shown back in hex, and numbers above 255 keep only their low eight bits.
int character(TncCall& call, std::string_view argument, const char* shown_as, std::uint8_t& value) {
    if (argument.empty()) {
        answerf(call, "%-8s $%02X\r", shown_as, value);
        return kHandled;
    }
    answerf(call, "%-8s was $%02X\r", shown_as, value);
    const std::string text(argument);
    value = static_cast<std::uint8_t>(text[0] == '$' ? std::strtol(text.c_str() + 1, nullptr, 16)
                                                     : std::strtol(text.c_str(), nullptr, 10));
    return kHandled;
}

// The whole rest of the line is stored as given; an argument starting with '%' clears the text
// instead.
int text_setting(TncCall& call, std::string_view argument, const char* shown_as,
                 std::string& value) {
    if (argument.empty()) {
        answerf(call, "%-8s %s\r", shown_as, value.c_str());
        return kHandled;
    }
    answerf(call, "%-8s was %s\r", shown_as, value.c_str());
    value = argument.front() == '%' ? std::string() : std::string(argument);
    return kHandled;
}

// The old text is captured first so both the display and the "was" answer show it; the new call is
// parsed into a temporary, so a bad call answers "?call" and leaves the setting as it was.
int callsign_setting(TncCall& call, std::string_view argument, const char* shown_as,
                     CallsignField& value) {
    const std::string old_text = field_to_text(value);
    if (argument.empty()) {
        answerf(call, "%-8s %s\r", shown_as, old_text.c_str());
        return kHandled;
    }
    CallsignField entered;
    if (text_to_field(entered, argument) != 0) {
        answer(call, "?call\r");
        return kHandled;
    }
    answerf(call, "%-8s was %s\r", shown_as, old_text.c_str());
    value = entered;
    return kHandled;
}

// --- the handlers -------------------------------------------------------------------------

ChannelParameters& params(TncCall& call) {
    // Per-channel parameters, so these commands change only the channel that typed them.
    return call.channel.params;
}
// Monitor settings are kept on channel 0's parameters, so every channel that types MONBIN, MONCOMP
// or MSTAMP reads and changes the same values.
ChannelParameters& monitor_params(TncCall& call) {
    return call.tnc.link().channel(0).params;
}

// Runs behind on_port, so the port exists. A change needs a leading A or E and, after the first
// space, text starting with a digit: "EVERY 10" or "a 5" are taken, while "E" or "EVERY x" return
// with no answer and no timer restart.
int beacon(TncCall& call, std::string_view argument) {
    Port& port = channel_port(call);
    auto mode_name = [](BeaconMode mode) { return mode == BeaconMode::kAfter ? "AFTER" : "EVERY"; };
    if (argument.empty()) {
        answerf(call, "BEACON   %s %d\r", mode_name(port.beacon_mode), port.beacon_interval);
    } else {
        const char letter =
            static_cast<char>(std::toupper(static_cast<unsigned char>(argument[0])));
        const std::size_t space = argument.find(' ');
        if ((letter != 'A' && letter != 'E') || space == std::string_view::npos) return kHandled;
        const std::string_view number = argument.substr(space + 1);
        if (number.empty() || !std::isdigit(static_cast<unsigned char>(number[0]))) return kHandled;
        answerf(call, "BEACON   was %s %d\r", mode_name(port.beacon_mode), port.beacon_interval);
        port.beacon_mode = letter == 'A' ? BeaconMode::kAfter : BeaconMode::kEvery;
        port.beacon_interval = static_cast<int>(read_decimal(number));
    }
    // Reached after both a display and a change, so even showing the setting restarts the beacon
    // timer from the current tick.
    restart_beacon_timer(port, call.tnc.link().now_tick());
    return kHandled;
}

int btext(TncCall& call, std::string_view argument) {
    return text_setting(call, argument, "BTEXT", channel_port(call).btext);
}

int check(TncCall& call, std::string_view argument) {
    // Entered and shown in tens of the stored value: CHECK 30 stores 300, and a stored 305 shows
    // as 30. The 0 to 250 range therefore allows stored values up to 2500.
    int tens = params(call).check / 10;
    if (number_in_range(call, argument, "CHECK", tens, 0, 250)) params(call).check = tens * 10;
    return kHandled;
}

int cmsg(TncCall& call, std::string_view argument) {
    return on_off(call, argument, "CMSG", params(call).cmsg);
}

int command(TncCall& call, std::string_view argument) {
    return character(call, argument, "COMMAND", call.tnc.settings().command_char);
}

int compress(TncCall& call, std::string_view argument) {
    return on_off(call, argument, "COMPRESS", params(call).compress);
}

int conmode(TncCall& call, std::string_view argument) {
    std::uint8_t& mode = params(call).conmode;
    // Taken before any change so that the "was" answer names the old mode.
    const char* shown = mode == kConmodeTransparent ? "TRANS" : "CONV";
    // Only the first letter decides: any word starting with 't' selects transparent and with 'c'
    // converse; anything else, empty included, just shows the mode.
    const char first =
        argument.empty() ? 0
                         : static_cast<char>(std::tolower(static_cast<unsigned char>(argument[0])));
    if (first == 'c' || first == 't') {
        answerf(call, "CONMODE  was %s\r", shown);
        mode = first == 't' ? kConmodeTransparent : kConmodeConverse;
    } else {
        answerf(call, "CONMODE  %s\r", shown);
    }
    return kHandled;
}

// With no argument the link state is shown; every state other than the three named ones counts as
// connected and shows the path of the link template.
int connect(TncCall& call, std::string_view argument) {
    Channel& channel = call.channel;
    if (argument.empty()) {
        switch (channel.state) {
            case kDisconnected:
                answer(call, "Link state is: DISCONNECTED\r");
                break;
            case kConnecting:
                answer(call, "Link state is: CONNECT in progress\r");
                break;
            case kDisconnecting:
                answer(call, "Link state is: DISCONNECT in progress\r");
                break;
            default:
                answerf(call, "Link state is: CONNECTED to %s\r",
                        path_text(channel.link_template).c_str());
                break;
        }
        return kHandled;
    }
    // A connect typed while the channel is connecting, connected or disconnecting is dropped
    // without an answer.
    if (channel.state != kDisconnected) return kHandled;
    if (!has_port(call)) {
        answer(call, kNoPort);
        return kHandled;
    }
    // An optional one-digit port prefix, as in "1 CALL", overrides the channel's port; only one
    // digit is read, so the prefix names ports 0 to 9, and only the upper bound needs checking.
    int port = channel.port;
    if (argument.size() >= 2 && std::isdigit(static_cast<unsigned char>(argument[0])) &&
        argument[1] == ' ') {
        port = argument[0] - '0';
        if (port > last_port(call)) {
            answer(call, "?range\r");
            return kHandled;
        }
        argument.remove_prefix(2);
    }
    // The path is parsed into a copy, so a bad path leaves the channel's template untouched and
    // gives no answer.
    FrameHeader header = channel.link_template;
    if (parse_path(argument, header) != 0) return kHandled;
    // Port and template are saved so that a failed choice of source call can put both back as they
    // were.
    const int previous_port = channel.port;
    const FrameHeader previous_header = channel.link_template;
    channel.port = port;
    channel.link_template = header;
    // Connected-mode data is marked as carrying no layer-3 protocol, whatever PID the template
    // held before.
    channel.link_template.pid = kPidNoLayer3;
    if (call.tnc.link().choose_source(channel) != 0) {
        // Every SSID of our call already talks to that station on this port.
        channel.port = previous_port;
        channel.link_template = previous_header;
        return kHandled;
    }
    // Only reached with the channel's port and template already switched to the new destination.
    call.tnc.link().connect_request(channel);
    return kHandled;
}

int conok(TncCall& call, std::string_view argument) {
    return on_off(call, argument, "CONOK", params(call).conok);
}

// The mode change goes through set_mode, which leaves a service channel in service mode.
int convers(TncCall& call, std::string_view) {
    call.tnc.set_mode(call.channel, ChannelMode::kConverse);
    return kHandled;
}

int cpactime(TncCall& call, std::string_view argument) {
    return on_off(call, argument, "CPACTIME", params(call).cpactime);
}

int cstamp(TncCall& call, std::string_view argument) {
    return on_off(call, argument, "CONSTAMP", params(call).cstamp);
}

int ctext(TncCall& call, std::string_view argument) {
    return text_setting(call, argument, "CTEXT", params(call).ctext);
}

// The answer carries a line end so it shows as its own line like every other answer.
int daytime(TncCall& call, std::string_view argument) {
    // Setting the date belongs to the operating system; an argument is accepted and ignored.
    if (argument.empty()) answer(call, call.tnc.date_time() + "\r");
    return kHandled;
}

int dayusa(TncCall& call, std::string_view argument) {
    return on_off(call, argument, "DAYUSA", call.tnc.settings().dayusa);
}

int digipeat(TncCall& call, std::string_view argument) {
    return on_off(call, argument, "DIGIPEAT", channel_port(call).digipeat);
}

int disconnect(TncCall& call, std::string_view) {
    // A disconnect on an idle channel only reports the state; any other state hands the channel to
    // the link layer.
    if (call.channel.state == kDisconnected) {
        answer(call, "Link state is: DISCONNECTED\r");
    } else {
        call.tnc.link().disconnect_request(call.channel);
    }
    return kHandled;
}

void link_line(TncCall& call, int index, const Channel& channel) {
    // Eight blanks and a terminating zero; the window marks replace them only in the connected and
    // timer-recovery states, so with slots 0 and 1 outstanding the column shows "[**------]".
    char slots[9] = "        ";
    if (channel.state == kConnected || channel.state == kTimerRecovery)
        for (std::size_t i = 0; i < 8; ++i) slots[i] = channel.window[i] ? '*' : '-';
    answerf(call, "%d vs:%d vr:%d tqs:%d tx:%d ack:%d ret:%d [%s]\r", index, channel.vs, channel.vr,
            channel.next_sequence, channel.held, channel.outstanding, channel.retry_count, slots);
}

// Terminal and service channels are listed by their index, then after a blank line each node pair
// shows two lines, uplink and then downlink, both numbered with the pair's index.
void link_list(TncCall& call) {
    LinkLayer& link = call.tnc.link();
    for (std::size_t i = 0; i < link.channels().size(); ++i)
        link_line(call, static_cast<int>(i), *link.channels()[i]);
    answer(call, "\r");
    for (std::size_t i = 0; i < link.node_pairs().size(); ++i) {
        link_line(call, static_cast<int>(i), link.node_pairs()[i]->uplink);
        link_line(call, static_cast<int>(i), link.node_pairs()[i]->downlink);
    }
}

void port_display(TncCall& call) {
    answer(call, port_display_text(call.tnc.link(), call.tnc.drivers(), call.channel.port));
}

// Only the first letter of the argument counts; an empty or unknown argument answers nothing. The
// X case checks the port itself because DISPLAY is not behind on_port.
int display(TncCall& call, std::string_view argument) {
    if (argument.empty()) return kHandled;
    switch (argument[0]) {
        case 'P':
        case 'p':
            port_display(call);
            break;
        case 'S':
        case 's':
            link_list(call);
            break;
        case 'X':
        case 'x':
            if (!has_port(call)) {
                answer(call, kNoPort);
                break;
            }
            answerf(call, "BEACONEND %lu\r",
                    static_cast<unsigned long>(channel_port(call).beacon_due));
            break;
        default:
            break;
    }
    return kHandled;
}

int echo(TncCall& call, std::string_view argument) {
    return on_off(call, argument, "ECHO", params(call).echo);
}

int frack(TncCall& call, std::string_view argument) {
    number_in_range(call, argument, "FRACK", params(call).frack, 1, 250);
    return kHandled;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Names are stored in lower case, so they are raised to capitals for the help text.
void help_line(TncCall& call, const TncCommand& entry) {
    answerf(call, "%-8s %s\r", upper(entry.name).c_str(), entry.help);
}

// Without an argument, each name gets its first min_length letters in capitals, such as "Disconne"
// or "MYNODEAl", in 16-column cells four to a line; the 57 names fill 14 lines and leave one name
// for a last line.
int help(TncCall& call, std::string_view argument) {
    const std::span<const TncCommand> table = tnc_commands();
    if (argument.empty()) {
        std::string line;
        int in_line = 0;
        for (const TncCommand& entry : table) {
            std::string name = entry.name;
            for (int i = 0; i < entry.min_length && i < static_cast<int>(name.size()); ++i)
                name[static_cast<std::size_t>(i)] = static_cast<char>(
                    std::toupper(static_cast<unsigned char>(name[static_cast<std::size_t>(i)])));
            char cell[32];
            std::snprintf(cell, sizeof cell, "%-16s", name.c_str());
            line += cell;
            if (++in_line == 4) {
                answer(call, line + "\r");
                line.clear();
                in_line = 0;
            }
        }
        // Sends the last line when the name count is not a multiple of four.
        if (in_line != 0) answer(call, line + "\r");
        return kHandled;
    }
    // Only the first word of the argument is looked up, and "HELP HELP" lists every command with
    // its help text.
    const CommandLine split = split_command_line(argument);
    const TncCommand* entry = find_command(table, split.word);
    if (entry == nullptr) {
        answer(call, "Unknown command\r");
    } else if (std::string_view(entry->name) == "help") {
        for (const TncCommand& each : table) help_line(call, each);
    } else {
        help_line(call, *entry);
    }
    return kHandled;
}

int hid(TncCall& call, std::string_view argument) {
    return on_off(call, argument, "HID", channel_port(call).node_id_on);
}

// The node identification is sent only when the hook is set, but the node-id timer is restarted
// either way.
int identify(TncCall& call, std::string_view) {
    if (call.tnc.hooks().send_node_id) call.tnc.hooks().send_node_id(call.channel.port);
    restart_node_id_timer(channel_port(call), call.tnc.link().now_tick());
    return kHandled;
}

int maxframe(TncCall& call, std::string_view argument) {
    number_in_range(call, argument, "MAXFRME", params(call).maxframe, 1, 7);
    return kHandled;
}

// Gives -1, meaning all ports, for an empty argument or one outside lowest to the last port.
// MHEARD passes 0 and NDHEARD passes 1, so "abc", which reads 0, selects port 0 for MHEARD but all
// ports for NDHEARD.
int heard_port(TncCall& call, std::string_view argument, int lowest) {
    if (argument.empty()) return -1;
    const long port = read_decimal(argument);
    return port >= lowest && port <= last_port(call) ? static_cast<int>(port) : -1;
}

int mheard(TncCall& call, std::string_view argument) {
    if (call.tnc.hooks().station_heard)
        answer(call, call.tnc.hooks().station_heard(heard_port(call, argument, 0)));
    return kHandled;
}

// The position of a name is the value sent as the KISS set-hardware parameter when that mode is
// chosen.
constexpr const char* kModulations[] = {"FSK", "HF", "JAS", "PSK", "HM", "TMB"};

// Runs behind on_port. Only the first three letters are upper-cased and compared, so "psk31"
// selects "PSK" at index 3 and sends 3; a name matching no entry changes nothing and answers
// nothing.
int mode(TncCall& call, std::string_view argument) {
    int& index = call.tnc.settings().modulation;
    if (argument.empty()) {
        answerf(call, "MODE     %s\r", kModulations[index]);
        return kHandled;
    }
    const std::string name = upper(argument.substr(0, 3));
    for (int i = 0; i < static_cast<int>(std::size(kModulations)); ++i) {
        if (name == kModulations[i]) {
            answerf(call, "MODE     was %s\r", kModulations[index]);
            index = i;
            send_kiss_parameter(call, kKissSetHardware, i);
            break;
        }
    }
    return kHandled;
}

int monbin(TncCall& call, std::string_view argument) {
    return on_off(call, argument, "MONBIN", monitor_params(call).monbin);
}

int moncomp(TncCall& call, std::string_view argument) {
    return on_off(call, argument, "MONCOMP", monitor_params(call).moncomp);
}

int mstamp(TncCall& call, std::string_view argument) {
    return on_off(call, argument, "MSTAMP", monitor_params(call).mstamp);
}

// Station-wide calls held by the link layer, so a change here is seen by every channel.
StationCalls& calls(TncCall& call) {
    return call.tnc.link().station_calls();
}

int mycall(TncCall& call, std::string_view argument) {
    return callsign_setting(call, argument, "MYCALL", calls(call).my_call);
}

int mydigi(TncCall& call, std::string_view argument) {
    return callsign_setting(call, argument, "MYDIGI", channel_port(call).mydigi);
}

int mynode(TncCall& call, std::string_view argument) {
    return callsign_setting(call, argument, "MYNODE", calls(call).my_node);
}

int mynodeal(TncCall& call, std::string_view argument) {
    return callsign_setting(call, argument, "MYNODEAL", calls(call).my_node_alias);
}

int mypms(TncCall& call, std::string_view argument) {
    return callsign_setting(call, argument, "MYPMS", calls(call).my_pms);
}

int mypmsals(TncCall& call, std::string_view argument) {
    return callsign_setting(call, argument, "MYPMSALS", calls(call).my_pms_alias);
}

int ndheard(TncCall& call, std::string_view argument) {
    if (call.tnc.hooks().nodes_heard)
        answer(call, call.tnc.hooks().nodes_heard(heard_port(call, argument, 1)));
    return kHandled;
}

int newmode(TncCall& call, std::string_view argument) {
    return on_off(call, argument, "NEWMODE", params(call).newmode);
}

int nomode(TncCall& call, std::string_view argument) {
    return on_off(call, argument, "NOMODE", params(call).nomode);
}

int paclen(TncCall& call, std::string_view argument) {
    number_in_range(call, argument, "PACLEN", params(call).paclen, 1, 256);
    return kHandled;
}

int pass(TncCall& call, std::string_view argument) {
    return character(call, argument, "PASS", call.tnc.settings().pass_char);
}

// The parameter goes to the device after every use, so even a bare display resends the current
// value.
int kiss_number(TncCall& call, std::string_view argument, const char* shown_as, int command,
                std::uint8_t& value) {
    eight_bit_number(call, argument, shown_as, value);
    send_kiss_parameter(call, command, value);
    return kHandled;
}

int persist(TncCall& call, std::string_view argument) {
    return kiss_number(call, argument, "PERSIST", kKissPersist, channel_port(call).persist);
}

// Not behind on_port, because it is how a channel gets a valid port; the "was" answer is posted
// before the range check, and an out-of-range number answers "?range" and keeps the old port.
int port(TncCall& call, std::string_view argument) {
    if (argument.empty()) {
        answerf(call, "PORT     %d\r", call.channel.port);
        return kHandled;
    }
    answerf(call, "PORT     was %d\r", call.channel.port);
    const long entered = read_decimal(argument);
    if (entered < 0 || entered > last_port(call)) {
        answer(call, "?range\r");
    } else {
        call.channel.port = static_cast<int>(entered);
    }
    return kHandled;
}

// Any byte is stored, but only 1 and 2 are sent to the device, as 62 and 63, and they are resent
// on a bare display as well.
int radio(TncCall& call, std::string_view argument) {
    std::uint8_t& value = call.tnc.settings().radio;
    eight_bit_number(call, argument, "RADIO", value);
    if (value == 1 || value == 2) send_kiss_parameter(call, kKissSetHardware, 61 + value);
    return kHandled;
}

int resptime(TncCall& call, std::string_view argument) {
    number_in_range(call, argument, "RESPTIME", params(call).resptime, 0, 250);
    return kHandled;
}

int retry(TncCall& call, std::string_view argument) {
    number_in_range(call, argument, "RETRY", params(call).retry, 0, 15);
    return kHandled;
}

int sendpac(TncCall& call, std::string_view argument) {
    return character(call, argument, "SENDPAC", params(call).sendpac);
}

// The value is only sent, never stored, and an empty argument sends nothing; it is narrowed to
// eight bits first, so 300 sends 44.
int sethware(TncCall& call, std::string_view argument) {
    if (!argument.empty())
        send_kiss_parameter(call, kKissSetHardware,
                            static_cast<std::uint8_t>(read_decimal(argument)));
    return kHandled;
}

int slottime(TncCall& call, std::string_view argument) {
    return kiss_number(call, argument, "SLOTTIME", kKissSlotTime, channel_port(call).slottime);
}

// The current state is sent after the answer, so a bare display also sends it.
int softdcd(TncCall& call, std::string_view argument) {
    bool& value = channel_port(call).softdcd;
    on_off(call, argument, "SOFTDCD", value);
    send_kiss_parameter(call, kKissSoftDcd, value ? 1 : 0);
    return kHandled;
}

// TELNET host port [callsign] [RAW]: the channel connects over TCP instead of the air. The
// callsign names the station at the far end, as a connect's does, for the scripts' forwarding;
// RAW leaves the telnet byte rules out, for a peer that takes the bytes as they are.
int telnet(TncCall& call, std::string_view argument) {
    // Refused on mailbox, node and YAPP channels and while the channel's link is active, each with
    // its own answer.
    Channel& channel = call.channel;
    if (channel.kind != ChannelKind::kTerminal) {
        answer(call, "?TELNET only on a terminal channel\r");
        return kHandled;
    }
    if (channel.active()) {
        answer(call, "?link busy\r");
        return kHandled;
    }
    std::vector<std::string> words;
    std::string word;
    // Words split on spaces, tabs and commas, and runs of them count as one separator, so "bbs,
    // 6300 raw" gives three words.
    for (const char c : argument) {
        if (c == ' ' || c == '\t' || c == ',') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    const auto usage = [&call] {
        answer(call, "?usage: TELNET host port [callsign] [RAW]\r");
        return kHandled;
    };
    if (words.size() < 2 || words.size() > 4) return usage();
    char* end = nullptr;
    const long port = std::strtol(words[1].c_str(), &end, 10);
    // The port word must be wholly digits and within 1 to 65535; "23x" leaves end on the 'x' and
    // gets the usage answer.
    if (end == words[1].c_str() || *end != 0 || port < 1 || port > 65535) return usage();
    bool raw = false;
    FrameHeader header = channel.link_template;
    // The destination is cleared so that a nonzero first byte later shows a callsign has already
    // been given.
    header.destination = {};
    for (std::size_t i = 2; i < words.size(); ++i) {
        std::string upper = words[i];
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // RAW is matched in any case and only once; a second RAW is treated as a callsign and,
        // since a callsign then exists or RAW is not taken as one, ends in the usage answer.
        if (upper == "RAW" && !raw) {
            raw = true;
            continue;
        }
        // A second callsign, one that plausible_callsign refuses, or one that text_to_field cannot
        // convert gives the usage answer.
        const bool named = header.destination[0] != 0;
        if (named || !plausible_callsign(upper) || text_to_field(header.destination, upper) != 0)
            return usage();
    }
    // A TCP connection has no digipeaters, so the count is cleared before the template is stored
    // on the channel.
    header.digipeater_count = 0;
    channel.link_template = header;
    // The stream is handed over as a unique_ptr, so the link layer owns it from here; it gets the
    // host, the port, the RAW choice and a pointer to the TNC's clock.
    call.tnc.link().connect_stream(
        channel, std::make_unique<TelnetStream>(words[0], static_cast<std::uint16_t>(port), raw,
                                                &call.tnc.clock()));
    return kHandled;
}

int trans(TncCall& call, std::string_view) {
    call.tnc.set_mode(call.channel, ChannelMode::kTransparent);
    return kHandled;
}

int txdelay(TncCall& call, std::string_view argument) {
    return kiss_number(call, argument, "TXDELAY", kKissTxDelay, channel_port(call).txdelay);
}

int txtail(TncCall& call, std::string_view argument) {
    return kiss_number(call, argument, "TXTAIL", kKissTxTail, channel_port(call).txtail);
}

int txuifram(TncCall& call, std::string_view argument) {
    return on_off(call, argument, "TXUIFRAM", channel_port(call).txuiframe);
}

int unproto(TncCall& call, std::string_view argument) {
    return text_setting(call, argument, "UNPROTO", channel_port(call).unproto_path);
}

int version(TncCall& call, std::string_view) {
    answerf(call, "Q1QQQ Multiport AX25/Node Ver %s %s\r", kVersionText, kVersionDate);
    return kHandled;
}

// Entries that read or change the channel's port are wrapped in on_port; connect and display check
// for themselves, PORT needs no port and TELNET does not use one. The "k" entry runs the same
// handler as CONVERS, and min_length is the count of leading letters HELP shows in capitals.
constexpr TncCommand kCommands[] = {
    {"beacon", 1, on_port<beacon>, "[(EVERY) | (AFTER)] time     (1 min)"},
    {"btext", 2, on_port<btext>, "Text sent to BEACON in UI packet"},
    {"check", 2, check, "No activity time before protocol checks on link (10 sec)"},
    {"cmsg", 3, cmsg, "If on, send CTEXT upon incoming connection"},
    {"command", 3, command, "Char used to return to command mode"},
    {"compress", 8, compress, "If on, try and compress I frames"},
    {"conmode", 4, conmode, "(CONVERS | TRANS)"},
    {"connect", 1, connect, "(port) callsign [v <call1> (, <call2> ...) ]"},
    {"conok", 4, conok, "Enables incoming connections"},
    {"convers", 4, convers, "Enter conversational mode"},
    {"cpactime", 2, cpactime, "Enable PACTIME use in conversational mode"},
    {"cstamp", 2, cstamp, "Time stamp connects and disconnects"},
    {"ctext", 2, ctext, "Text sent upon incoming connect"},
    {"daytime", 2, daytime, "yymmddhhmm[ss]"},
    {"dayusa", 3, dayusa, "If on, show dates in USA format"},
    {"digipeat", 3, on_port<digipeat>, "Allows digipeating through station"},
    {"disconne", 1, disconnect, "Disconnect current channel"},
    {"display", 4, display, "[P] - Show port stats"},
    {"echo", 1, echo, "Characters from keyboard are echoed back"},
    {"frack", 2, frack, "Time to wait for ack to packets (FRACK*(2*d+1) sec)"},
    {"help", 1, help, "Shows help"},
    {"hid", 2, on_port<hid>, "Auto ID every 10 mins"},
    {"id", 2, on_port<identify>, "Forces an ID packet"},
    {"k", 1, convers, "Same as CONVERS"},
    {"maxfrme", 3, maxframe, "Maximum number of unacknowledged I frames outstanding"},
    {"mheard", 2, mheard, "Display list of stations heard"},
    {"mode", 4, on_port<mode>, "Set mode of modulation if supported by TNC"},
    {"monbin", 4, monbin, "If on, monitors binary I frames"},
    {"moncomp", 8, moncomp, "If on, monitors compressed I frames"},
    {"mstamp", 2, mstamp, "If on, monitored packets are time stamped"},
    {"mycall", 2, mycall, "This station's callsign"},
    {"mydigi", 3, on_port<mydigi>, "Callsign of stations digipeater"},
    {"mynode", 3, mynode, "Callsign used for Node"},
    {"mynodeal", 7, mynodeal, "Alias callsign for Node"},
    {"mypms", 3, mypms, "Callsign used for access to PMS"},
    {"mypmsals", 6, mypmsals, "Alias callsign for PMS"},
    {"ndheard", 3, ndheard, "Display list of Nodes heard"},
    {"newmode", 2, newmode, "If on, returns to command mode when DISC received on current channel"},
    {"nomode", 2, nomode, "If on, does not automatically change modes between CONV, TRANS or CMD"},
    {"paclen", 1, paclen, "Maximum size of data in I frame"},
    {"pass", 3, pass, "Char used to pass special characters as data"},
    {"persist", 2, on_port<persist>, "Probability of transmitting during slot time (0-255)"},
    {"port", 4, port, "Change to different port"},
    {"radio", 3, radio, "Set radio port if supported by TNC"},
    {"resptime", 3, resptime, "Time to wait before acking data packets"},
    {"retry", 2, retry, "Number of retries before aborting"},
    {"sendpac", 2, sendpac, "Char used to form packets in convers mode"},
    {"sethware", 4, on_port<sethware>, "Set miscellaneous function if supported by TNC"},
    {"slottime", 2, on_port<slottime>,
     "Time between successive tries of persistance algorithm (10 msec)"},
    {"softdcd", 7, on_port<softdcd>, "Set SOFTDCD if supported by TNC"},
    {"telnet", 3, telnet, "host port [callsign] [RAW] - connect over TCP"},
    {"trans", 1, trans, "Enter transparent mode"},
    {"txdelay", 2, on_port<txdelay>, "Time delay between PTT and radio data out (10 msec)"},
    {"txtail", 6, on_port<txtail>, "Time delay after sending data before releasing PTT"},
    {"txuifram", 3, on_port<txuifram>, "If on, allows transmission of UI frames"},
    {"unproto", 1, on_port<unproto>, "Path for UI data frames"},
    {"version", 3, version, "Displays the version number of the software"},
};

// Keeps the table in step with the count of 57 that the header gives for tnc_commands.
static_assert(std::size(kCommands) == 57);

}  // namespace

// The span views the static table, so it stays valid for the whole run.
std::span<const TncCommand> tnc_commands() {
    return kCommands;
}

// Builds one text for DISPLAY P: a line per open device, a blank line, a header row of port
// numbers, then one labelled row per setting or counter with a cell per port.
std::string port_display_text(LinkLayer& link, PortDrivers& drivers, int marked_port) {
    std::string text;
    auto put = [&text](std::string_view piece) { text.append(piece); };
    // Each formatted piece is cut to 159 characters by snprintf before being appended.
    auto linef = [&text](const char* format, auto... values) {
        char buffer[160];
        std::snprintf(buffer, sizeof buffer, format, values...);
        text.append(buffer);
    };
    std::vector<Port>& ports = link.ports();
    for (auto& device : drivers.devices()) {
        const DeviceCounters& counters = device->counters();
        // S shows the chunks waiting in the device's transmit queue; the counters are widened to
        // long to match the %ld formats.
        linef("%d   %-8s %-8s S:%2d TX:%8ld RX:%8ld MAX:%4d\r", device->index(),
              device->name().c_str(), device_type_name(device->type()),
              static_cast<int>(device->transmit_queue().chunk_count()),
              static_cast<long>(counters.tx_bytes), static_cast<long>(counters.rx_bytes),
              static_cast<int>(counters.max_frame));
    }
    put("\r");

    // Nine blanks match the nine-character row labels, so each "  Port N  " cell sits above that
    // port's ten-character cells, and the marked port gets "*" after its number.
    std::string row = "         ";
    for (std::size_t p = 0; p < ports.size(); ++p) {
        char cell[32];
        std::snprintf(cell, sizeof cell, "  Port %d%c ", static_cast<int>(p),
                      static_cast<int>(p) == marked_port ? '*' : ' ');
        row += cell;
    }
    put(row + "\r");

    // Every row gives the cells in port order, the same order as the header row, so a column
    // always belongs to one port.
    auto emit = [&](const char* label, auto cell_of) {
        std::string line = label;
        for (Port& port : ports) line += cell_of(port);
        put(line + "\r");
    };
    auto format = [](const char* format, auto value) {
        char cell[64];
        std::snprintf(cell, sizeof cell, format, value);
        return std::string(cell);
    };
    // Looks up the port's device by its stored index into the driver list, with no bounds check.
    auto device_of = [&](const Port& port) -> Device& {
        return *drivers.devices()[static_cast<std::size_t>(port.device)];
    };
    emit("Kiss ID  ", [&](Port& port) { return format("%9d ", port.kiss_port); });
    emit("Port     ", [&](Port& port) { return format("%9s ", device_of(port).name().c_str()); });
    emit("Mode     ",
         [&](Port& port) { return format("%9s ", device_type_name(device_of(port).type())); });
    emit("Digi     ",
         [&](Port& port) { return format("%9s ", field_to_text(port.mydigi).c_str()); });
    emit("RX Queue ", [&](Port& port) {
        return format("%9d ", static_cast<int>(port.receive_queue.chunk_count()));
    });
    emit("ASYQOVER ", [&](Port& port) { return format("%9u ", port.counters.asyqover); });
    emit("RX COUNT ",
         [&](Port& port) { return format("%9ld ", static_cast<long>(port.rx_count)); });
    using Counter = std::uint32_t PortCounters::*;
    struct CounterRow {
        const char* label;
        Counter counter;
    };
    static constexpr CounterRow kReceived[] = {
        {"DIGIRX   ", &PortCounters::digirx},   {"RCVDSABM ", &PortCounters::rcvdsabm},
        {"RCVDUA   ", &PortCounters::rcvdua},   {"RCVDIFRA ", &PortCounters::rcvdifra},
        {"RCVDUIFR ", &PortCounters::rcvduifr}, {"RCVDRR   ", &PortCounters::rcvdrr},
        {"RCVDRNR  ", &PortCounters::rcvdrnr},  {"RCVDREJ  ", &PortCounters::rcvdrej},
        {"RCVDFRMR ", &PortCounters::rcvdfrmr}, {"RCVDDISC ", &PortCounters::rcvddisc},
        {"RCVDDM   ", &PortCounters::rcvddm},
    };
    static constexpr CounterRow kSent[] = {
        {"DIGITX   ", &PortCounters::digitx},   {"SENTSABM ", &PortCounters::sentsabm},
        {"SENTUA   ", &PortCounters::sentua},   {"SENTIFRA ", &PortCounters::sentifra},
        {"SENTUIFR ", &PortCounters::sentuifr}, {"SENTRR   ", &PortCounters::sentrr},
        {"SENTRNR  ", &PortCounters::sentrnr},  {"SENTREJ  ", &PortCounters::sentrej},
        {"SENTFRMR ", &PortCounters::sentfrmr}, {"SENTDISC ", &PortCounters::sentdisc},
        {"SENTDM   ", &PortCounters::sentdm},
    };
    // Each entry becomes one row, reading that counter from every port.
    auto counter_rows = [&](std::span<const CounterRow> rows) {
        for (const CounterRow& row : rows)
            emit(row.label, [&](Port& port) { return format("%9u ", port.counters.*row.counter); });
    };
    // Received counters come first, then the TX COUNT row, then the sent counters, so TX COUNT
    // sits between the two groups.
    counter_rows(kReceived);
    emit("TX COUNT ",
         [&](Port& port) { return format("%9ld ", static_cast<long>(port.tx_count)); });
    counter_rows(kSent);
    return text;
}

}  // namespace korvax::ax25
