// korvax: the station program. Reads the station's configuration, opens its devices, creates the
// channels and starts one task per service, then runs until Ctrl-C (or SIGTERM) and ends the
// tasks in order, the engine last, before closing the devices.
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/bulletin_grab_station.h"
#include "app/mailbox_station.h"
#include "app/network_access.h"
#include "app/radio_sharing.h"
#include "app/node_page.h"
#include "app/script_station.h"
#include "app/startup.h"
#include "app/station_console.h"
#include "app/station_engine.h"
#include "app/station_monitor.h"
#include "app/station_status.h"
#include "app/agw_access.h"
#include "app/stdio_channel.h"
#include "app/sysop_chat.h"
#include "app/task_screens.h"
#include "app/traffic_page.h"
#include "console/exit_confirmation.h"
#include "console/light_bar.h"
#include "console/screen.h"
#include "console/text_window.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "platform/runtime.h"
#include "platform/sound.h"
#include "platform/station.h"
#include "platform/window_message.h"
#include "pms/file_areas.h"
#include "runtime/date_time.h"
#include "runtime/fatal.h"
#include "runtime/log.h"
#include "runtime/scheduler.h"
#include "sample_station.inc"
#include "terminal/file_browser.h"
#include "terminal/file_coder_dialogs.h"
#include "terminal/help_screens.h"
#include "terminal/line_editor.h"
#include "terminal/printer.h"
#include "terminal/terminal_channel.h"
#include "tnc/connect_text.h"
#include "tools/locator_boxes.h"
#include "yapp/server.h"
#include "yapp/terminal_transfers.h"

namespace {

using namespace korvax;

// The id under which main starts the --run-for timer and later kills it; both calls must use the
// same id.
constexpr std::uint32_t kStopTimerId = 3;
// The stop timer counts milliseconds in 32 bits.
constexpr int kLongestRunSeconds = static_cast<int>(UINT32_MAX / 1000);

// Filled only by parse_options, with each field keeping its default unless its option appears; an
// option given twice keeps its last value, since each one simply overwrites the field.
struct Options {
    std::optional<std::string> home;
    // When set, main runs init_station alone and returns its status, ignoring every other option.
    std::optional<std::string> init;
    bool headless = false;
    int seconds = 0;        // 0: run until told to stop
    int stdio_channel = 0;  // 0: none
    std::string script;     // run at every terminal channel's start instead of its tncinit
    std::string password_call;  // --set-password: whose TCP login password to set
};

// Sent to stdout for --help and to stderr after a refused option.
void print_usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: korvax [--home DIR] [--headless] [--run-for SECONDS]\n"
                 "              [--stdio-channel N] [--script NAME]\n"
                 "       korvax --init DIR\n"
                 "       korvax [--home DIR] --set-password CALL\n"
                 "       korvax --version | --help\n"
                 "\n"
                 "  --home DIR          station directory (default: $KORVAX_HOME, else the\n"
                 "                      current directory)\n"
                 "  --headless          run without a console\n"
                 "  --run-for SECONDS   stop by itself after SECONDS\n"
                 "  --stdio-channel N   terminal channel N's TNC on standard input and output:\n"
                 "                      what is typed goes to its command interpreter (or, in\n"
                 "                      converse and transparent mode, over its link), a line\n"
                 "                      feed counting as a carriage return; what the channel\n"
                 "                      receives is written out byte for byte; on a\n"
                 "                      terminal the keys go to it raw, Ctrl-C included,\n"
                 "                      and Ctrl-\\ stops the station\n"
                 "  --script NAME       run script NAME (a file of the station's script\n"
                 "                      folder, or a path) at the start of every terminal\n"
                 "                      channel instead of its script/tncinit.N\n"
                 "  --init DIR          create a ready-to-run sample station in DIR\n"
                 "  --set-password CALL set CALL's password for logins over TCP, read from\n"
                 "                      standard input (asked twice on a terminal)\n");
}

// Exits with status 2, so parse_options never hands back a half-checked Options; [[noreturn]] lets
// the value lambda fall through to its return without a value of its own.
[[noreturn]] void option_error(const std::string& text) {
    std::fprintf(stderr, "korvax: %s\n", text.c_str());
    print_usage(stderr);
    std::exit(2);
}

// A whole number from 1 up; anything else (a sign, a fraction, trailing letters) is refused.
std::optional<int> positive_number(const std::string& text) {
    // At most nine digits means at most 999999999, below INT_MAX, so value * 10 + digit below can
    // never overflow; for example "30" gives 3, then 30.
    if (text.empty() || text.size() > 9) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // Only zero can reach here, as in "0" or "000", and it is refused like any non-number.
    if (value <= 0) return std::nullopt;
    return value;
}

// Walks argv from the first argument onward and exits at once on --help, --version or any unknown
// word, so arguments after those are never checked. Only --home also has a --home=DIR form.
Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Options that take a value must not run off the end of the line unnoticed.
        auto value = [&](const char* what) -> std::string {
            // A missing or empty next argument is refused, so "--home" as the last word exits with
            // "--home needs a station directory". A next word that itself starts with "--" is
            // still taken as the value, and ++i skips it so it is not read again as an option.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') option_error(arg + " needs " + what);
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            print_usage(stdout);
            std::exit(0);
        } else if (arg == "--version") {
            std::printf("KORVAX V %s\n", korvax::kVersionText);
            std::exit(0);
        } else if (arg == "--home") {
            options.home = value("a station directory");
        } else if (arg.rfind("--home=", 0) == 0) {
            // Seven characters is exactly "--home=" with nothing after the sign.
            if (arg.size() == 7) option_error("--home needs a station directory");
            options.home = arg.substr(7);
        } else if (arg == "--init") {
            options.init = value("a directory for the new station");
        } else if (arg == "--headless") {
            options.headless = true;
        } else if (arg == "--run-for") {
            const std::string text = value("a number of seconds");
            const std::optional<int> seconds = positive_number(text);
            if (!seconds || *seconds > kLongestRunSeconds)
                option_error("--run-for needs a whole number of seconds from 1 up to " +
                             std::to_string(kLongestRunSeconds) + ", not '" + text + "'");
            options.seconds = *seconds;
        } else if (arg == "--stdio-channel") {
            // Only positivity is checked here; whether the number names a terminal channel is
            // checked in main once the configuration has been read.
            const std::optional<int> channel = positive_number(value("a channel number"));
            if (!channel) option_error("--stdio-channel needs a channel number");
            options.stdio_channel = *channel;
        } else if (arg == "--script") {
            options.script = value("a script name");
        } else if (arg == "--set-password") {
            options.password_call = value("a callsign");
        } else {
            option_error("unknown option '" + arg + "'");
        }
    }
    return options;
}

// The companion programs are built beside korvax; the station looks for them below pms/. One
// that was not built is left out: the station runs without it.
void install_companions(const std::filesystem::path& from, const std::string& home) {
    const std::pair<const char*, const char*> companions[] = {
        {"puldoc", "pms/servers/puldoc"},
        {"areadx", "pms/servers/areadx"},
        {"lettro", "pms/servers/lettro"},
        {"gateward", "pms/gateward"},
    };
    for (const auto& [name, place] : companions) {
        std::error_code error;
        // Passing an error_code makes a missing companion a plain false rather than an exception,
        // so a companion that was not built is skipped quietly.
        if (!std::filesystem::is_regular_file(from / name, error)) continue;
        const std::string target = home + place;
        std::filesystem::copy_file(from / name, target,
                                   std::filesystem::copy_options::overwrite_existing, error);
        if (error) {
            std::fprintf(stderr, "korvax: cannot install %s: %s\n", target.c_str(),
                         error.message().c_str());
            continue;
        }
        using std::filesystem::perms;
        std::filesystem::permissions(target,
                                     perms::owner_all | perms::group_read | perms::group_exec |
                                         perms::others_read | perms::others_exec,
                                     error);
    }
}

// Lays down the sample station; never touches an existing configuration.
int init_station(const std::string& directory) {
    // Returns the process exit status: 1 when korvax.ini is already present or any folder or file
    // fails, 0 once the whole sample is written.
    const std::string home = platform::resolve_station_home(directory);
    if (std::filesystem::exists(home + "korvax.ini")) {
        std::fprintf(stderr, "korvax: %skorvax.ini exists; nothing was changed\n", home.c_str());
        return 1;
    }
    std::error_code error;
    // The empty name comes first so the station directory itself is created; create_directories
    // reports no error for folders that already exist.
    for (const char* folder : {"", "pms", "pms/mail", "pms/files", "pms/forward", "pms/servers",
                               "pms/progs", "pms/help", "script", "log"}) {
        std::filesystem::create_directories(home + folder, error);
        if (error) {
            std::fprintf(stderr, "korvax: cannot create %s%s: %s\n", home.c_str(), folder,
                         error.message().c_str());
            return 1;
        }
    }
    // Each file is opened binary and truncated; the stream's state after the write is returned, so
    // a failed open or a short write both count as failure.
    auto write = [&](const char* name, const unsigned char* bytes, std::size_t size) {
        std::ofstream out(home + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
        return static_cast<bool>(out);
    };
    for (const SampleFile& sample : kSampleFiles) {
        if (!write(sample.name, sample.bytes, sample.size)) {
            std::fprintf(stderr, "korvax: cannot write the sample station in %s\n", home.c_str());
            return 1;
        }
    }
    // The program's own full path, so that the command shown works from any directory.
    std::error_code no_path;
    // On Linux /proc/self/exe links to the running program; if the link cannot be read the path
    // stays empty, companions are not installed, and the printed command falls back to the bare
    // name "korvax".
    std::string program = std::filesystem::read_symlink("/proc/self/exe", no_path).string();
    if (!program.empty()) install_companions(std::filesystem::path(program).parent_path(), home);
    if (program.empty()) program = "korvax";
    std::printf(
        "A sample station is ready in %s\n"
        "Before going on the air, put your own callsigns into %skorvax.ini:\n"
        "  MyCall, MyPMS, MyNode and MyBBS in section [Calls], Sysop in section [PMS];\n"
        "and describe your TNC in section [Port1]. Then start the station with\n"
        "  %s --home %s\n",
        home.c_str(), home.c_str(), program.c_str(), home.c_str());
    return 0;
}

// A bare name is a file of the station's script folder; anything with a "/" is a path.
std::string startup_script_path(const std::string& home, const std::string& name) {
    // For example "net" becomes home + "script/net", while "sub/net" is made absolute against the
    // current directory; if that fails, the name is kept as given.
    if (name.find('/') == std::string::npos) return home + "script/" + name;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(name, error);
    return error ? name : absolute.string();
}

// Pointers to objects that main owns as locals, set as each is built, so that tasks and
// plain-function callbacks can reach them. A null means not built yet or already torn down, and
// the callbacks test mailbox, console, monitor, sharing, agw and node for null before use.
struct Station {
    platform::Runtime* runtime = nullptr;
    Scheduler* scheduler = nullptr;
    ax25::PacketEngine* engine = nullptr;
    StationConsole* console = nullptr;
    StdioChannel* stdio = nullptr;
    StationMonitor* monitor = nullptr;
    MailboxStation* mailbox = nullptr;
    node::Node* node = nullptr;
    RadioSharing* sharing = nullptr;
    AgwAccess* agw = nullptr;
    // The lowest terminal channel number, num_pms + 1; its task brings itself to the front.
    int first_terminal_channel = 0;
    std::string home;
    std::string startup_script;  // full path; empty: each channel's script/tncinit.N
    // The descriptor and poll events last passed to the runtime, kept so that
    // watch_device_descriptors re-registers only when the set changes.
    std::vector<std::pair<int, short>> watched;  // device descriptors the runtime wakes us for
    // Station keys typed on a page that was reading none, for the idle task to act on.
    std::vector<std::int32_t> handed_on_keys;
};

Station g_station;

// Mailbox and terminal tasks index the link's channel list, node tasks index node_pairs and use
// the pair's uplink, and every other kind gets null. An index outside either list also gives null;
// for example node task 0 maps to node_pairs()[0]->uplink.
ax25::Channel* channel_of(const GData& data) {
    ax25::PacketEngine& engine = *g_station.engine;
    switch (data.kind) {
        case TaskKind::kMailbox:
        case TaskKind::kTerminal:
            if (data.channel >= 0 &&
                static_cast<std::size_t>(data.channel) < engine.link.channels().size())
                return &engine.link.channel(data.channel);
            return nullptr;
        case TaskKind::kNode:
            if (data.channel >= 0 &&
                static_cast<std::size_t>(data.channel) < engine.link.node_pairs().size())
                return &engine.link.node_pairs()[static_cast<std::size_t>(data.channel)]->uplink;
            return nullptr;
        default:
            return nullptr;
    }
}

// A task's main window with its name on top; the services fill it as they are written.
TextWindowPtr task_window(const std::string& title) {
    // The attribute in force while the window is created is switched to the main text colour and
    // then set back to 7, so that later windows do not inherit it.
    screen().current_attribute = colour(kColourMainText);
    TextWindowPtr window = create_window(screen().rows(), kScreenColumns);
    screen().current_attribute = 7;
    write_string(*window, title, 1, 2, colour(kColourTitle));
    // Row 3, below the title written on row 1, is where the services' output starts.
    set_window_cursor(*window, 3, 1);
    return window;
}

// Task names are created with a leading space (see create_tasks), so " Monitor Port 0" becomes
// "Monitor Port 0"; with no current task the result is empty.
std::string current_task_name() {
    Task* task = g_station.scheduler->current();
    std::string name = task != nullptr ? std::string(task->name_view()) : std::string();
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    return name;
}

// The keys that work whichever task is in front, until each task has its own: Alt-X asks
// whether to end the program, Alt-U opens the file coders. False for any other key.
bool station_key(std::int32_t key) {
    // Only an answer of 1 from the dialog posts the quit; post_quit is what makes scheduler.run in
    // main return. The key counts as handled either way.
    if (key == key::alt_letter('X')) {
        if (exit_confirmation() == 1) g_station.runtime->post_quit(0);
        return true;
    }
    if (key == key::alt_letter('U')) {
        terminal::file_coder_menu();
        return true;
    }
    return false;
}

// For example, two mailbox and three terminal channels give last_channel 5, the terminal channels
// being 3 to 5. The loop runs over settings' own key count, so config.function_keys must hold at
// least that many entries.
terminal::TerminalSettings terminal_settings(const ax25::StationConfig& config) {
    terminal::TerminalSettings settings;
    settings.home = g_station.home;
    settings.tnc_size = config.tnc_size;
    settings.mon_size = config.mon_size;
    settings.justify = config.justify;
    settings.bst_hours = config.bst;
    for (std::size_t i = 0; i < settings.function_keys.size(); ++i) {
        const ax25::FunctionKeyTexts& texts = config.function_keys[i];
        settings.function_keys[i] = {texts.shift_text, texts.shift_help, texts.ctrl_text,
                                     texts.ctrl_help};
    }
    settings.password_table = config.password_table;
    settings.sysop_password = config.sysop_password;
    settings.last_channel = config.num_pms + config.num_tnc;
    settings.startup_script = g_station.startup_script;
    return settings;
}

// The information box of Alt-I: what the station is and how it is set up.
std::string station_information() {
    // Several lines in a fixed order: version, then the calls, then MyBBS, then the port and
    // channel counts, then the station directory.
    const ax25::StationConfig& config = g_station.engine->config;
    std::string text = "KORVAX V ";
    text.append(korvax::kVersionText).append("\nMyCall ");
    text.append(ax25::field_to_text(config.calls.my_call)).append("  MyPMS ");
    text.append(ax25::field_to_text(config.calls.my_pms)).append("  MyNode ");
    text.append(ax25::field_to_text(config.calls.my_node)).append("\nMyBBS ");
    text.append(config.my_bbs).append("\n");
    text.append(std::to_string(g_station.engine->ports.size())).append(" port(s), ");
    text.append(std::to_string(config.num_tnc)).append(" terminal, ");
    text.append(std::to_string(config.num_pms)).append(" mailbox and ");
    text.append(std::to_string(config.num_node)).append(" node channel(s)\nStation directory ");
    text.append(g_station.home);
    return text;
}

// What the mailbox's user commands need of the station: the heard list for J, and the sysop
// paged and chatting on the console for C.
pms::UserCommandConfig mailbox_commands(ax25::PacketEngine& engine, StationMonitor& monitor) {
    // The lambdas keep engine and monitor by reference, so both must outlive the commands; in main
    // they are locals that live until main returns.
    pms::UserCommandConfig commands;
    commands.heard = [&engine, &monitor] {
        std::vector<pms::HeardEntry> heard;
        // Heard lists are joined port by port, in port order, into one list.
        for (int port = 0; port < static_cast<int>(engine.ports.size()); ++port)
            for (const monitor::StationHeard& station : monitor.heard().stations(port))
                heard.push_back({station.port, ax25::field_to_text(station.call),
                                 ax25::date_time_text(station.time, engine.config.bst,
                                                      engine.tnc.settings().dayusa)});
        return heard;
    };
    commands.page_sysop = [](pms::Session& session) {
        ChatConsole console;
        // With no console, as when headless, the notice and the bell are simply skipped while the
        // page still goes ahead.
        console.notice = [](const std::string& text) {
            if (g_station.console != nullptr)
                g_station.console->show_notice(text + " - F12 to answer");
        };
        console.bell = [] {
            if (g_station.console != nullptr) g_station.console->console().bell();
        };
        return page_sysop(session, console);
    };
    commands.chat = [](pms::Session& session) { chat_with_caller(session); };
    // ER at the keyboard: the reply is written in the terminal's editor, the quotes offered.
    commands.editor =
        [](pms::Session&,
           const std::vector<std::string>& quotes) -> std::optional<std::vector<std::string>> {
        // Each quote ends in CRLF, and the edited text is split back on CRLF. For example
        // {"a","b"} becomes "a\r\nb\r\n" and comes back as "a","b" with no empty last line,
        // because at reaches the text's size. A cancelled edit gives nullopt.
        std::string text;
        for (const std::string& quote : quotes) text.append(quote).append("\r\n");
        if (!terminal::edit_text(text, " Reply ")) return std::nullopt;
        std::vector<std::string> lines;
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find("\r\n", at);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(at, end - at));
            // Skipping two characters steps past the CRLF. A lone "\n" is not a separator and
            // stays inside its line.
            at = end + 2;
        }
        return lines;
    };
    return commands;
}

