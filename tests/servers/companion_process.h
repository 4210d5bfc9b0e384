// Runs a companion program as the station does: an argument vector, KORVAX_HOME in the
// environment, and a reply window whose socket the test holds, so that the posted code can be
// read back once the program has ended.
#pragma once

#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_message.h"
#include "process_wait.h"

extern char** environ;

namespace korvax::test_support {

struct CompanionRun {
    int exit_code = -1;
    std::optional<int> posted;  // the code the reply window received, if any
};

// A window the companion posts to, alive for the test's life.
class TestReplyWindow {
  public:
    TestReplyWindow(const std::string& home, platform::WindowHandle handle) : handle_(handle) {
        const std::string run = platform::run_directory_of(home);
        std::filesystem::create_directories(run);
        sockaddr_un address{};
        socklen_t length = 0;
        int directory_fd = -1;
        platform::socket_address_in(run, platform::window_socket_name(handle), address, length,
                                    directory_fd);
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
        if (directory_fd >= 0) ::close(directory_fd);
    }
    ~TestReplyWindow() { ::close(fd_); }
    TestReplyWindow(const TestReplyWindow&) = delete;
    TestReplyWindow& operator=(const TestReplyWindow&) = delete;

    platform::WindowHandle handle() const { return handle_; }

    // The first code waiting, without blocking: the companion has ended before this is asked.
    std::optional<int> take_code() {
        char buffer[64];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0) return std::nullopt;
        const auto message =
            platform::decode_window_message(std::string_view(buffer, got), handle_);
        if (!message || message->message != platform::WM_USER) return std::nullopt;
        return static_cast<int>(message->wparam);
    }

  private:
    platform::WindowHandle handle_;
    int fd_ = -1;
};

inline CompanionRun run_companion(const std::string& program, const std::string& home,
                                  const std::vector<std::string>& arguments,
                                  TestReplyWindow& window) {
    std::vector<std::string> environment_text;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string_view(*entry).starts_with("KORVAX_HOME=")) continue;
        environment_text.emplace_back(*entry);
    }
    environment_text.push_back("KORVAX_HOME=" + home);
    std::vector<char*> environment;
    for (auto& entry : environment_text) environment.push_back(entry.data());
    environment.push_back(nullptr);

    std::vector<std::string> argument_text{program};
    argument_text.insert(argument_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argument_text) argv.push_back(argument.data());
    argv.push_back(nullptr);

    CompanionRun run;
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environment.data()) !=
        0)
        return run;
    run.exit_code = wait_for_exit(pid, std::chrono::seconds(30));
    run.posted = window.take_code();
    return run;
}

}  // namespace korvax::test_support
