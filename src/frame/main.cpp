// korvax: the station program. Reads the station's configuration, opens its devices, creates the
// channels and starts one task per service, then runs until Ctrl-C (or SIGTERM) and ends the
// tasks in order, the engine last, before closing the devices.
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "ax25/connect_text.h"
#include "ax25/startup.h"
#include "frame/fatal.h"
#include "frame/log.h"
#include "frame/scheduler.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "platform/station.h"
#include "platform/window_message.h"
#include "sample_station.inc"

namespace {

using namespace korvax;

constexpr std::uint32_t kStopTimerId = 3;

// Filled by `parse_options`; each field stays at its default unless its option appears.
struct Options {
    std::optional<std::string> home;
    std::optional<std::string> init;
    bool headless = false;
    int seconds = 0;  // 0: run until told to stop
};

void print_usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: korvax [--home DIR] [--headless] [--run-for SECONDS]\n"
                 "       korvax --init DIR\n"
                 "       korvax --version | --help\n"
                 "\n"
                 "  --home DIR          station directory (default: $KORVAX_HOME, else the\n"
                 "                      current directory)\n"
                 "  --headless          run without a console\n"
                 "  --run-for SECONDS   stop by itself after SECONDS\n"
                 "  --init DIR          create a ready-to-run sample station in DIR\n");
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last on the line falls through to the
        // unknown-option branch and exits with status 2.
        if (arg == "--help" || arg == "-h") {
            print_usage(stdout);
            std::exit(0);
        } else if (arg == "--version") {
            std::printf("KORVAX V %s\n", ax25::kVersionText);
            std::exit(0);
        } else if (arg == "--home" && i + 1 < argc) {
            options.home = argv[++i];
        } else if (arg.rfind("--home=", 0) == 0) {
            // Everything after the seven characters of `--home=` is the directory, so `--home=`
            // alone gives an empty one.
            options.home = arg.substr(7);
        } else if (arg == "--init" && i + 1 < argc) {
            options.init = argv[++i];
        } else if (arg == "--headless") {
            options.headless = true;
        } else if (arg == "--run-for" && i + 1 < argc) {
            // `atoi` turns text that is not a number into 0, which means the station runs until
            // told to stop.
            options.seconds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "korvax: unknown option '%s'\n", arg.c_str());
            print_usage(stderr);
            std::exit(2);
        }
    }
    return options;
}