// A sound event names a file of the station directory in section [Sounds]; without a player
// on the machine the terminal's bell stands in.
void play_station_sound(const std::string& event) {
    // The ini lookup defaults to an empty name, so an event with no [Sounds] entry is silent.
    const std::string file =
        platform::profile_get(g_station.home + "korvax.ini", "Sounds", event, "", 256);
    if (file.empty()) return;
    // A positive pid is handed to the runtime. The bell sounds only when no player is known at
    // all, so a player that exists but fails to start gives no sound.
    const pid_t player = platform::play_sound_file(g_station.home + file);
    if (player > 0)
        g_station.runtime->adopt_child(player);
    else if (platform::sound_player().empty() && g_station.console != nullptr)
        g_station.console->console().bell();
}

// The keys of a terminal channel whose work lives in other parts of the station.
void terminal_station_key(std::int32_t key) {
    // F4 and F5 start a YAPP receive or send on the channel in front. Keys without work of their
    // own produce a notice, for example "Not available yet" when command_name yields an empty
    // name.
    if (key == key::alt_letter('U')) {
        terminal::file_coder_menu();
    } else if (key == key::alt_letter('L')) {
        tools::run_locator_calculator();
    } else if (key == key::alt_letter('I')) {
        message_box(" Information ", station_information());
    } else if ((key == key::f(4) || key == key::f(5)) && current_channel != nullptr) {
        // current_channel holds an ax25::Channel cast to the scheduler's Channel by the channel_of
        // hook in main, so casting it back here is valid only for terminal and mailbox tasks.
        auto& channel = *reinterpret_cast<ax25::Channel*>(current_channel);
        if (key == key::f(4))
            yapp::terminal_receive(channel, g_station.home);
        else
            yapp::terminal_send(channel, g_station.home);
    } else if (g_station.console != nullptr) {
        const std::string name =
            key == key::kPageDown ? "FBB Bulletin List" : command_name(accelerator_command(key));
        g_station.console->show_notice(name.empty() ? std::string("Not available yet")
                                                    : name + ": not available yet");
    }
}

// Called from terminal_task, after main has set g_station.mailbox, so the script services are
// included whenever the mailbox was opened.
terminal::TerminalServices terminal_services() {
    terminal::TerminalServices services;
    services.play_sound = play_station_sound;
    services.confirm_exit = [] { return exit_confirmation() == 1; };
    services.command_mode = [] {
        auto* channel = reinterpret_cast<ax25::Channel*>(current_channel);
        if (channel != nullptr) g_station.engine->tnc.return_to_command_mode(*channel);
    };
    services.fbb_resync = [](int port) { g_station.monitor->capture().request_resync(port); };
    services.station_key = terminal_station_key;
    services.bulletin_listing = [] {
        return bulletin_listing_path(g_station.home, g_station.engine->config.my_bbs);
    };
    services.grab_bulletins = [](terminal::TerminalConsole& console,
                                 const std::vector<std::uint64_t>& positions) {
        if (g_station.mailbox == nullptr) return;
        grab_marked_bulletins(*g_station.engine, *g_station.mailbox, g_station.home,
                              g_station.engine->config.my_bbs, positions,
                              [&console](std::string_view text) { console.show(text); });
    };
    services.local_mailbox = [](terminal::TerminalConsole& console) {
        if (g_station.mailbox != nullptr) g_station.mailbox->local_session(console);
    };
    services.unread_mail = [] {
        return g_station.mailbox != nullptr && g_station.mailbox->store().sysop_has_unread_mail();
    };
    services.command_character = [] { return g_station.engine->tnc.settings().command_char; };
    if (g_station.mailbox != nullptr)
        services.script = script_services(*g_station.engine, *g_station.mailbox, g_station.home);
    services.take_mail_event = []() -> std::optional<std::string> {
        if (g_station.monitor == nullptr) return std::nullopt;
        return g_station.monitor->heard().take_mail_event();
    };
    // While the current task is in front, its windows are hidden around the change and shown again
    // afterwards, so the change is not drawn over windows on view.
    services.rearrange = [](const std::function<void()>& change) {
        Task* task = g_station.scheduler->current();
        const bool front = task != nullptr && task->foreground;
        if (front) hide_task_windows(*GDATA);
        change();
        if (front) showtask(nullptr, task);
    };
    return services;
}

