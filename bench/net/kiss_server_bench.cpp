// The KISS-over-TCP server under load and at rest. Five clients over loopback TCP each send a
// burst of UI frames; the frames go through the server, the station's channel access (channel
// 0's output) and the link layer's transmit hook, where the port driver takes them; each client
// also reads the copies of the other clients' frames, as a real one must. Then the station
// idling with five attached KISS clients that send nothing, against idling with none: each wait
// is one poll() until the next timer, so the CPU per wait must not grow with idle clients.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ax25/callsign.h"
#include "ax25/link.h"
#include "net/kiss_server.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "ports/kiss.h"

namespace {

using namespace korvax;

constexpr int kClients = 5;
constexpr int kBurst = 20;  // frames per client per round

ax25::CallsignField call(const std::string& text) {
    ax25::CallsignField field{};
    ax25::text_to_field(field, text);
    return field;
}

struct Bed {
    platform::SystemClock clock;
    platform::Runtime runtime{clock};
    std::vector<ax25::Port> ports = std::vector<ax25::Port>(1);
    ax25::LinkLayer link{clock, ports, ax25::StationCalls{call("G4KOR"), {}, {}, {}, {}, {}}};
    std::int64_t transmitted = 0;
    std::unique_ptr<net::KissServer> server;
    std::vector<int> clients;

    bool open(int count) {
        link.create_channels(0, 1, 256, "");
        link.hooks().transmit = [this](const ax25::RawFrame&) { ++transmitted; };
        net::ListenerSettings settings;
        settings.name = "KISS";
        net::KissServer::Station station;
        station.port_count = 1;
        station.transmit = [this](int port, std::span<const std::uint8_t> frame) {
            return link.send_raw_frame(port, frame);
        };
        server = std::make_unique<net::KissServer>(runtime, settings, station);
        std::string error;
        if (!server->open(error)) return false;
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(server->port());
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                return false;
            clients.push_back(fd);
        }
        for (int round = 0; round < 100 && server->clients() < clients.size(); ++round) {
            runtime.wake_at(clock.now_ms() + 1);
            runtime.wait_for_events(true);
        }
        return server->clients() == clients.size();
    }
    ~Bed() {
        server.reset();
        for (int fd : clients) ::close(fd);
    }
    void drain_clients() {
        char buffer[65536];
        for (int fd : clients)
            while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
            }
    }
};

std::string burst(int client) {
    ax25::FrameHeader header;
    ax25::parse_path("APRS", header);
    header.source = call("G4CL" + std::string(1, static_cast<char>('A' + client)));
    header.control = ax25::kUI;
    header.pid = ax25::kPidNoLayer3;
    const std::string text = "!5130.00N/00010.00W-position report from a client program";
    header.data_length = static_cast<std::int32_t>(text.size());
    const ax25::RawFrame frame = ax25::build_raw_frame(
        header, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0);
    const std::vector<std::uint8_t> kiss =
        ax25::kiss_line_bytes(ax25::kiss_data_frame(0, frame.bytes));
    std::string out;
    for (int i = 0; i < kBurst; ++i) out.append(kiss.begin(), kiss.end());
    return out;
}

void BM_FiveClientsToThePortDriver(benchmark::State& state) {
    Bed bed;
    if (!bed.open(kClients)) {
        state.SkipWithError("no loopback server");
        return;
    }
    std::vector<std::string> bursts;
    for (int i = 0; i < kClients; ++i) bursts.push_back(burst(i));
    for (auto _ : state) {
        const std::int64_t target = bed.transmitted + kClients * kBurst;
        for (int i = 0; i < kClients; ++i)
            ::send(bed.clients[static_cast<std::size_t>(i)],
                   bursts[static_cast<std::size_t>(i)].data(),
                   bursts[static_cast<std::size_t>(i)].size(), MSG_NOSIGNAL);
        // Loopback bytes are there as soon as send() returns: the passes need not sleep.
        while (bed.transmitted < target) {
            bed.runtime.wait_for_events(false);
            bed.server->pump();
            bed.link.engine_pass();
            bed.drain_clients();
        }
    }
    if (bed.server->clients() != kClients) state.SkipWithError("a client was dropped");
    state.SetItemsProcessed(state.iterations() * kClients * kBurst);
}
BENCHMARK(BM_FiveClientsToThePortDriver)->Unit(benchmark::kMillisecond);

// One wait of the runtime for a timer 2 ms away, with `clients` idle KISS clients attached.
void BM_IdleWaitWithKissClients(benchmark::State& state) {
    Bed bed;
    if (!bed.open(static_cast<int>(state.range(0)))) {
        state.SkipWithError("no loopback server");
        return;
    }
    std::int64_t woken_early = 0;
    for (auto _ : state) {
        bed.runtime.wake_at(bed.clock.now_ms() + 2);
        woken_early += bed.runtime.wait_for_events(true) ? 1 : 0;
        bed.server->pump();
    }
    state.counters["woken_by_idle_clients"] = static_cast<double>(woken_early);
}
BENCHMARK(BM_IdleWaitWithKissClients)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace
