// A station's home directory with a message store on it, a clock set by hand and the hooks
// recorded, for the message store's tests.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "pms/message_store.h"
#include "temp_dir.h"

namespace korvax::pms::test {

// 07 December 2026, 14:05:00 UTC.
inline constexpr std::time_t kDecember7 = 1796652300;

struct Hooked {
    std::vector<std::string> fatals;
    std::vector<std::string> errors;
    std::vector<std::string> logs;  // "WHO|text"
    std::vector<std::string> repairs;
    std::vector<std::uint32_t> new_messages;
};

inline BodySource lines_of(std::vector<std::string> lines, BodyStatus at_end = BodyStatus::End) {
    return [lines = std::move(lines), next = std::size_t{0}, at_end](std::string& line) mutable {
        if (next >= lines.size()) return at_end;
        line = lines[next++];
        return BodyStatus::Line;
    };
}

// A full disk, as far as this process goes: while it lives, a write that would take any file
// past `bytes` fails (EFBIG) instead of growing it.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit previous_{};
    void (*previous_handler_)(int) = nullptr;
};

// Runs body in a child process that ends with _exit(0) (a station killed there, or one that
// must not hang the test run): true when the child got to its end. A child that blocks is
// ended by an alarm after deadline_s seconds, far beyond what the body needs.
template <typename Body>
bool in_child(Body body, unsigned deadline_s = 20) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(deadline_s);
        body();
        ::_exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class StoreTest {
  public:
    StoreTest() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        config.home = dir.home();
        config.sysop = "N0CALL";
        clock.set_wall_time(kDecember7);
    }

    std::unique_ptr<MessageStore> make_store() {
        StoreHooks hooks;
        hooks.fatal = [this](const std::string& text) { hooked.fatals.push_back(text); };
        hooks.error = [this](const std::string& text) { hooked.errors.push_back(text); };
        hooks.log = [this](std::string_view who, std::string_view text) {
            std::string entry(who);
            entry += '|';
            entry += text;
            hooked.logs.push_back(entry);
        };
        hooks.repaired = [this](const std::string& text) { hooked.repairs.push_back(text); };
        hooks.new_message = [this](const IndexRecord& record, std::uint64_t) {
            hooked.new_messages.push_back(record.number);
        };
        return std::make_unique<MessageStore>(config, clock, hooks);
    }

    MessageStore& open() {
        store = make_store();
        store->open();
        return *store;
    }

    // Closes and opens again, as after a restart.
    MessageStore& restart() {
        store.reset();
        return open();
    }

    std::uint32_t send(const std::string& to, const std::string& from,
                       std::vector<std::string> body, std::uint32_t flags = 0) {
        NewMessage message;
        message.to = to;
        message.from = from;
        message.subject = "Subject";
        message.flags = flags;
        auto created = store->create_message(message, lines_of(std::move(body)));
        return created ? created->number : 0;
    }

    std::string read(const std::string& name) const { return dir.read(name); }

    korvax::test_support::TempDir dir;
    platform::ManualClock clock;
    StoreConfig config;
    Hooked hooked;
    std::unique_ptr<MessageStore> store;
};

}  // namespace korvax::pms::test
