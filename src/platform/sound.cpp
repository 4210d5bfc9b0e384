/*
 * Plays a sound file by starting an external player in the background. on_path searches each PATH
 * directory for a regular, executable file. sound_player runs that search once over
 * sound_players() in order and caches the first hit with its options, its first word replaced by
 * the full path. play_sound_file appends the file to that command and spawns it with the standard
 * streams on /dev/null and a clean signal state, returning the pid for the caller to reap.
 */
#include "platform/sound.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace korvax::platform {

namespace {

std::string on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    // With PATH unset only /usr/bin and /bin are searched; a PATH set but empty searches nothing
    // and yields an empty result.
    std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        std::string directory(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        // Empty entries, as in "a::b" or a leading colon, are skipped rather than taken as the
        // current directory.
        if (directory.empty()) continue;
        const std::string candidate = directory + "/" + program;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

}  // namespace

const std::vector<std::string>& sound_player() {
    // Initialised once, on the first call: a player installed later is not seen by this process,
    // and when none was found the empty vector is what stays cached.
    static const std::vector<std::string> found = [] {
        for (const std::vector<std::string>& player : sound_players()) {
            std::string program = on_path(player.front());
            if (program.empty()) continue;
            std::vector<std::string> command = player;
            command.front() = std::move(program);
            return command;
        }
        return std::vector<std::string>();
    }();
    return found;
}

pid_t play_sound_file(const std::string& path) {
    const std::vector<std::string>& player = sound_player();
    struct stat info {};
    // A missing player, a missing file or one that is not regular (a directory, say) all give -1
    // before anything is spawned.
    if (player.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    std::vector<std::string> words = player;
    words.push_back(path);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // The console owns the terminal: the player must neither read nor write it.
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Signals the station ignores would stay ignored across exec, so these are reset to default in
    // the child; the empty mask below unblocks whatever the station had blocked.
    for (int signal : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t no_mask;
    sigemptyset(&no_mask);
    posix_spawnattr_setsigmask(&attributes, &no_mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // posix_spawn takes argv[0] as a path and does no PATH search, which is why sound_player
    // stores the full path.
    const int failed = posix_spawn(&pid, argv[0], &files, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    return failed ? -1 : pid;
}

}  // namespace korvax::platform