// A terminal channel of the sysop; the first one comes to the front.
void terminal_task() {
    if (GDATA->channel == g_station.first_terminal_channel)
        showtask(nullptr, g_station.scheduler->current());
    const terminal::TerminalSettings settings = terminal_settings(g_station.engine->config);
    const terminal::TerminalServices services = terminal_services();
    terminal::run_terminal_channel(settings, services);
}

void mailbox_task() {
    TrafficPage page(current_task_name());
    // Keys read by the mailbox's polling go to station_key, so Alt-X and Alt-U still work while it
    // serves callers.
    g_station.mailbox->channel_task([] { station_key(pollkey()); }, &page.echo());
}

void node_task() {
    node::Node* node = g_station.node;
    if (node == nullptr) return;
    // The node is built in main before any task is created; the null check covers a station
    // without one.
    run_node_task(*node, current_task_name(), [](std::int32_t key) { station_key(key); });
}

void stdio_channel_task() {
    auto* channel = reinterpret_cast<ax25::Channel*>(current_channel);
    // Each round serves whatever is pending, then sleeps until the runtime reports another event.
    while (!quit_requested()) {
        g_station.stdio->serve(*channel);
        wait_for_event();
    }
}

// Shows every frame heard or sent, in the shared monitor window and on its own screen; Enter
// opens "Select Option".
void monitor_task() {
    // Setting the task's main_window lets the scheduler show this screen; it is reset to null
    // before window is destroyed when the function returns.
    TextWindowPtr window = task_window("Monitor");
    GDATA->main_window = window.get();
    while (!quit_requested()) {
        g_station.monitor->take_frames(monitor_windows().monitor.get(), window.get());
        const std::int32_t key = pollkey();  // waits
        // Key 13 is Enter.
        if (key == 13)
            monitor_options(*g_station.monitor);
        else
            station_key(key);
    }
    GDATA->main_window = nullptr;
}

// The runtime sleeps in poll(); it must wake when a device has input, or room for output it
// is waiting to write. Descriptors change when a TCP device reconnects.
void watch_device_descriptors() {
    std::vector<std::pair<int, short>> wanted;
    for (auto& device : g_station.engine->drivers.devices())
        if (device->descriptor() >= 0)
            wanted.emplace_back(device->descriptor(),
                                device->waiting_to_write() ? POLLIN | POLLOUT : POLLIN);
    for (const auto& stream : g_station.engine->link.stream_descriptors()) wanted.push_back(stream);
    // An unchanged set, as on most passes, leaves the runtime alone. A new descriptor, for example
    // from a TCP device that reconnected, makes the whole old set get unwatched and the new set
    // watched.
    if (wanted == g_station.watched) return;
    for (auto [fd, events] : g_station.watched) g_station.runtime->unwatch(fd);
    for (auto [fd, events] : wanted)
        g_station.runtime->watch(fd, events, [](int, short) { platform::note_activity(); });
    g_station.watched = wanted;
}

void engine_task() {
    // The callback runs on each engine pass, after main has set agw and sharing or while they are
    // still null.
    run_engine_task(*g_station.engine, *g_station.scheduler, [] {
        if (g_station.agw != nullptr) g_station.agw->pass();
        watch_device_descriptors();
        if (g_station.sharing != nullptr) g_station.sharing->each_pass();
    });
}

// mail.in comes in on a task of its own, which yields between messages: inside the engine's
// pass a long import would hold every frame and link timer until it ended.
void mail_import_task() {
    if (g_station.mailbox == nullptr) return;
    g_station.mailbox->import_task([](std::uint64_t ms) {
        // Sleeping is done as a timer wake plus an event wait, so the scheduler can run the engine
        // and other tasks in between.
        g_station.runtime->wake_at(g_station.runtime->clock().now_ms() + ms);
        wait_for_event();
    });
}

// Handles requests made elsewhere in turn: task selection, menus asked for from the console, and
// station keys that a busy page could not read.
void idle_task() {
    Scheduler& scheduler = *g_station.scheduler;
    while (!quit_requested()) {
        if (scheduler.select_task_requested()) {
            scheduler.clear_select_task_request();
            selecttask();
        }
        if (g_station.console != nullptr) g_station.console->run_pending_menu();
        if (!g_station.handed_on_keys.empty()) {
            // std::exchange empties the list before the keys are acted on, so keys added meanwhile
            // wait for the next round instead of being lost.
            const std::vector<std::int32_t> keys = std::exchange(g_station.handed_on_keys, {});
            Task* const previous_holder = scheduler.keyboard_holder();
            // The idle task takes the keyboard while the keys run, so a dialog such as the exit
            // confirmation can read its answer; the previous holder gets it back afterwards.
            scheduler.hold_keyboard(scheduler.current());
            for (const std::int32_t key : keys) station_key(key);
            scheduler.hold_keyboard(previous_holder);
        }
        wait_for_event();
    }
}

