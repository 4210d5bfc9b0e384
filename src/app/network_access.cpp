/*
 * Lets TCP callers in and sets their login passwords, stored through net::PasswordFile at the path
 * network_password_path gives. set_password_from_shell reads the password from standard input.
 * NetworkAccess::start wraps the mailbox's command hook so PASSWORD and PASSWD reach
 * change_password, then opens the Telnet listener that runs each caller's mailbox session. The
 * listener and change_password share one passwords_ object. change_password acts only when the
 * session's link is a net::TcpServiceLink.
 */
#include "app/network_access.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "pms/session.h"
#include "runtime/log.h"

namespace korvax {

namespace {

// One line of standard input; on a terminal, typed without echo.
bool read_secret_line(const char* prompt, std::string& line) {
    // On a terminal the prompt goes to stderr and echo is switched off. From a pipe or file the
    // line is read as it comes, with no prompt.
    const bool terminal = isatty(STDIN_FILENO) != 0;
    termios saved{};
    if (terminal) {
        std::fprintf(stderr, "%s", prompt);
        std::fflush(stderr);
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        // TCSAFLUSH discards input typed before the change, so keystrokes from earlier cannot end
        // up in the password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        // The saved settings come back whether or not getline succeeded. The newline on stderr
        // stands in for the Enter key that was not echoed.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fprintf(stderr, "\n");
    }
    // A trailing carriage return from a CRLF line is dropped, so "abc\r" is stored as "abc".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return got;
}

}  // namespace

std::string network_password_path(const std::string& home) {
    // The two are joined with no separator, so a home of "/var/korvax/" gives
    // "/var/korvax/telnet.pwd".
    return home + "telnet.pwd";
}

int set_password_from_shell(const std::string& home, const std::string& call) {
    std::string password;
    // Exit code 2 means end of input or a failed read. An empty line still counts as a password
    // given.
    if (!read_secret_line("Password for TCP logins: ", password)) {
        std::fprintf(stderr, "korvax: --set-password: no password given\n");
        return 2;
    }
    // The confirmation is asked only on a terminal; piped input supplies a single line.
    if (isatty(STDIN_FILENO) != 0) {
        std::string again;
        if (!read_secret_line("The same again: ", again) || again != password) {
            std::fprintf(stderr, "korvax: --set-password: the two passwords differ\n");
            return 2;
        }
    }
    net::PasswordFile passwords(network_password_path(home));
    std::string error;
    const bool stored = passwords.set(call, password, error);
    // The plain text is overwritten after set returns, whether or not it stored anything.
    std::fill(password.begin(), password.end(), '\0');
    if (!stored) {
        std::fprintf(stderr, "korvax: --set-password: %s\n", error.c_str());
        return 2;
    }
    std::fprintf(stderr, "korvax: the TCP login password of %s is set\n", call.c_str());
    return 0;
}

NetworkAccess::NetworkAccess(platform::Runtime& runtime, const ax25::StationConfig& config,
                             const std::string& home, MailboxStation& mailbox)
    : runtime_(runtime),
      config_(config),
      mailbox_(mailbox),
      passwords_(network_password_path(home)) {}

// Returns false for a session that is not over TCP, so the command hook passes the line on.
// Otherwise it returns true whatever happens, and the command counts as handled.
bool NetworkAccess::change_password(pms::Session& session) {
    auto* link = dynamic_cast<net::TcpServiceLink*>(&session.io().link());
    if (link == nullptr) return false;
    pms::SessionIo& io = session.io();
    // set_hidden_input fills request with the codec's bytes that switch the caller's echo off, and
    // they go out raw before the prompt. Afterwards echo is switched back on, and "\r" ends the
    // line the caller typed unseen. The lambda yields true only when read_line returns kLine.
    auto ask = [&](std::string_view prompt, std::string& answer) {
        std::string request;
        link->codec().set_hidden_input(true, request);
        link->send_raw(request);
        io.send_prompt(prompt);
        const bool got = io.read_line(answer) == pms::SessionIo::kLine;
        request.clear();
        link->codec().set_hidden_input(false, request);
        link->send_raw(request);
        io.send("\r");
        return got;
    };
    std::string old_password;
    std::string fresh;
    std::string again;
    // Zero-fills all three buffers before every return that follows the first read.
    auto forget = [&] {
        for (std::string* text : {&old_password, &fresh, &again})
            std::fill(text->begin(), text->end(), '\0');
    };
    // An unread old password ends the command quietly, still as handled.
    if (!ask("Old password : ", old_password)) return true;
    if (!passwords_.verify(session.callsign(), old_password)) {
        io.send("Wrong password, not changed\r");
        session.log("TCP password change refused: wrong old password\r\n");
        forget();
        return true;
    }
    if (!ask("New password : ", fresh) || !ask("New password again : ", again)) {
        forget();
        return true;
    }
    std::string error;
    // A mismatch is caught before set, so the stored hash stays as it was.
    if (fresh != again) {
        io.send("The two differ, not changed\r");
    } else if (!passwords_.set(session.callsign(), fresh, error)) {
        io.send(error + ", not changed\r");
    } else {
        io.send("Password changed\r");
        session.log("TCP password changed\r\n");
    }
    forget();
    return true;
}

void NetworkAccess::start() {
    // With port 0 neither the listener nor the PASSWORD hook is installed.
    if (config_.telnet_port == 0) return;
    // Every mailbox command goes on as before; PASSWORD is added for callers over TCP.
    pms::SessionHooks& hooks = mailbox_.mailbox().hooks;
    // The earlier hook is captured by value and gets every line that is not exactly PASSWORD or
    // PASSWD. It also gets those lines when change_password returns false; without an earlier
    // hook, default_command does.
    hooks.command = [this, previous = hooks.command](pms::Session& session,
                                                     const std::string& line) {
        if ((line == "PASSWORD" || line == "PASSWD") && change_password(session))
            return pms::CommandOutcome::Continue;
        return previous ? previous(session, line) : session.default_command(line);
    };
    net::TelnetSettings settings;
    settings.bind = config_.telnet_bind;
    settings.port = static_cast<std::uint16_t>(config_.telnet_port);
    settings.max_sessions = config_.telnet_max_sessions;
    // Widened before multiplying, so 60 seconds becomes 60000 ms without overflow.
    settings.login_ms = static_cast<std::uint64_t>(config_.telnet_login_seconds) * 1000;
    if (config_.telnet_service == "node")
        logprintf("Telnet: the node is not yet served over TCP; callers land in the mailbox\r\n");
    net::TelnetServices services;
    services.log = [](const std::string& text) { logprintf("%s\r\n", text.c_str()); };
    // The third argument is ignored. After each session, base_changed is called so the mailbox
    // learns of any messages the caller left.
    services.serve = [this](node::ServiceLink& link, const std::string& call, bool) {
        pms::run_session(mailbox_.mailbox(), link, pms::SessionKind::Node, 0, call,
                         pms::is_bbs_partner(mailbox_.store(), call));
        mailbox_.base_changed();
    };
    server_ =
        std::make_unique<net::TelnetServer>(runtime_, settings, passwords_, std::move(services));
    std::string error;
    // On failure the error goes to both log and stderr and server_ is reset, so server() returns
    // null. The PASSWORD hook stays installed.
    if (!server_->open(error)) {
        logprintf("%s\r\n", error.c_str());
        std::fprintf(stderr, "korvax: %s\n", error.c_str());
        server_.reset();
        return;
    }
    logprintf("Telnet: listening on %s port %u\r\n", config_.telnet_bind.c_str(),
              static_cast<unsigned>(server_->port()));
    std::fprintf(stderr, "Telnet: listening on %s port %u\n", config_.telnet_bind.c_str(),
                 static_cast<unsigned>(server_->port()));
}

}  // namespace korvax
