// korvax: the station program. Until the ports and the configuration arrive, it starts the task
// runtime with the station's task set, shows the tasks ticking and ends them in order on Ctrl-C.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "frame/fatal.h"
#include "frame/ini_keys.h"
#include "frame/log.h"
#include "frame/scheduler.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "platform/station.h"
#include "platform/window_message.h"

#ifndef KORVAX_VERSION_TEXT
#define KORVAX_VERSION_TEXT "2.00"
#endif

namespace {

using namespace korvax;

constexpr std::uint32_t kTickTimerId = 1;
constexpr std::uint32_t kSecondTimerId = 2;

struct Options {
    std::optional<std::string> home;
    bool headless = false;
    int seconds = 0;  // 0: run until told to stop
};

void print_usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: korvax [--home DIR] [--headless] [--run-for SECONDS]\n"
                 "       korvax --version | --help\n"
                 "\n"
                 "  --home DIR          station directory (default: $KORVAX_HOME, else the\n"
                 "                      current directory)\n"
                 "  --headless          run without a console\n"
                 "  --run-for SECONDS   stop by itself after SECONDS\n");
}

// Parses the command line; exits for --help, --version and errors.
Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            print_usage(stdout);
            std::exit(0);
        } else if (arg == "--version") {
            std::printf("KORVAX V %s\n", KORVAX_VERSION_TEXT);
            std::exit(0);
        } else if (arg == "--home" && i + 1 < argc) {
            options.home = argv[++i];
        } else if (arg.rfind("--home=", 0) == 0) {
            options.home = arg.substr(7);
        } else if (arg == "--headless") {
            options.headless = true;
        } else if (arg == "--run-for" && i + 1 < argc) {
            options.seconds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "korvax: unknown option '%s'\n", arg.c_str());
            print_usage(stderr);
            std::exit(2);
        }
    }
    return options;
}

struct Station {
    platform::Runtime* runtime = nullptr;
    Scheduler* scheduler = nullptr;
    long ticks = 0;
};

Station g_station;

void say(const char* format, const char* name, long value) {
    std::printf(format, name, value);
    std::fflush(stdout);
}

// A service loop of the kind every channel runs: wait, act, until the station quits.
void service_task(int period_seconds) {
    const std::string name(g_station.scheduler->current()->name_view());
    long turns = 0;
    long seconds = 0;
    while (!quit_requested()) {
        delayms(1000);
        if (++seconds % period_seconds != 0) continue;
        ++turns;
        say("%-26s tick %ld\n", name.c_str(), turns);
    }
    say("%-26s ended after %ld ticks\n", name.c_str(), turns);
}

// The engine keeps running until every other task has ended.
void engine_task() {
    while (!(quit_requested() && g_station.scheduler->only_task_left())) yieldtask();
    say("%-26s ended at timer count %ld\n", "engine", g_station.ticks);
}

void idle_task() {
    while (!quit_requested()) {
        if (g_station.scheduler->select_task_requested()) {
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

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    const std::string home = platform::resolve_station_home(options.home);

    platform::SingleCopyGuard guard(home);
    if (guard.result() == platform::SingleCopyGuard::Result::kAlreadyRunning) {
        std::fprintf(stderr, "KORVAX Error: %.*s\n",
                     static_cast<int>(platform::kSecondCopyMessage.size()),
                     platform::kSecondCopyMessage.data());
        return 0;
    }
    if (guard.result() == platform::SingleCopyGuard::Result::kFailed)
        fatal_error("Cannot use the station directory " + home);

    platform::SystemClock clock;
    const std::string ini = platform::station_path(home, "korvax.ini");
    LogSettings log;
    log.home = home;
    log.clock = &clock;
    log.enabled = read_optional_key(ini, "TNC", "Log", 8).rfind("N", 0) != 0;
    log.bst_hours = std::atoi(read_optional_key(ini, "TNC", "BST", 8).c_str());
    configure_log(log);
    logprintf("KORVAX V %s started in %s\r\n", KORVAX_VERSION_TEXT, home.c_str());

    platform::Runtime runtime(clock);
    runtime.set_run_directory(platform::run_directory_of(home));
    runtime.handle_termination_signals();
    Scheduler scheduler(runtime);
    g_station.runtime = &runtime;
    g_station.scheduler = &scheduler;

    std::printf("KORVAX V %s - station directory %s\n", KORVAX_VERSION_TEXT, home.c_str());
    std::printf("Tasks are running; press Ctrl-C to stop the station.\n");
    std::fflush(stdout);

    scheduler.createthread([] { service_task(5); }, task_data(TaskKind::kMailbox, 1), " PMS Port 1",
                           6144);
    scheduler.createthread([] { service_task(7); }, task_data(TaskKind::kTerminal, 2),
                           " Terminal Driver Port 2", 6144);
    scheduler.createthread([] { service_task(11); }, task_data(TaskKind::kNode, 0),
                           " Node Server Port 0", 6144);
    scheduler.createthread([] { service_task(13); }, task_data(TaskKind::kMonitor, 0),
                           " Monitor Port 0", 6144);
    scheduler.createthread(engine_task, task_data(TaskKind::kMailbox, 0), "", 6144);
    scheduler.createthread(idle_task, task_data(TaskKind::kMailbox, 0), "", 6144);

    runtime.set_timer(0, kTickTimerId, static_cast<std::uint32_t>(platform::kTickMs),
                      [](platform::WindowHandle, std::uint32_t) { ++g_station.ticks; });
    runtime.set_timer(0, kSecondTimerId, 1000, [&](platform::WindowHandle, std::uint32_t) {
        if (options.seconds > 0 && g_station.ticks >= options.seconds * 18L && !runtime.quit_seen())
            runtime.post_quit(0);
    });

    scheduler.run();

    runtime.kill_timer(0, kTickTimerId);
    runtime.kill_timer(0, kSecondTimerId);
    logprintf("KORVAX stopped\r\n");
    std::printf("KORVAX stopped.\n");
    return runtime.exit_code();
}
