#include "app/script_station.h"

#include <map>
#include <memory>
#include <random>

#include "app/mailbox_station.h"
#include "app/startup.h"
#include "ax25/callsign.h"
#include "node/service_link.h"
#include "pms/bulletin_grab.h"
#include "pms/fbb_forwarding.h"
#include "pms/forwarding.h"
#include "pms/password.h"
#include "pms/session_io.h"
#include "runtime/scheduler.h"
#include "runtime/version.h"

namespace korvax {
namespace {

// How long the end of a binary transfer may take to leave before the channel's mode returns.
constexpr std::uint64_t kDrainWaitMs = 60000;

// What a channel's running script has collected between its statements.
struct ScriptRun {
    explicit ScriptRun(pms::MessageStore& store) : context(store) {}
    pms::ForwardContext context;
    pms::BulletinGrab grab;
};

class ScriptStation {
  public:
    ScriptStation(ax25::PacketEngine& engine, MailboxStation& mailbox, std::string home)
        : engine_(engine), mailbox_(mailbox), home_(std::move(home)) {}

    ax25::Channel* channel() const { return reinterpret_cast<ax25::Channel*>(current_channel); }

    // The run of the calling task's channel, with the partner as its link names it now.
    ScriptRun& run(const terminal::ScriptConsole& console) {
        ax25::Channel* current = channel();
        const int number = current != nullptr ? current->number : -1;
        std::unique_ptr<ScriptRun>& run = runs_[number];
        if (!run) run = std::make_unique<ScriptRun>(mailbox_.store());
        pms::ForwardContext& context = run->context;
        context.log = &mailbox_.log();
        context.console = console;
        context.base_changed = [this] { mailbox_.base_changed(); };
        if (current != nullptr) {
            std::string call = ax25::field_to_text(current->link_template.destination);
            context.partner = call.substr(0, call.find('-'));
        }
        return *run;
    }

    void started() {
        if (ax25::Channel* current = channel()) runs_.erase(current->number);
    }
    void ended() { started(); }

    // A forwarding run drives the channel as a program: compressed blocks may hold any byte,
    // the TNC's command character too, and seldom end in a carriage return, and a message line
    // may hold the command character as well. The run borrows the channel as a service channel,
    // which sends each piece as soon as it is written and never echoes, and gives it back
    // afterwards.
    template <typename Transfer>
    pms::ForwardResult lent(Transfer&& transfer) {
        ax25::Channel* current = channel();
        if (current == nullptr) return {.link_failed = true};
        node::TerminalServiceMode service(*current, kDrainWaitMs);
        node::ChannelLink link(*current, engine_.link);
        return transfer(link);
    }

    ax25::PacketEngine& engine_;
    MailboxStation& mailbox_;
    std::string home_;
    std::map<int, std::unique_ptr<ScriptRun>> runs_;
};

}  // namespace

terminal::ScriptServices script_services(ax25::PacketEngine& engine, MailboxStation& mailbox,
                                         const std::string& home) {
    auto station = std::make_shared<ScriptStation>(engine, mailbox, home);
    terminal::ScriptServices services;
    services.script_started = [station] { station->started(); };
    services.script_ended = [station] { station->ended(); };
    services.collect = [station](const terminal::ScriptConsole& console, std::string_view words) {
        return pms::collect(station->run(console).context, words);
    };
    services.forward = [station](const terminal::ScriptConsole& console, std::string_view text) {
        pms::ForwardContext& context = station->run(console).context;
        const bool bbs = text.find("BBS") != std::string_view::npos;
        return station
            ->lent([&](pms::SessionLink& link) { return pms::forward_plain(context, link, bbs); })
            .link_failed;
    };
    services.reverse = [station](const terminal::ScriptConsole& console) {
        pms::ForwardContext& context = station->run(console).context;
        return station
            ->lent([&](pms::SessionLink& link) { return pms::reverse_forward(context, link); })
            .link_failed;
    };
    services.forward_fbb = [station](const terminal::ScriptConsole& console) {
        pms::ForwardContext& context = station->run(console).context;
        station->lent([&](pms::SessionLink& link) {
            // The partner has shown its identifier and prompt; ours tells it we speak FBB.
            link.write(std::string("[KORVAX-") + kVersionText + "-BFHM$]\r");
            return pms::forward_fbb(context, link);
        });
    };
    services.fbb_collect = [station](const terminal::ScriptConsole& console,
                                     std::string_view arguments) {
        ScriptRun& run = station->run(console);
        return pms::fbb_collect(run.context, run.grab, station->home_, arguments);
    };
    services.fbb_read = [station](const terminal::ScriptConsole& console) {
        ScriptRun& run = station->run(console);
        return station
            ->lent([&](pms::SessionLink& link) {
                return pms::fbb_read(run.context, link, station->home_, run.grab);
            })
            .link_failed;
    };
    services.read_fbb = [station](const terminal::ScriptConsole& console,
                                  const std::vector<std::string>& lines) {
        ScriptRun& run = station->run(console);
        ax25::Channel* current = station->channel();
        if (current == nullptr || lines.empty()) return current == nullptr;
        if (!pms::write_list_lines(station->home_, current->number, lines)) return false;
        std::vector<std::size_t> entries(lines.size());
        for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = i;
        const std::string call = run.context.partner;
        return station
            ->lent([&](pms::SessionLink& link) {
                return pms::read_fbb(run.context, link, station->home_, current->number, entries,
                                     call);
            })
            .link_failed;
    };
    services.answer_fbb_pick = [](std::string_view line, std::string_view prompt,
                                  std::string_view password) {
        return pms::answer_fbb_pick(line, prompt, password);
    };
    services.answer_md2 = [](std::string_view line, std::string_view prompt,
                             std::string_view password) {
        return pms::answer_md2_challenge(line, prompt, password);
    };
    services.answer_fbb_filler = [](std::span<const std::string> lines, std::string_view password) {
        static std::random_device entropy;
        static std::minstd_rand random(entropy());
        return pms::answer_fbb_filler(lines, password,
                                      [] { return static_cast<unsigned>(random()); });
    };
    return services;
}

}  // namespace korvax
