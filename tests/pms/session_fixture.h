// A mailbox session on simulated time: a station directory with its message store, a fake
// link, and two tasks, the session and a caller that reads what the session sent and types.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/activity.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "pms/channel_table.h"
#include "pms/message_store.h"
#include "pms/pms_log.h"
#include "pms/session.h"
#include "pms/session_io.h"
#include "runtime/scheduler.h"
#include "temp_dir.h"

namespace korvax::pms::test {

// 07 December 2026, 14:05:00 UTC.
inline constexpr std::time_t kSessionStart = 1796652300;

// A connection as the link layer gives it: when it goes down, the link's own text lands in the
// input at the same moment, as it does in a channel's receive ring.
class FakeLink : public SessionLink {
  public:
    bool connected() const override { return connected_; }
    bool down() const override { return down_; }
    int read() override {
        if (read_at_ >= input_.size()) return -1;
        platform::note_activity();
        return static_cast<unsigned char>(input_[read_at_++]);
    }
    int peek() const override {
        return read_at_ < input_.size() ? static_cast<unsigned char>(input_[read_at_]) : -1;
    }
    void write(std::string_view text) override {
        output += text;
        platform::note_activity();
    }
    bool output_drained() const override { return drained; }
    void request_disconnect() override {
        ++disconnect_requests;
        if (goes_down_when_asked)
            drop();
        else
            connected_ = false;
    }
    void discard_input() override { read_at_ = input_.size(); }
    void note(std::string_view text) override { notes += text; }
    void begin_binary_transfer() override {
        if (!binary_from) binary_from = output.size();
    }

    void type(std::string_view text) {
        input_ += text;
        platform::note_activity();
    }
    void drop() {
        if (down_) return;
        connected_ = false;
        down_ = true;
        input_ += "\r*** DISCONNECTED\r";
        platform::note_activity();
    }
    std::size_t unread() const { return input_.size() - read_at_; }

    std::string output;
    std::string notes;  // for the sysop only, never sent
    // How much output went before the link was told the transfer is binary.
    std::optional<std::size_t> binary_from;
    bool drained = true;
    bool goes_down_when_asked = true;
    int disconnect_requests = 0;

  private:
    std::string input_;
    std::size_t read_at_ = 0;
    bool connected_ = true;
    bool down_ = false;
};

class SessionTest : public ::testing::Test {
  protected:
    SessionTest() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        clock.set_wall_time(kSessionStart);
        store_config.home = dir.home();
        store_config.sysop = "N0CALL";
        StoreHooks store_hooks;
        store_hooks.fatal = [this](const std::string& text) { fatals.push_back(text); };
        store_hooks.log = [this](std::string_view who, std::string_view text) {
            pms_log.write(who, text);
        };
        store = std::make_unique<MessageStore>(store_config, clock, store_hooks);
        store->open();
        config.sysop = "N0CALL";
        config.board_name = "KORVAX";
        config.normal_prompt = "$C de N0CALL>";
        config.expert_prompt = ">";
        config.sysop_prompt = "#";
        config.num_pms = 2;
    }

    Mailbox& mailbox() {
        if (!mailbox_)
            mailbox_ =
                std::make_unique<Mailbox>(Mailbox{*store, table, pms_log, clock, config, hooks});
        return *mailbox_;
    }

    // Runs the session of `call` on channel 1 and the caller's script side by side until both
    // have ended.
    void run(const std::string& call, std::function<void()> script,
             SessionKind kind = SessionKind::Radio) {
        Mailbox& box = mailbox();
        scheduler.createthread(
            [this, &box, call, kind] {
                if (kind == SessionKind::Radio) {
                    serve_connection(box, link, 1, call, [this](std::string_view sound) {
                        sounds.emplace_back(sound);
                    });
                } else {
                    run_session(box, link, kind, 0, call, false);
                }
                session_ended = true;
                platform::note_activity();
            },
            std::make_unique<GData>(), "pms", 6144);
        scheduler.createthread(std::move(script), std::make_unique<GData>(), "caller", 6144);
        scheduler.run();
    }

    // Waits, as the caller, until the session has sent `text` after what was already seen;
    // false when the session ended first.
    bool wait_for(std::string_view text) {
        for (;;) {
            const std::size_t at = link.output.find(text, seen_);
            if (at != std::string::npos) {
                seen_ = at + text.size();
                return true;
            }
            if (session_ended) return false;
            wait_for_event();
        }
    }
    // Everything sent after the mark up to `text` (excluded); the mark moves past it. Empty
    // with a failure when the session ended first.
    std::string until(std::string_view text) {
        for (;;) {
            const std::size_t at = link.output.find(text, mark);
            if (at != std::string::npos) {
                std::string before = link.output.substr(mark, at - mark);
                mark = at + text.size();
                return before;
            }
            if (session_ended) {
                ADD_FAILURE() << "no " << ::testing::PrintToString(std::string(text)) << " in "
                              << ::testing::PrintToString(link.output.substr(mark));
                return {};
            }
            wait_for_event();
        }
    }
    // Types a line and gives the answer up to the next prompt.
    std::string ask(const std::string& line, std::string_view prompt) {
        mark = link.output.size();
        type(line + "\r");
        return until(prompt);
    }
    void bye() {
        type("B\r");
        wait_for_end();
    }
    void type(std::string_view text) { link.type(text); }
    // A new connection for the next run().
    void next_call() {
        link = FakeLink();
        session_ended = false;
        seen_ = 0;
    }
    void wait_for_end() {
        while (!session_ended) wait_for_event();
    }

    // Registers a user as if he had called before.
    std::uint32_t add_user(const std::string& call, const std::string& name,
                           std::uint8_t flags = 0) {
        UserRecord record;
        record.call = call;
        record.name = name;
        record.flags = flags;
        record.lastcall = static_cast<std::uint32_t>(kSessionStart - 86400);
        record.calls = 3;
        return store->users().add(record).value_or(0);
    }

    // A message from `from` with no text, straight into the store.
    void add_message(const std::string& to, const std::string& from, const std::string& subject) {
        NewMessage message;
        message.to = to;
        message.from = from;
        message.subject = subject;
        store->create_message(message, [](std::string&) { return BodyStatus::End; });
    }

    std::string read_file(const std::string& name) const { return dir.read(name); }
    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        for (std::size_t at = link.output.find(text); at != std::string::npos;
             at = link.output.find(text, at + text.size()))
            ++n;
        return n;
    }

    test_support::TempDir dir;
    platform::ManualClock clock{1000};
    platform::Runtime runtime{clock};
    Scheduler scheduler{runtime};
    StoreConfig store_config;
    PmsLog pms_log{PmsLogSettings{dir.home(), true, 0}, clock};
    std::unique_ptr<MessageStore> store;
    ChannelTable table;
    SessionConfig config;
    SessionHooks hooks;
    FakeLink link;
    std::vector<std::string> fatals;
    std::vector<std::string> sounds;
    bool session_ended = false;
    // Where until() goes on reading the session's output.
    std::size_t mark = 0;

  private:
    std::unique_ptr<Mailbox> mailbox_;
    std::size_t seen_ = 0;
};

}  // namespace korvax::pms::test
