/*
 * Works out the home mailbox name from MyBBS and drives a bulletin fetch over the current terminal
 * channel. The channel identifies itself with a version banner and reads lines until the mailbox
 * prompt appears. It then runs an FBB read for the marked positions, returns the TNC to command
 * mode, disconnects, and discards what arrives afterwards.
 */
#include "app/bulletin_grab_station.h"

#include <cctype>

#include "node/service_link.h"
#include "pms/bulletin_grab.h"
#include "pms/fbb_forwarding.h"
#include "pms/forward_io.h"
#include "runtime/scheduler.h"
#include "runtime/version.h"

namespace korvax {

namespace {

// The pause between returning to command mode and sending the disconnect, then how long to wait
// before dropping whatever arrived after it.
constexpr std::uint64_t kDisconnectDelayMs = 100;
constexpr std::uint64_t kDiscardMs = 1000;

// Takes the first word of MyBBS, ending at a space or a comma, and upper-cases it: "  gb7abc, x"
// gives "GB7ABC". A blank string, or a word that valid_grab_name rejects, gives "".
std::string grab_name(const std::string& my_bbs) {
    const std::size_t start = my_bbs.find_first_not_of(' ');
    if (start == std::string::npos) return {};
    const std::size_t end = my_bbs.find_first_of(" ,", start);
    // When no separator follows, npos is passed as the length, so the substring runs to the end.
    std::string name = my_bbs.substr(start, end == std::string::npos ? end : end - start);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return pms::valid_grab_name(name) ? name : std::string();
}

}  // namespace

std::string bulletin_listing_path(const std::string& home, const std::string& my_bbs) {
    const std::string name = grab_name(my_bbs);
    return name.empty() ? std::string() : home + "log/" + name + ".fbb";
}

void grab_marked_bulletins(ax25::PacketEngine& engine, MailboxStation& mailbox,
                           const std::string& home, const std::string& my_bbs,
                           const std::vector<std::uint64_t>& positions,
                           const std::function<void(std::string_view)>& show) {
    // current_channel is read as the calling task's channel. Nothing happens without a channel, a
    // usable name and at least one position.
    auto* channel = reinterpret_cast<ax25::Channel*>(current_channel);
    const std::string name = grab_name(my_bbs);
    if (channel == nullptr || name.empty() || positions.empty()) return;
    node::ChannelLink link(*channel, engine.link);
    if (!link.connected()) {
        if (show) show("\rNot connected - no bulletins fetched\r");
        return;
    }
    pms::ForwardContext context(mailbox.store());
    context.partner = name;
    context.console = show;
    // The grab is logged as a script's FBBREAD is, and new bulletins show on the status line.
    context.log = &mailbox.log();
    context.base_changed = [&mailbox] { mailbox.base_changed(); };
    {
        // The fetch drives the channel as a program: nothing it sends is echoed back as input,
        // and compressed bytes are never taken for the TNC's command character.
        node::TerminalServiceMode lent(*channel);
        pms::ForwardIo io(link);
        io.send(std::string("[KORVAX-") + kVersionText + "-$]\r");
        std::string line;
        bool prompt = false;
        // Lines are read up to kLongLineMax; the first one that contains '>' counts as the prompt,
        // and a read that is not Ok ends the wait.
        while (!prompt && io.read_line(line, pms::ForwardIo::kLongLineMax) == pms::ForwardRead::Ok)
            prompt = line.find('>') != std::string::npos;
        // Without a prompt the function returns here, inside the lent scope, so the command-mode
        // and disconnect steps below are skipped.
        if (!prompt) return;
        pms::BulletinGrab grab{name, positions};
        pms::fbb_read(context, link, home, grab);
    }
    // The scope above has ended, so the channel is out of terminal service mode before the TNC
    // goes back to command mode.
    engine.tnc.return_to_command_mode(*channel);
    // The predicate never becomes true, so each wait is a plain pause: 100 ms before "D", then
    // 1000 ms after it. After that, the receive ring is cleared of whatever arrived meanwhile.
    pms::SessionIo::wait_until([] { return false; }, kDisconnectDelayMs);
    engine.tnc.run_command(*channel, "D");
    pms::SessionIo::wait_until([] { return false; }, kDiscardMs);
    channel->receive_ring.reset();
}

}  // namespace korvax
