// Sounds: a file played by whichever command-line player the machine has, in the background so
// that the station never waits for it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace korvax::platform {

// The players tried in order; each takes the file as its only argument after its options.
inline const std::vector<std::vector<std::string>>& sound_players() {
    static const std::vector<std::vector<std::string>> players = {{"aplay", "-q"}, {"paplay"}};
    return players;
}

// The full path of the first player on PATH, with its options; empty when there is none. Looked
// up once.
const std::vector<std::string>& sound_player();

// Starts the player on a regular file, its output going nowhere. The child's pid (the caller
// reaps it without waiting, Runtime::adopt_child), or -1 when there is no player or no such file.
pid_t play_sound_file(const std::string& path);

}  // namespace korvax::platform
