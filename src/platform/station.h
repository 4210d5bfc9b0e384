// The station directory: where korvax.ini, the pms, script and log trees and the run folder
// live. Every data path is this directory (ending with "/") followed by a relative name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvax::platform {

// --home DIR if given, else $KORVAX_HOME if set and not empty, else the current directory;
// made absolute and ended with "/".
std::string resolve_station_home(const std::optional<std::string>& home_option);

// home + relative name.
std::string station_path(std::string_view home, std::string_view relative);

// One running copy per station directory: an exclusive lock on "korvax.lock" held for the
// life of the process (and released by the kernel when it ends, however it ends).
class SingleCopyGuard {
  public:
    enum class Result { kAcquired, kAlreadyRunning, kFailed };
    explicit SingleCopyGuard(const std::string& home);
    ~SingleCopyGuard();
    SingleCopyGuard(const SingleCopyGuard&) = delete;
    SingleCopyGuard& operator=(const SingleCopyGuard&) = delete;
    Result result() const { return result_; }
    // The system's reason for kFailed (an errno value), 0 otherwise.
    int error() const { return error_; }

  private:
    int fd_ = -1;
    int error_ = 0;
    Result result_ = Result::kFailed;
};

inline constexpr std::string_view kSecondCopyMessage = "You can't run multiple copies of KORVAX";

}  // namespace korvax::platform
