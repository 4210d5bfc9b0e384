// A YAPP transfer between two stations on a simulated radio channel, and the same bytes sent
// plainly over the same link, for the over-the-air test and the benchmark.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "node/service_link.h"
#include "node/sim_network.h"
#include "temp_dir.h"
#include "yapp/links.h"
#include "yapp/yapp.h"

namespace korvax::yapp::test {

struct OverAirResult {
    bool completed = false;
    std::uint64_t ms = 0;  // simulated, from the first byte offered to the last one taken
    std::string received;  // the file as it arrived
    ax25::ChannelMode sender_mode_after = ax25::ChannelMode::kService;
};

struct OverAirSettings {
    int bits_per_second = 9600;
    int maxframe = 7;
    // The sender's channel is a terminal channel in this mode before and after the transfer.
    ax25::ChannelMode sender_mode = ax25::ChannelMode::kCommand;
};

// Connects N0SND to N0RCV, then either sends `contents` by YAPP (the sender on its terminal
// channel, the receiver as a service session) or, with plain, types it into the link as it is.
inline OverAirResult over_air(const std::string& contents, bool plain,
                              const OverAirSettings& settings = {}) {
    using namespace korvax::node::test;
    OverAirResult result;
    test_support::TempDir dir;
    dir.write("out", contents);
    platform::ManualClock clock{1000, 1796652300};
    platform::Runtime runtime{clock};
    Scheduler scheduler{runtime};
    Medium air{clock, settings.bits_per_second};
    SimStation sender(clock, {&air},
                      {.my_call = "N0SND", .maxframe = settings.maxframe, .resptime = 0});
    SimStation receiver(clock, {&air},
                        {.my_call = "N0RCV", .maxframe = settings.maxframe, .resptime = 0});
    // The receiver is a service session, which greets with nothing of the link's own.
    receiver.user().params.cmsg = false;
    sender.reads = false;
    receiver.reads = plain;
    for (SimStation* station : {&sender, &receiver})
        scheduler.createthread([station] { station->run_engine(); }, std::make_unique<GData>(),
                               "engine", 6144);
    scheduler.createthread(
        [&] {
            sender.connect("N0RCV");
            if (!wait_until([&] { return sender.connected() && receiver.connected(); }))
                return scheduler.set_quit();
            ax25::Channel& channel = sender.user();
            const std::uint64_t start = clock.now_ms();
            if (plain) {
                const std::size_t before = receiver.received[0].size();
                sender.type(contents);
                if (wait_until(
                        [&] { return receiver.received[0].size() >= before + contents.size(); },
                        3'600'000)) {
                    result.ms = clock.now_ms() - start;
                    result.received = receiver.received[0].substr(before);
                    result.completed = true;
                }
                return scheduler.set_quit();
            }
            receiver.user().receive_ring.reset();  // the connect notice
            channel.mode = settings.sender_mode;
            int received_result = -1;
            Transfer in;
            const int in_fd = ::open(dir.file("in").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
            in.fd = in_fd;
            scheduler.createthread(
                [&] {
                    node::ChannelLink session(receiver.user(), receiver.link);
                    SessionLinkAdapter link(session);
                    received_result = receive_file(link, in, Controls{});
                    platform::note_activity();
                },
                std::make_unique<GData>(), "receiver", 6144);
            Transfer out;
            out.fd = ::open(dir.file("out").c_str(), O_RDONLY);
            out.name = "OUT";
            int sent_result = -1;
            {
                TerminalChannelLink link(channel);
                sent_result = send_file(link, out, Controls{});
            }
            ::close(out.fd);
            wait_until([&] { return received_result >= 0; }, 3'600'000);
            result.ms = clock.now_ms() - start;
            ::close(in_fd);
            result.completed = sent_result == kCompleted && received_result == kCompleted;
            result.received = dir.read("in");
            result.sender_mode_after = channel.mode;
            scheduler.set_quit();
        },
        std::make_unique<GData>(), "script", 6144);
    scheduler.run();
    return result;
}

}  // namespace korvax::yapp::test