// Lays down the sample station; never touches an existing configuration.
int init_station(const std::string& directory) {
    const std::string home = platform::resolve_station_home(directory);
    // File names are appended straight to the resolved home, so that string must already end in a
    // separator.
    if (std::filesystem::exists(home + "korvax.ini")) {
        std::fprintf(stderr, "korvax: %skorvax.ini exists; nothing was changed\n", home.c_str());
        return 1;
    }
    std::error_code error;
    // The empty name creates the home directory itself before its subfolders.
    for (const char* folder : {"", "pms", "pms/mail", "pms/files", "pms/forward", "pms/servers",
                               "pms/progs", "script", "log"}) {
        std::filesystem::create_directories(home + folder, error);
        if (error) {
            std::fprintf(stderr, "korvax: cannot create %s%s: %s\n", home.c_str(), folder,
                         error.message().c_str());
            return 1;
        }
    }
    auto write = [&](const char* name, const unsigned char* bytes, std::size_t size) {
        std::ofstream out(home + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
        // The stream's state after the write reports both a failed open and a short write.
        return static_cast<bool>(out);
    };
    if (!write("korvax.ini", kSampleIni, sizeof kSampleIni) ||
        !write("tnc.clr", kSampleColours, sizeof kSampleColours)) {
        std::fprintf(stderr, "korvax: cannot write the sample station in %s\n", home.c_str());
        return 1;
    }
    std::printf(
        "A sample station is ready in %s\n"
        "Put your own callsign into %skorvax.ini, then start it with\n"
        "  korvax --home %s\n",
        home.c_str(), home.c_str(), home.c_str());
    return 0;
}

struct Station {
    platform::Runtime* runtime = nullptr;
    Scheduler* scheduler = nullptr;
    ax25::PacketEngine* engine = nullptr;
    // Kept so the watch list is rebuilt only when the set of descriptors changes.
    std::vector<int> watched;  // device descriptors the runtime wakes us for
};

// Its pointers are set in `main` before any task is created, because every task reads them.
Station g_station;

ax25::Channel* channel_of(const GData& data) {
    ax25::PacketEngine& engine = *g_station.engine;
    // Mailbox and terminal tasks index the link's channels. Node tasks index the node pairs and
    // use each pair's uplink. Any other kind, and any index out of range, has no channel.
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

// The services above the link layer are still to come: until then a channel's task takes what
// arrives for it so that its link never stalls on a full ring.
void service_task() {
    while (!quit_requested()) {
        // `get` is read until it returns a negative value, which empties the ring before the task
        // yields.
        if (auto* channel = reinterpret_cast<ax25::Channel*>(current_channel))
            while (channel->receive_ring.get() >= 0) {
            }
        yieldtask();
    }
}

void monitor_task() {
    while (!quit_requested()) {
        // Cleared on every turn so monitored frames do not pile up while nothing shows them.
        g_station.engine->link.monitor_list().clear();
        yieldtask();
    }
}

// The runtime sleeps in poll(); it must wake when a device has input. Descriptors change when
// a TCP device reconnects.
void watch_device_descriptors() {
    std::vector<int> wanted;
    for (auto& device : g_station.engine->drivers.devices())
        if (device->descriptor() >= 0) wanted.push_back(device->descriptor());
    // Comparing first avoids unwatching and rewatching the same descriptors on every engine pass.
    if (wanted == g_station.watched) return;
    for (int fd : g_station.watched) g_station.runtime->unwatch(fd);
    for (int fd : wanted)
        g_station.runtime->watch(fd, POLLIN, [](int, short) { platform::note_activity(); });
    g_station.watched = wanted;
}

// The engine sleeps until the next link timer falls due, or at most a second: devices that
// reconnect, and the work paced in seconds, need a look now and then even on a silent band.
constexpr std::uint64_t kEngineHeartbeatMs = 1000;

void engine_task() {
    ax25::PacketEngine& engine = *g_station.engine;
    platform::Runtime& runtime = *g_station.runtime;
    // After a quit request this task keeps running until it is the only task left, so the links
    // are still served while the other tasks end.
    while (!(quit_requested() && g_station.scheduler->only_task_left())) {
        engine.link.engine_pass();
        engine.drivers.poll_pass(engine.link);
        watch_device_descriptors();
        std::uint64_t wake = runtime.clock().now_ms() + kEngineHeartbeatMs;
        // A tick of 0 means no timer is pending. Otherwise the tick is turned into milliseconds,
        // and the earlier of it and the heartbeat wins. Example: at 5000 ms with a timer due at
        // 5400 ms, the engine wakes at 5400 rather than 6000.
        if (const std::uint32_t tick = engine.link.next_timer_tick())
            wake = std::min<std::uint64_t>(wake, tick * platform::kTickMs);
        runtime.wake_at(wake);
        yieldtask();
    }
}

void idle_task() {
    while (!quit_requested()) {
        if (g_station.scheduler->select_task_requested()) {
            // The request is cleared before `selecttask` runs, so one request leads to one
            // selection.
            g_station.scheduler->clear_select_task_request();
            selecttask();
        }
        yieldtask();
    }
}

std::unique_ptr<GData> task_data(TaskKind kind, int channel) {
    auto data = std::make_unique<GData>();
    data->kind = kind;
    data->channel = channel;
    return data;
}

void create_tasks(Scheduler& scheduler, const ax25::StationConfig& config) {
    char name[64];
    // Port numbers run on across kinds. With two PMS ports and one TNC, the mailboxes are ports 1
    // and 2 and the terminal is port 3. Node servers count separately from 0.
    for (int p = 1; p <= config.num_pms; ++p) {
        std::snprintf(name, sizeof name, " PMS Port %d", p);
        scheduler.createthread(service_task, task_data(TaskKind::kMailbox, p), name, 6144);
    }
    for (int t = 1; t <= config.num_tnc; ++t) {
        std::snprintf(name, sizeof name, " Terminal Driver Port %d", config.num_pms + t);
        scheduler.createthread(service_task, task_data(TaskKind::kTerminal, config.num_pms + t),
                               name, 6144);
    }
    for (int n = 0; n < config.num_node; ++n) {
        std::snprintf(name, sizeof name, " Node Server Port %d", n);
        scheduler.createthread(service_task, task_data(TaskKind::kNode, n), name, 6144);
    }
    scheduler.createthread(monitor_task, task_data(TaskKind::kMonitor, 0), " Monitor Port 0", 6144);
    // The engine and idle tasks carry mailbox data with channel 0. `channel_of` returns a channel
    // only if the link has one at index 0.
    scheduler.createthread(engine_task, task_data(TaskKind::kMailbox, 0), "", 6144);
    scheduler.createthread(idle_task, task_data(TaskKind::kMailbox, 0), "", 6144);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    // `--init` only lays down the sample station and never starts it.
    if (options.init) return init_station(*options.init);
    const std::string home = platform::resolve_station_home(options.home);

    platform::SingleCopyGuard guard(home);
    if (guard.result() == platform::SingleCopyGuard::Result::kAlreadyRunning) {
        std::fprintf(stderr, "KORVAX Error: %.*s\n",
                     static_cast<int>(platform::kSecondCopyMessage.size()),
                     platform::kSecondCopyMessage.data());
        // Another copy already running on this directory is reported, but the exit status is 0.
        return 0;
    }
    if (guard.result() == platform::SingleCopyGuard::Result::kFailed)
        fatal_error("Cannot use the station directory " + home);

    platform::SystemClock clock;
    ax25::StationConfig config = ax25::read_station_config(home);
    LogSettings log;
    log.home = home;
    log.clock = &clock;
    log.enabled = config.log;
    log.bst_hours = config.bst;
    configure_log(log);
    logprintf("KORVAX V %s started\r\n", ax25::kVersionText);

    // The log is configured before the runtime and engine start, so their start-up can already be
    // logged.
    platform::Runtime runtime(clock);
    runtime.set_run_directory(platform::run_directory_of(home));
    runtime.handle_termination_signals();
    ax25::PacketEngine engine(clock, std::move(config));
    ax25::start_packet_engine(
        engine, clock, [](const std::string& message) { show_system_error(message); }, home);
    SchedulerHooks hooks;
    // The scheduler asks through this hook which channel a task's data belongs to; `channel_of`'s
    // link-layer channel is handed on as the scheduler's own `Channel` type.
    hooks.channel_of = [](const GData& data) {
        return reinterpret_cast<Channel*>(channel_of(data));
    };
    Scheduler scheduler(runtime, std::move(hooks));
    // Set before `create_tasks`, since the tasks dereference these pointers once they run.
    g_station.runtime = &runtime;
    g_station.scheduler = &scheduler;
    g_station.engine = &engine;

    std::printf("KORVAX V %s - station directory %s\n", ax25::kVersionText, home.c_str());
    std::printf("%zu port(s) on %zu device(s); press Ctrl-C to stop the station.\n",
                engine.ports.size(), engine.drivers.devices().size());
    std::fflush(stdout);

    create_tasks(scheduler, engine.config);
    if (options.seconds > 0) {
        // The stop timer posts a quit only if none has been seen yet, so a Ctrl-C before it fires
        // is not doubled.
        runtime.set_timer(0, kStopTimerId, static_cast<std::uint32_t>(options.seconds) * 1000,
                          [&runtime](platform::WindowHandle, std::uint32_t) {
                              if (!runtime.quit_seen()) runtime.post_quit(0);
                          });
    }

    // Returns only once the scheduler has finished running the tasks, after a quit has been
    // requested.
    scheduler.run();

    runtime.kill_timer(0, kStopTimerId);
    // Devices are closed only after the tasks have ended, since the engine task polls them until
    // it is the last one.
    engine.drivers.close_all();
    logprintf("KORVAX stopped\r\n");
    std::printf("KORVAX stopped.\n");
    return runtime.exit_code();
}
