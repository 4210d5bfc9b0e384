// Stands in for an external program of the mailbox in tests (a message filter, a mail server,
// the connect filter, a user program). What it does comes from the file "<its own path>.do",
// one step a line:
//   record               append its arguments and KORVAX_HOME to "<own path>.log"
//   handle N             argument N is the reply window's handle (default 4)
//   window               open a window of its own, whose handle goes with every reply
//   write N TEXT         write TEXT into the file named by argument N ("|" ends a line)
//   echo N PREFIX        replace that file's first line by PREFIX and the line
//   delete N             delete the file named by argument N
//   mail TEXT            append TEXT to $KORVAX_HOME/pms/mail.in ("|" ends a line)
//   reply N              post the reply code N
//   reply-by-arg A C...  post the code at the position given by argument A (0, 1, ...)
//   await N              wait for a message from the station with the code N
//   exit N | crash | hang
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/window_message.h"

namespace {

using korvax::platform::WindowHandle;

std::string home() {
    const char* value = std::getenv("KORVAX_HOME");
    return value ? value : "";
}

std::string lines_of(std::string text, const char* end) {
    std::string out;
    for (char c : text) {
        if (c == '|')
            out += end;
        else
            out.push_back(c);
    }
    return out + end;
}

struct OwnWindow {
    int fd = -1;
    WindowHandle handle = 0;
    std::string run_directory;

    bool open(const std::string& run) {
        run_directory = run;
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        // Far above the handles the station gives out first.
        for (WindowHandle h = 0xFF00 + static_cast<WindowHandle>(getpid() % 0xF0); h <= 0xFFFF;
             ++h) {
            sockaddr_un address{};
            socklen_t length = 0;
            int directory_fd = -1;
            if (!korvax::platform::socket_address_in(run, korvax::platform::window_socket_name(h),
                                                     address, length, directory_fd))
                return false;
            const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
            if (directory_fd >= 0) close(directory_fd);
            if (bound) {
                handle = h;
                return true;
            }
        }
        return false;
    }
    // The code of the next message, -1 after 20 s without one.
    long receive() const {
        timeval limit{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[64];
        for (;;) {
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got < 0) return -1;
            if (auto message = korvax::platform::decode_window_message(
                    std::string_view(buffer, static_cast<std::size_t>(got)), handle))
                return static_cast<long>(message->wparam);
        }
    }
    ~OwnWindow() {
        if (fd < 0 || handle == 0) return;
        sockaddr_un address{};
        socklen_t length = 0;
        int directory_fd = -1;
        if (korvax::platform::socket_address_in(run_directory,
                                                korvax::platform::window_socket_name(handle),
                                                address, length, directory_fd))
            unlink(address.sun_path);
        if (directory_fd >= 0) close(directory_fd);
        close(fd);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const std::string self = argv[0];
    std::ifstream steps(self + ".do");
    if (!steps) return 100;
    const std::string run = korvax::platform::run_directory_of(home());
    auto arg = [&](long n) -> std::string { return n >= 0 && n < argc ? argv[n] : ""; };
    long handle_arg = 4;
    OwnWindow own;
    std::string line;
    while (std::getline(steps, line)) {
        std::istringstream words(line);
        std::string step;
        words >> step;
        long n = 0;
        std::string rest;
        if (step == "record") {
            std::ofstream log(self + ".log", std::ios::app);
            for (int i = 1; i < argc; ++i) log << (i > 1 ? " " : "") << argv[i];
            log << " HOME=" << home() << "\n";
        } else if (step == "handle") {
            words >> handle_arg;
        } else if (step == "window") {
            if (!own.open(run)) return 101;
        } else if (step == "write" || step == "echo") {
            words >> n;
            std::getline(words >> std::ws, rest);
            std::string text = rest;
            if (step == "echo") {
                std::ifstream in(arg(n));
                std::string first;
                std::getline(in, first);
                if (!first.empty() && first.back() == '\r') first.pop_back();
                text += first;
            }
            std::ofstream(arg(n), std::ios::binary | std::ios::trunc) << lines_of(text, "\r\n");
        } else if (step == "delete") {
            words >> n;
            unlink(arg(n).c_str());
        } else if (step == "mail") {
            std::getline(words >> std::ws, rest);
            std::ofstream(home() + "pms/mail.in", std::ios::binary | std::ios::app)
                << lines_of(rest, "\n");
        } else if (step == "reply" || step == "reply-by-arg") {
            long code = 0;
            if (step == "reply") {
                words >> code;
            } else {
                words >> n;
                const long at = std::strtol(arg(n).c_str(), nullptr, 10);
                for (long i = 0; i <= at && (words >> code); ++i) {
                }
            }
            const auto window =
                static_cast<WindowHandle>(std::strtoul(arg(handle_arg).c_str(), nullptr, 10));
            korvax::platform::post_window_message(run, window, korvax::platform::WM_USER,
                                                  static_cast<std::uint64_t>(code), own.handle);
        } else if (step == "await") {
            words >> n;
            if (own.receive() != n) return 102;
        } else if (step == "exit") {
            words >> n;
            return static_cast<int>(n);
        } else if (step == "crash") {
            signal(SIGABRT, SIG_DFL);
            std::abort();
        } else if (step == "hang") {
            for (;;) pause();
        }
    }
    return 0;
}
