#include "tnc/tnc.h"

#include "platform/activity.h"
#include "runtime/date_time.h"
#include "runtime/scheduler.h"
#include "tnc/command_lookup.h"

namespace korvax::ax25 {

namespace {

constexpr int kCommandBytesPerPass = 64;
constexpr int kPacketBytesPerPass = 16;
// Room a command's echo and a short answer need in the channel's receive ring.
constexpr std::size_t kAnswerRoom = 256;
constexpr std::uint32_t kPacketTimerTicks = 4;
constexpr std::uint8_t kCarriageReturn = 13;
constexpr std::uint8_t kBackspace = 8;

bool line_full(const Channel& channel) {
    return channel.line_count >= static_cast<int>(channel.line.size());
}

bool connected(const Channel& channel) {
    return channel.state == kConnected || channel.state == kTimerRecovery;
}

}  // namespace

Tnc::Tnc(LinkLayer& link, PortDrivers& drivers, const platform::Clock& clock, int bst_hours)
    : link_(link), drivers_(drivers), clock_(clock), bst_hours_(bst_hours) {}

void Tnc::install() {
    link_.hooks().mode_handler = [this](Channel& channel) { mode_handler(channel); };
    link_.hooks().time_stamp = [this] { return date_time(); };
}

std::string Tnc::date_time() const {
    return date_time_text(clock_.wall_time(), bst_hours_, settings_.dayusa);
}

void Tnc::mode_handler(Channel& channel) {
    switch (channel.mode) {
        case ChannelMode::kCommand:
            read_commands(channel);
            break;
        case ChannelMode::kService:
            if (connected(channel)) {
                packetise(channel);
            } else {
                discard_unsent(channel);
            }
            break;
        default:
            packetise(channel);
            break;
    }
}

void Tnc::set_mode(Channel& channel, ChannelMode mode) {
    // A service task may ask for the TNC modes; its channel stays a service channel all the
    // same, and only a terminal channel is ever a TNC.
    if (channel.service()) {
        channel.mode = ChannelMode::kService;
    } else if (mode != ChannelMode::kService) {
        channel.mode = mode;
    }
    if (mode == ChannelMode::kTransparent) channel.receive_ring.reset();
}

void Tnc::return_to_command_mode(Channel& channel) {
    if (channel.service()) return;
    if (channel.mode != ChannelMode::kCommand) {
        if (channel.line_count != 0) send_line(channel);
        channel.mode = ChannelMode::kCommand;
        channel.escape = false;
        channel.packet_timer = 0;
    }
    channel.prompt_needed = true;
    platform::note_activity();
}

void Tnc::flush(Channel& channel) {
    while (channel.send_ring.has_data() && !quit_requested()) wait_for_event();
    if (channel.line_count != 0) send_line(channel);
}

int Tnc::run_command(Channel& channel, std::string_view line) {
    TncCall call{*this, channel};
    return command_lookup(call, line, tnc_commands());
}

// --- command mode ---------------------------------------------------------------------------

void Tnc::read_commands(Channel& channel) {
    // Answers still waiting behind a full receive ring hold back the next command, so that a
    // reader who is away for a while loses nothing however much is typed ahead.
    int taken = 0;
    while (taken < kCommandBytesPerPass && channel.receive_ring.backlog() == 0) {
        // Nor is a command taken while its answer could not go out whole.
        if (channel.receive_ring.free_space() < kAnswerRoom) break;
        const int next = channel.send_ring.get();
        if (next < 0) break;
        ++taken;
        const auto byte = static_cast<std::uint8_t>(next);
        if (channel.params.echo) channel.receive_ring.post(byte);
        if (channel.pass_next) {
            channel.pass_next = false;
        } else if (byte == kCarriageReturn) {
            end_line(channel);
            // After CONVERS or TRANS the rest of what was typed is for the packetiser.
            if (channel.mode != ChannelMode::kCommand) {
                channel.prompt_needed = false;
                break;
            }
            continue;
        } else if (byte == kBackspace) {
            if (channel.line_count > 0) --channel.line_count;
            break;
        } else if (byte == settings_.command_char) {
            continue;
        } else if (byte == settings_.pass_char) {
            channel.pass_next = true;
            continue;
        }
        if (!line_full(channel))
            channel.line[static_cast<std::size_t>(channel.line_count++)] = static_cast<char>(byte);
    }
    if (taken != 0) platform::note_activity();
    if ((!channel.send_ring.has_data() || taken == kCommandBytesPerPass) && channel.prompt_needed) {
        channel.prompt_needed = false;
        if (channel.mode == ChannelMode::kCommand) channel.receive_ring.post("cmd:");
    }
}

void Tnc::end_line(Channel& channel) {
    std::string_view line(channel.line.data(), static_cast<std::size_t>(channel.line_count));
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    const std::string command(line);
    channel.line_count = 0;
    if (!command.empty() && run_command(channel, command) == -1) channel.receive_ring.post("?EH\r");
    channel.prompt_needed = true;
}

// --- converse and transparent mode ----------------------------------------------------------

void Tnc::packetise(Channel& channel) {
    const bool converse = channel.mode == ChannelMode::kConverse;
    const bool service = channel.mode == ChannelMode::kService;
    for (int taken = 0; taken < kPacketBytesPerPass; ++taken) {
        if (line_full(channel) || link_.queue_full(channel) || !channel.send_ring.has_data() ||
            (channel.params.echo && channel.receive_ring.full()))
            break;
        const auto byte = static_cast<std::uint8_t>(channel.send_ring.get());
        channel.packet_timer = link_.now_tick() + kPacketTimerTicks;
        if (converse) {
            if (channel.params.echo) channel.receive_ring.post(byte);
            if (byte == settings_.command_char) {
                channel.escape = true;
                break;
            }
            if (byte == kBackspace) {
                if (channel.line_count > 0) --channel.line_count;
                break;
            }
        }
        channel.line[static_cast<std::size_t>(channel.line_count++)] = static_cast<char>(byte);
        if (line_full(channel) || channel.line_count >= channel.params.paclen ||
            (!service && !channel.params.cpactime && byte == channel.params.sendpac))
            send_line(channel);
    }
    if (service) {
        // A packet is cut at PACLEN, or when the task has written all it had for now.
        if (channel.line_count != 0 && !channel.send_ring.has_data() && !link_.queue_full(channel))
            send_line(channel);
        return;
    }
    if (!converse && channel.line_count >= 3) {
        const auto command = static_cast<char>(settings_.command_char);
        if (channel.line[0] == command && channel.line[1] == command && channel.line[2] == command)
            channel.escape = true;
    }
    if (channel.escape) {
        escape_to_command_mode(channel);
    } else if (channel.params.cpactime && channel.line_count != 0 && channel.packet_timer != 0 &&
               channel.packet_timer <= link_.now_tick() && !link_.queue_full(channel)) {
        send_line(channel);
    }
}

// Bytes a service task wrote for a link that is gone belong to nobody: they must not reach
// the air as unproto frames, nor the next caller.
void Tnc::discard_unsent(Channel& channel) {
    if (!channel.send_ring.has_data() && channel.line_count == 0) return;
    channel.send_ring.reset();
    channel.line_count = 0;
    channel.packet_timer = 0;
    platform::note_activity();
}

void Tnc::send_line(Channel& channel) {
    link_.send_data(channel, std::span(reinterpret_cast<const std::uint8_t*>(channel.line.data()),
                                       static_cast<std::size_t>(channel.line_count)));
    channel.line_count = 0;
    channel.packet_timer = 0;
    platform::note_activity();
}

void Tnc::escape_to_command_mode(Channel& channel) {
    channel.escape = false;
    channel.mode = ChannelMode::kCommand;
    channel.line_count = 0;
    channel.packet_timer = 0;
    channel.prompt_needed = true;
    platform::note_activity();
}

}  // namespace korvax::ax25