// The YAPP server serves the mailbox's file areas, with the same reserve for uploads; the
// mailbox has read them from the configuration by now.
yapp::ServerSettings yapp_settings(const ax25::StationConfig& config, const std::string& home) {
    yapp::ServerSettings settings;
    settings.home = home;
    settings.board_name = config.yapp_board_name;
    settings.prompt = config.yapp_prompt;
    settings.log = config.yapp_log;
    settings.bst_hours = config.bst;
    settings.areas = pms::file_area_options().areas;
    settings.upload_reserve_bytes = pms::file_area_options().upload_reserve;
    return settings;
}

// user_name gives nullopt when the user file is closed, the call is unknown or its record cannot
// be read.
yapp::ServerServices yapp_services(MailboxStation& mailbox) {
    yapp::ServerServices services;
    services.user_name = [&mailbox](std::string_view call) -> std::optional<std::string> {
        const pms::UserFile& users = mailbox.store().users();
        if (!users.is_open()) return std::nullopt;
        const std::optional<std::uint32_t> index = users.find(call);
        if (!index) return std::nullopt;
        const std::optional<pms::UserRecord> record = users.read(*index);
        if (!record) return std::nullopt;
        return record->name;
    };
    services.sound = [](std::string_view event) { play_station_sound(std::string(event)); };
    return services;
}

// What the node's callers reach beyond it: the mailbox, the sysop chat and the YAPP server.
node::NodeServices node_services(const ax25::StationConfig& config, MailboxStation& mailbox,
                                 yapp::Server& yapp_server) {
    node::NodeServices services;
    services.yapp = [&yapp_server](node::ServiceLink& link, const std::string& call) {
        yapp_server.run(link, call);
    };
    // With no mailbox channels the mailbox service is left empty, and the chat service is told so
    // through mailbox_enabled.
    const bool mailbox_enabled = config.num_pms > 0;
    if (mailbox_enabled)
        services.mailbox = [&mailbox](node::ServiceLink& link, const std::string& call) {
            pms::run_session(mailbox.mailbox(), link, pms::SessionKind::Node, 0, call,
                             pms::is_bbs_partner(mailbox.store(), call));
            // Called after each session or chat, which may have changed the mailbox's data.
            mailbox.base_changed();
        };
    services.chat = [&mailbox, mailbox_enabled](node::ServiceLink& link,
                                                const std::string& remote) {
        sysop_chat_service(mailbox.mailbox(), link, remote, mailbox_enabled,
                           [](std::string_view event) { play_station_sound(std::string(event)); });
        mailbox.base_changed();
    };
    services.is_bbs = [&mailbox](std::string_view call) {
        return pms::is_bbs_partner(mailbox.store(), call);
    };
    services.stands_for_sysop = [&mailbox](std::string_view call) {
        return pms::stands_for_sysop(mailbox.store(), call);
    };
    services.log = [](const std::string& text) { logprintf("%s\r\n", text.c_str()); };
    return services;
}

std::unique_ptr<GData> task_data(TaskKind kind, int channel) {
    auto data = std::make_unique<GData>();
    data->kind = kind;
    data->channel = channel;
    return data;
}

// Channel numbers follow the configuration: mailbox tasks get 1 to num_pms and terminal tasks get
// num_pms + 1 to num_pms + num_tnc, so num_pms = 2 and num_tnc = 1 give mailboxes 1 and 2 and
// terminal 3. Node tasks get 0 to num_node - 1, indexes into the node pairs. Each task gets 6144
// as its size.
void create_tasks(Scheduler& scheduler, const ax25::StationConfig& config, int stdio_channel) {
    char name[64];
    for (int p = 1; p <= config.num_pms; ++p) {
        std::snprintf(name, sizeof name, " PMS Port %d", p);
        scheduler.createthread(mailbox_task, task_data(TaskKind::kMailbox, p), name, 6144);
    }
    for (int t = 1; t <= config.num_tnc; ++t) {
        std::snprintf(name, sizeof name, " Terminal Driver Port %d", config.num_pms + t);
        const int channel = config.num_pms + t;
        // The terminal channel named by --stdio-channel gets the standard I/O task instead of a
        // terminal page; 0 matches none, because t starts at 1.
        scheduler.createthread(channel == stdio_channel ? stdio_channel_task : terminal_task,
                               task_data(TaskKind::kTerminal, channel), name, 6144);
    }
    for (int n = 0; n < config.num_node; ++n) {
        std::snprintf(name, sizeof name, " Node Server Port %d", n);
        scheduler.createthread(node_task, task_data(TaskKind::kNode, n), name, 6144);
    }
    scheduler.createthread(monitor_task, task_data(TaskKind::kMonitor, 0), " Monitor Port 0", 6144);
    // The engine, idle and import tasks have empty names and are given kind kMailbox with channel
    // 0, so channel_of maps them to link channel 0 when that exists.
    scheduler.createthread(engine_task, task_data(TaskKind::kMailbox, 0), "", 6144);
    scheduler.createthread(idle_task, task_data(TaskKind::kMailbox, 0), "", 6144);
    scheduler.createthread(mail_import_task, task_data(TaskKind::kMailbox, 0), "", 6144);
}

}  // namespace

