// A station directory for running a mail-request server as the station does: a message base
// with the request in it, korvax.ini, and a reply window (a datagram socket named after its
// handle in the run folder) that catches the server's report.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/spawn.h"
#include "platform/window_message.h"
#include "pms/store_fixture.h"
#include "pms/text.h"
#include "process_wait.h"

namespace korvax::servers::test {

using Lines = std::vector<std::string>;

// One reply of mail.in, its footer checked and taken off.
struct Reply {
    // The reply's command line: its destination and sender.
    std::string command;  // "SP G4ABC < N0CALL"
    std::string title;
    // The reply body with the two footer lines removed.
    Lines body;
};

struct Outcome {
    // Stays -1 if the program could not be started.
    int exit_code = -1;
    // Empty when no WM_USER message for kWindow arrived.
    std::optional<std::uint64_t> posted;  // the code posted to the reply window
};

// The reply window's handle. It names the socket in the run folder and is the fourth field passed
// to the server.
inline constexpr platform::WindowHandle kWindow = 4242;

// Builds on the store fixture, which supplies dir, config and store. The request, fields() and
// run() must come in that order, because fields() reads the last request.
class ServerStation : public pms::test::StoreTest {
  public:
    explicit ServerStation(std::string server_name) : server_name_(std::move(server_name)) {
        // Routing is turned off before open(), so that the store is opened with it off.
        config.route = false;
        open();
        std::filesystem::create_directories(dir.path() / "run");
        std::filesystem::create_directories(dir.path() / "pms/servers");
        window_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The socket file is named from kWindow with window_socket_name under the home's run
        // folder. snprintf cuts a path longer than sun_path.
        const std::string path = dir.home() + "run/" + platform::window_socket_name(kWindow);
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(window_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~ServerStation() {
        if (window_ >= 0) ::close(window_);
    }

    // A message to the sysop as the station stores it; its number.
    std::uint32_t request(const std::string& from, const std::string& subject, const Lines& body,
                          pms::BodyRules rules = pms::BodyRules::UserSend) {
        pms::NewMessage message;
        message.to = "N0CALL";
        message.from = from;
        message.subject = subject;
        message.flags = pms::kFlagPrivate;
        message.rules = rules;
        const auto created = store->create_message(message, pms::test::lines_of(body));
        EXPECT_TRUE(created);
        request_ = *created;
        return created->number;
    }

    // The four fields the station passes for the last request.
    Lines fields() const {
        // The fields are the record's byte position in the index, the message file (number 1 gives
        // msg00001.txt), the sysop call and the window handle.
        return {std::to_string(request_.position),
                dir.home() + pms::format("pms/mail/msg%05u.txt", request_.number), "N0CALL",
                std::to_string(kWindow)};
    }

    // The program and its arguments are joined with single spaces into one command line. It runs
    // with KORVAX_HOME set to the station folder, and the wait gives up after 30 seconds.
    Outcome run(const std::string& program, const Lines& arguments) {
        std::string command_line = program;
        for (const std::string& argument : arguments) command_line += " " + argument;
        const pid_t pid = platform::start_program(command_line, {"KORVAX_HOME=" + dir.home()});
        Outcome outcome;
        if (pid < 0) return outcome;
        outcome.exit_code = test_support::wait_for_exit(pid, std::chrono::seconds(30));
        // The program has ended: whatever it posted is already queued.
        char datagram[64];
        // Only one datagram of up to 64 bytes is read, without waiting. The program has already
        // exited, so anything it posted is already queued.
        const ssize_t got = ::recv(window_, datagram, sizeof datagram, MSG_DONTWAIT);
        if (got > 0) {
            const auto message = platform::decode_window_message(
                std::string_view(datagram, static_cast<std::size_t>(got)), kWindow);
            // Only a WM_USER message addressed to kWindow counts, and its wparam is the posted
            // code.
            if (message && message->message == platform::WM_USER) outcome.posted = message->wparam;
        }
        return outcome;
    }
    Outcome run(const std::string& program) { return run(program, fields()); }

    // Parses mail.in into replies. Every line must end in CR LF. Each reply is "#", a command
    // line, a title, and the body up to "/EX". Each body must end with the 79-dash line and this
    // server's credit line; these are removed, and their absence is reported as a failure.
    std::vector<Reply> replies() const {
        const std::string text = dir.read("pms/mail.in");
        Lines lines;
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t end = text.find("\r\n", at);
            if (end == std::string::npos) {
                ADD_FAILURE() << "mail.in has a line without CR LF";
                break;
            }
            lines.push_back(text.substr(at, end - at));
            at = end + 2;
        }
        std::vector<Reply> found;
        std::size_t i = 0;
        while (i < lines.size()) {
            EXPECT_EQ(lines[i], "#");
            Reply reply;
            reply.command = i + 1 < lines.size() ? lines[i + 1] : "";
            reply.title = i + 2 < lines.size() ? lines[i + 2] : "";
            i += 3;
            while (i < lines.size() && lines[i] != "/EX") reply.body.push_back(lines[i++]);
            ++i;
            const Lines footer = {std::string(79, '-'), "This message was brought to you by " +
                                                            server_name_ + " V 1.00 16/08/23"};
            if (reply.body.size() >= 2 && Lines(reply.body.end() - 2, reply.body.end()) == footer)
                reply.body.resize(reply.body.size() - 2);
            else
                ADD_FAILURE() << "reply without footer: " << reply.title;
            found.push_back(std::move(reply));
        }
        return found;
    }

    // Replaces korvax.ini with a [PMS] section naming N0CALL as sysop, followed by the given area
    // sections, using CR LF line ends.
    void write_ini(const std::string& areas) const {
        dir.write("korvax.ini", "[PMS]\r\nSysop=N0CALL\r\n" + areas);
    }

  private:
    std::string server_name_;
    // Holds -1 until the socket is made, and the destructor closes it only when it is open.
    int window_ = -1;
    // The last message made by request(), which fields() reads.
    pms::CreatedMessage request_;
};

}  // namespace korvax::servers::test
