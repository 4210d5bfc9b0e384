// The mail commands over a base of 10,000 messages, as a caller without paging gets them on a
// link that takes everything at once: L (every message), L> (a search of the addressees), and
// R n (one message found by number, its file read and sent). The time is the command's own,
// formatting included; what the link does with the text is not counted. Also the logon's look
// for the caller among 1,000 users and for mail waiting for him among the 10,000 messages.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "laid_down_base.h"
#include "platform/clock.h"
#include "pms/channel_table.h"
#include "pms/mail_commands.h"
#include "pms/message_store.h"
#include "pms/pms_log.h"
#include "pms/session.h"
#include "temp_dir.h"

namespace {

using namespace korvax::pms;

constexpr std::time_t kDecember7 = 1796652300;
constexpr std::uint32_t kMessages = 10000;
constexpr std::uint32_t kUsers = 1000;

class SinkLink : public SessionLink {
  public:
    bool connected() const override { return true; }
    bool down() const override { return false; }
    int read() override { return -1; }
    int peek() const override { return -1; }
    void write(std::string_view text) override { bytes += text.size(); }
    bool output_drained() const override { return true; }
    void request_disconnect() override {}
    void discard_input() override {}

    std::size_t bytes = 0;
};

// A base of 10,000 messages laid down directly (creating them one by one would take minutes of
// syncs), and a session of a caller logged on to it.
class Station {
  public:
    Station() : clock_(0, kDecember7) {
        bench::lay_down_messages(
            dir_, kMessages,
            [](std::uint32_t n) { return n % 4 == 0 ? "ALL @ GBR" : "G4ABC @ GB7XYZ.#45.GBR.EU"; },
            [](std::uint32_t n) {
                return "R:261207/1405 " + std::to_string(n) +
                       "@N0CALL.  KORVAX V2.00\r\nFirst line of the message\r\n"
                       "A second line, somewhat longer than the first one was\r\n"
                       "73 de M0XYZ\r\n\x1A";
            });
        std::string users;
        for (std::uint32_t n = 0; n < kUsers; ++n) {
            UserRecord user;
            user.call = "G" + std::to_string(n) + "XY";
            user.name = "User";
            auto bytes = encode(user);
            users.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        bench::lay_down_counters(dir_, kUsers, kMessages);
        dir_.write("pms/pms.usr", users);
        StoreConfig config;
        config.home = dir_.home();
        config.sysop = "N0CALL";
        store_ = std::make_unique<MessageStore>(config, clock_);
        store_->open();
        SessionConfig session_config;
        session_config.sysop = "N0CALL";
        mailbox_ =
            std::make_unique<Mailbox>(Mailbox{*store_, table_, log_, clock_, session_config, {}});
        // The sender of every message: he sees them all, and reading one changes no record.
        table_.take(1, "M0XYZ");
        session_ =
            std::make_unique<Session>(*mailbox_, link_, SessionKind::Radio, 1, "M0XYZ", false);
        session_->user().call = "M0XYZ";
        session_->user().name = "Mike";
    }

    Session& session() { return *session_; }
    MessageStore& store() { return *store_; }
    std::size_t sent() const { return link_.bytes; }

  private:
    korvax::test_support::TempDir dir_;
    korvax::platform::ManualClock clock_;
    std::unique_ptr<MessageStore> store_;
    ChannelTable table_;
    PmsLog log_{PmsLogSettings{"", false, 0}, clock_};
    std::unique_ptr<Mailbox> mailbox_;
    SinkLink link_;
    std::unique_ptr<Session> session_;
};

Station& station() {
    static Station instance;
    return instance;
}

void run(benchmark::State& state, const std::string& line) {
    Station& s = station();
    for (auto _ : state) {
        const std::size_t before = s.sent();
        run_mail_command(s.session(), line);
        if (s.sent() == before) state.SkipWithError("nothing sent");
    }
}

void BM_ListAll(benchmark::State& state) {
    run(state, "L");
}
BENCHMARK(BM_ListAll)->Unit(benchmark::kMillisecond);

void BM_ListTo(benchmark::State& state) {
    run(state, "L> GB7XYZ");
}
BENCHMARK(BM_ListTo)->Unit(benchmark::kMillisecond);

void BM_ReadByNumber(benchmark::State& state) {
    Station& s = station();
    std::uint32_t number = 1;
    for (auto _ : state) {
        run_mail_command(s.session(), "R " + std::to_string(number));
        number = number % kMessages + 1;
    }
}
BENCHMARK(BM_ReadByNumber)->Unit(benchmark::kMillisecond);

// The last user of the file, with no mail: both searches go all the way.
void BM_LogonUserAndNewMailScan(benchmark::State& state) {
    MessageStore& store = station().store();
    const std::string caller = "G" + std::to_string(kUsers - 1) + "XY";
    for (auto _ : state) {
        const auto user = store.users().find(caller);
        const bool mail = store.has_unread_for(caller);
        if (!user || mail) state.SkipWithError("unexpected base");
        benchmark::DoNotOptimize(user);
    }
}
BENCHMARK(BM_LogonUserAndNewMailScan)->Unit(benchmark::kMillisecond);

}  // namespace