// The order matters: options, then --init or --set-password, then the lock, then the
// configuration. After that come the engine, the scheduler and every service, then the tasks, and
// only then the run.
int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    if (options.init) return init_station(*options.init);
    const std::string home = platform::resolve_station_home(options.home);
    // --set-password returns before the single-copy lock is taken, so it runs even while a station
    // is using the directory.
    if (!options.password_call.empty()) return set_password_from_shell(home, options.password_call);
    if (!options.script.empty()) {
        g_station.startup_script = startup_script_path(home, options.script);
        std::error_code error;
        if (!std::filesystem::is_regular_file(g_station.startup_script, error)) {
            std::fprintf(stderr, "korvax: --script: %s is not a readable file\n",
                         g_station.startup_script.c_str());
            return 2;
        }
    }

    // Keeps a second station off the same directory; the guard holds the lock until main returns.
    platform::SingleCopyGuard guard(home);
    if (guard.result() == platform::SingleCopyGuard::Result::kAlreadyRunning) {
        std::fprintf(stderr, "KORVAX Error: %.*s\n",
                     static_cast<int>(platform::kSecondCopyMessage.size()),
                     platform::kSecondCopyMessage.data());
        return 1;
    }
    if (guard.result() == platform::SingleCopyGuard::Result::kFailed) {
        std::error_code error;
        // A failed lock is reported as a missing folder when the directory does not exist, and
        // otherwise with the errno text of the lock failure.
        if (!std::filesystem::is_directory(home, error))
            fatal_error("Cannot use the station directory " + home + ": there is no such folder\n" +
                        std::string(ax25::kStationDirectoryHint));
        fatal_error("Cannot use the station directory " + home + ": cannot lock " + home +
                    "korvax.lock in it (" + std::strerror(guard.error()) + ")");
    }

    platform::SystemClock clock;
    // config is moved into the engine below; from then on only engine.config is valid.
    ax25::StationConfig config = ax25::read_station_config(home);
    LogSettings log;
    log.home = home;
    log.clock = &clock;
    log.enabled = config.log;
    log.bst_hours = config.bst;
    configure_log(log);
    logprintf("KORVAX V %s started\r\n", korvax::kVersionText);

    platform::Runtime runtime(clock);
    runtime.set_run_directory(platform::run_directory_of(home));
    runtime.handle_termination_signals();
    // start_packet_engine opens the devices, so every return after this point closes them first.
    ax25::PacketEngine engine(clock, std::move(config));
    ax25::start_packet_engine(
        engine, clock, [](const std::string& message) { show_system_error(message); }, home);
    SchedulerHooks hooks;
    hooks.channel_of = [](const GData& data) {
        return reinterpret_cast<Channel*>(channel_of(data));
    };
    // Gives a callsign only while the link is connected or in timer recovery, and it is the
    // destination of the link's template; in any other state, or with no channel, it is empty.
    hooks.connected_callsign = [](const GData& data) {
        const ax25::Channel* channel = channel_of(data);
        if (channel == nullptr ||
            (channel->state != ax25::kConnected && channel->state != ax25::kTimerRecovery))
            return std::string();
        return ax25::field_to_text(channel->link_template.destination);
    };
    hooks.bring_to_front = bring_task_to_front;
    hooks.choose_task = choose_task;
    // A page busy with a caller reads no keys: what was typed there is dropped, but the keys
    // that work on every page still do their work.
    hooks.unread_key = [](std::int32_t key) {
        // Only the two keys that station_key acts on are kept, for idle_task to run; every other
        // key is dropped.
        if (key == key::alt_letter('X') || key == key::alt_letter('U'))
            g_station.handed_on_keys.push_back(key);
    };
    Scheduler scheduler(runtime, std::move(hooks));
    // These are set before any task exists; tasks start only with scheduler.run.
    g_station.runtime = &runtime;
    g_station.scheduler = &scheduler;
    g_station.engine = &engine;
    g_station.home = home;
    StationMonitor station_monitor(engine, home, clock, [] { return std::time(nullptr); });
    station_monitor.install_tnc_hooks();
    g_station.monitor = &station_monitor;
    MailboxStation mailbox(
        engine, home, clock, [](std::string_view event) { play_station_sound(std::string(event)); },
        [](bool sysop_mail) {
            terminal::StationSwitches& switches = terminal::station_switches();
            if (sysop_mail && !switches.mail_waiting) play_station_sound("NewMail");
            switches.mail_waiting = sysop_mail;
            platform::note_activity();
        },
        mailbox_commands(engine, station_monitor));

    // With a channel on standard output, that output is the channel's alone.
    std::FILE* banner = options.stdio_channel != 0 ? stderr : stdout;
    std::fprintf(banner, "KORVAX V %s - station directory %s\n", korvax::kVersionText,
                 home.c_str());
    // The console is shown only when not headless, with no channel on standard I/O, and with
    // stdout a terminal.
    const bool on_terminal =
        !options.headless && options.stdio_channel == 0 && isatty(STDOUT_FILENO);
    const bool channel_on_terminal = options.stdio_channel != 0 && isatty(STDIN_FILENO);
    std::fprintf(banner, "%zu port(s) on %zu device(s); %s\n", engine.ports.size(),
                 engine.drivers.devices().size(),
                 on_terminal ? "Alt-X in the console ends the station."
                 : channel_on_terminal
                     ? "Ctrl-C is the channel's; press Ctrl-\\ to stop the station."
                     : "press Ctrl-C to stop the station.");
    std::fflush(banner);

    std::optional<StdioChannel> stdio;
    if (options.stdio_channel != 0) {
        // For example num_pms = 2 and num_tnc = 3 allow channels 3 to 5. With num_tnc = 0, first
        // (3) is above last (2), and the message says there is no terminal channel.
        const int first = engine.config.num_pms + 1;
        const int last = engine.config.num_pms + engine.config.num_tnc;
        if (options.stdio_channel < first || options.stdio_channel > last) {
            if (first > last)
                std::fprintf(stderr,
                             "korvax: --stdio-channel %d: the station has no terminal channel\n",
                             options.stdio_channel);
            else
                std::fprintf(stderr, "korvax: --stdio-channel %d: terminal channels are %d to %d\n",
                             options.stdio_channel, first, last);
            engine.drivers.close_all();
            return 2;
        }
        // Ignoring SIGPIPE turns a write to a closed output pipe into a write error instead of a
        // signal that ends the process.
        std::signal(SIGPIPE, SIG_IGN);
        stdio.emplace(runtime);
        stdio->start();
        g_station.stdio = &*stdio;
        // The terminal no longer echoes what is typed; a TNC on a serial line does.
        if (stdio->terminal_input()) engine.link.channel(options.stdio_channel).params.echo = true;
    }
    screen().set_rows(engine.config.screen_size);
    colours() = engine.config.colours;
    create_monitor_windows(engine.config.mon_size);
    terminal::set_coder_directory(home);
    terminal::install_file_browser(home);
    terminal::printer().open(home + "printer.txt");
    terminal::station_switches().sounds_on = engine.config.sounds;
    g_station.first_terminal_channel = engine.config.num_pms + 1;
    // Standard input and output belong to the channel when one is bound to them.
    const bool headless = options.headless || options.stdio_channel != 0;
    StationConsoleHooks console_hooks;
    console_hooks.status = [&scheduler, &engine] { return station_status(scheduler, engine); };
    // Asks for a disconnect only when the displayed task has a channel and its link is active.
    console_hooks.disconnect_displayed = [&scheduler, &engine] {
        auto* channel = reinterpret_cast<ax25::Channel*>(scheduler.displayed_channel());
        if (channel != nullptr && channel->active()) engine.link.disconnect_request(*channel);
    };
    console_hooks.timer_count = [&clock] { return static_cast<long>(clock.tick()); };
    console_hooks.open_other = [](CommandAction action) {
        switch (action) {
            case CommandAction::help_file:
                terminal::show_alt_key_help();
                break;
            case CommandAction::help_index:
                message_box("Help", alt_key_summary());
                break;
            case CommandAction::locator:
                tools::run_locator_calculator();
                break;
            case CommandAction::about:
                message_box("About", std::string("KORVAX V ") + korvax::kVersionText +
                                         "\nMultiport AX25 station: terminal, mailbox, node");
                break;
            default:
                break;
        }
    };
    // make_console writes into no_console why the console cannot be shown; an empty string means
    // no reason was given.
    std::string no_console;
    std::unique_ptr<Console> shown_on =
        make_console(headless ? ConsoleKind::headless : ConsoleKind::curses, &no_console);
    // A terminal that cannot show the console would stay blank: say so, and run without it.
    if (on_terminal && !no_console.empty()) {
        const char* type = std::getenv("TERM");
        std::fprintf(stderr,
                     "korvax: no console on this terminal (TERM=%s): %s.\n"
                     "The station runs without it; press Ctrl-C to stop the station.\n",
                     type != nullptr ? type : "", no_console.c_str());
        std::fflush(stderr);
    }
    StationConsole console(std::move(shown_on), scheduler, engine.config.bst,
                           std::move(console_hooks));
    g_station.console = &console;
    // A message printed while the console owns the terminal would vanish with its screen.
    set_fatal_error_display([](std::string_view text) {
        restore_terminal();
        std::fprintf(stderr, "System Error: %.*s\n", static_cast<int>(text.size()), text.data());
        std::fflush(stderr);
    });
    // The console starts before the mailbox opens, and g_station.mailbox is set only after open,
    // so services reading it see null until the mailbox is ready.
    console.start();
    mailbox.open();
    g_station.mailbox = &mailbox;
    // Built after mailbox.open, which yapp_settings depends on; mailbox and yapp_server are
    // declared before node, so both outlive the node that keeps references to them.
    yapp::Server yapp_server(yapp_settings(engine.config, home), yapp_services(mailbox),
                             runtime.clock());
    node::Node node(engine.tnc, home, node_services(engine.config, mailbox, yapp_server));
    g_station.node = &node;
    NetworkAccess network(runtime, engine.config, home, mailbox, node);
    network.start();
    RadioSharing sharing(runtime, engine);
    sharing.start();
    g_station.sharing = &sharing;
    AgwAccess agw(runtime, engine, station_monitor);
    agw.start();
    g_station.agw = &agw;
    if (!headless) runtime.on_hangup([&console] { console.terminal_closed(); });
    // Tasks are created only after everything they reach through g_station has been set.
    create_tasks(scheduler, engine.config, options.stdio_channel);
    if (!headless) ax25::report_unopened_devices(engine);
    if (options.seconds > 0) {
        // seconds is at most kLongestRunSeconds, so the product in milliseconds fits in 32 bits; a
        // quit already under way is not posted a second time.
        runtime.set_timer(0, kStopTimerId, static_cast<std::uint32_t>(options.seconds) * 1000,
                          [&runtime](platform::WindowHandle, std::uint32_t) {
                              if (!runtime.quit_seen()) runtime.post_quit(0);
                          });
    }

    // Returns once a quit has been posted, whether by Alt-X, a termination signal or the run
    // timer.
    scheduler.run();
    // Cleared so that anything running during teardown finds these services gone rather than
    // reaching objects about to be destroyed.
    g_station.mailbox = nullptr;
    g_station.sharing = nullptr;
    g_station.agw = nullptr;

    destroy_monitor_windows();
    // The console gives the terminal back before the fatal-error display goes back to its default,
    // so a late error still reaches a usable terminal.
    console.console().shutdown();
    set_fatal_error_display(nullptr);
    g_station.console = nullptr;
    runtime.kill_timer(0, kStopTimerId);
    // Devices are closed last, after every user of the engine has stopped.
    engine.drivers.close_all();
    logprintf("KORVAX stopped\r\n");
    std::fprintf(banner, "KORVAX stopped.\n");
    return runtime.exit_code();
}
