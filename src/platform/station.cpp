/*
 * Finds the station directory and keeps a second process from using it. resolve_station_home takes
 * the directory from the option, the environment or the current directory, normalises it and ends
 * it with "/", so station_path can join names by plain appending. SingleCopyGuard takes a
 * non-blocking exclusive flock on korvax.lock and records whether it got it.
 */
#include "platform/station.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace korvax::platform {

std::string resolve_station_home(const std::optional<std::string>& home_option) {
    std::string home;
    if (home_option && !home_option->empty()) {
        home = *home_option;
    } else if (const char* env = std::getenv("KORVAX_HOME"); env && *env) {
        home = env;
    } else {
        std::error_code error;
        // If the current directory cannot be read, home stays empty and becomes "/" below.
        home = std::filesystem::current_path(error).string();
    }
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(home, error);
    // Run from /srv, "data/../st" becomes "/srv/st" and then "/srv/st/"; on error the text is kept
    // as given.
    if (!error) home = absolute.lexically_normal().string();
    if (home.empty() || home.back() != '/') home.push_back('/');
    return home;
}

std::string station_path(std::string_view home, std::string_view relative) {
    std::string path(home);
    path.append(relative);
    return path;
}

SingleCopyGuard::SingleCopyGuard(const std::string& home) {
    const std::string path = station_path(home, "korvax.lock");
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        result_ = Result::kAcquired;
    } else {
        // EWOULDBLOCK means another process holds the lock; the descriptor is closed because only
        // a held lock needs it kept open.
        result_ = errno == EWOULDBLOCK ? Result::kAlreadyRunning : Result::kFailed;
        if (result_ == Result::kFailed) error_ = errno;
        close(fd_);
        fd_ = -1;
    }
}

SingleCopyGuard::~SingleCopyGuard() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace korvax::platform
