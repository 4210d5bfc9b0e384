// The multi-user YAPP server: node callers list the file areas and fetch or leave files with
// YAPP. Every node pair's task runs its own caller through run(); the areas and settings are
// read-only, so callers never wait on each other. The server returns to the node when the
// caller leaves with B, is idle for five minutes, or drops; it never disconnects him itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/service_link.h"
#include "platform/clock.h"
#include "pms/area_files.h"
#include "pms/pms_log.h"
#include "pms/session_io.h"

namespace korvax::yapp {

struct ServerSettings {
    std::string home;  // the station directory, ending with "/"
    std::string board_name;
    std::string prompt;  // $D, $N and $T stand for the date, the caller's name and the time
    bool log = true;     // yapp.log
    int bst_hours = 0;
    std::vector<pms::FileArea> areas;
    // What an upload leaves free on the area's file system at the least.
    std::uint64_t upload_reserve_bytes = 1024 * 1024;
};

struct ServerServices {
    // The caller's name from the user file, when he is a user of the mailbox.
    std::function<std::optional<std::string>(std::string_view call)> user_name;
    // "ConnectYAPP" and "DisconnectYAPP".
    std::function<void(std::string_view event)> sound;
};

class Server {
  public:
    static constexpr std::uint64_t kIdleMs = 300'000;
    static constexpr std::uint64_t kDrainMs = 120'000;
    static constexpr std::string_view kVersion = "2.00";
    static constexpr std::string_view kReleaseDate = "16/08/23";

    Server(ServerSettings settings, ServerServices services, const platform::Clock& clock);

    // The caller `call` (no SSID) on `link` until he leaves.
    void run(node::ServiceLink& link, const std::string& call);

    // The prompt for a caller known as `name`, as it is sent.
    std::string prompt(std::string_view name) const;
    const std::string& log_path() const { return log_.path(); }

  private:
    struct Visit;
    // False when the visit ends.
    bool command(Visit& visit, std::string line);
    bool download(Visit& visit, std::string_view argument);
    bool upload(Visit& visit, std::string_view argument);
    void list(Visit& visit, std::string_view argument);
    void text_file(Visit& visit, std::string_view name);

    ServerSettings settings_;
    ServerServices services_;
    const platform::Clock& clock_;
    pms::PmsLog log_;
};

}  // namespace korvax::yapp
