// Stations on simulated radio channels, on simulated time: each station is a link layer with
// its TNC and ports, served by its own engine task; each port sits on a medium that carries a
// frame to every other port on it after its air time, one frame at a time. The tests and the
// benchmark run their scripts as tasks beside the stations.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ax25/frame.h"
#include "ax25/link.h"
#include "platform/activity.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "pms/session_io.h"
#include "ports/device.h"
#include "ports/drivers.h"
#include "runtime/scheduler.h"
#include "tnc/tnc.h"

namespace korvax::node::test {

class EtherDevice;

// One radio channel. Stations take turns: a frame starts when the channel is free and arrives
// at the other ports when its bits have gone.
class Medium {
  public:
    Medium(const platform::Clock& clock, int bits_per_second)
        : clock_(clock), bits_per_second_(bits_per_second) {}

    struct Attachment {
        EtherDevice* device;
        int kiss_port;
    };
    struct Delivery {
        std::uint64_t at;
        EtherDevice* device;
        int kiss_port;
        std::vector<std::uint8_t> bytes;
    };

    void attach(EtherDevice* device, int kiss_port) { attached_.push_back({device, kiss_port}); }
    void send(const EtherDevice* from, std::span<const std::uint8_t> frame) {
        const std::uint64_t now = clock_.now_ms();
        const std::uint64_t start = std::max(now, busy_until_);
        // A flag, the frame, its check sum and a flag, bit stuffing neglected.
        const std::uint64_t bits = (frame.size() + 4) * 8;
        const std::uint64_t air_ms =
            std::max<std::uint64_t>(1, (bits * 1000 + bits_per_second_ - 1) / bits_per_second_);
        busy_until_ = start + air_ms;
        for (const Attachment& a : attached_)
            if (a.device != from)
                deliveries_.push_back(
                    {busy_until_, a.device, a.kiss_port, {frame.begin(), frame.end()}});
        bytes_sent_ += frame.size();
    }
    // Hands what has arrived for `device` to `take`, in order.
    template <typename Take>
    void collect(const EtherDevice* device, Take&& take) {
        const std::uint64_t now = clock_.now_ms();
        for (auto it = deliveries_.begin(); it != deliveries_.end();) {
            if (it->device == device && it->at <= now) {
                take(it->kiss_port, it->bytes);
                it = deliveries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The earliest arrival still to come for `device`, 0 when none.
    std::uint64_t next_arrival(const EtherDevice* device) const {
        std::uint64_t next = 0;
        for (const Delivery& d : deliveries_)
            if (d.device == device && (next == 0 || d.at < next)) next = d.at;
        return next;
    }
    std::uint64_t bytes_sent() const { return bytes_sent_; }
    void set_bits_per_second(int bits) { bits_per_second_ = static_cast<std::uint64_t>(bits); }

  private:
    const platform::Clock& clock_;
    std::uint64_t bits_per_second_;
    std::uint64_t busy_until_ = 0;
    std::vector<Attachment> attached_;
    std::vector<Delivery> deliveries_;
    std::uint64_t bytes_sent_ = 0;
};

// A station's radio: one port per medium.
class EtherDevice : public ax25::Device {
  public:
    explicit EtherDevice(std::vector<Medium*> media)
        : Device(0, ax25::DeviceType::kKiss, "ETHER"), media_(std::move(media)) {
        for (std::size_t i = 0; i < media_.size(); ++i)
            media_[i]->attach(this, static_cast<int>(i));
    }
    int open() override { return 0; }
    void poll(std::vector<ax25::Port>& ports) override {
        for (Medium* medium : media_)
            medium->collect(this, [&](int kiss_port, const std::vector<std::uint8_t>& bytes) {
                if (off_air) return;
                ax25::Port& port =
                    ports[static_cast<std::size_t>(ports_[static_cast<std::size_t>(kiss_port)])];
                port.receive_queue.append(bytes);
                ++port.rx_count;
                platform::note_activity();
            });
    }
    void transmit(ax25::Port& port, std::span<const std::uint8_t> frame) override {
        ++port.tx_count;
        counters_.tx_bytes += static_cast<std::uint32_t>(frame.size());
        if (off_air) return;
        media_[static_cast<std::size_t>(port.kiss_port)]->send(this, frame);
    }
    std::uint64_t next_arrival() const {
        std::uint64_t next = 0;
        for (const Medium* medium : media_) {
            const std::uint64_t at = medium->next_arrival(this);
            if (at != 0 && (next == 0 || at < next)) next = at;
        }
        return next;
    }

    // The station has gone off the air: it neither hears nor is heard.
    bool off_air = false;

  private:
    std::vector<Medium*> media_;
};

struct StationSetup {
    const char* my_call = "N0STN";
    const char* my_node = nullptr;
    const char* my_node_alias = nullptr;
    int terminals = 1;
    int node_pairs = 0;
    int maxframe = 2;
    int resptime = 10;
};

// A station: its ports on the given media, channel 0, `terminals` user channels (1 up) that
// carry data both ways without a command interpreter, and `node_pairs` node pairs.
class SimStation {
  public:
    SimStation(const platform::Clock& clock, std::vector<Medium*> media, StationSetup setup)
        : drivers(ports), link(clock, ports, calls_of(setup)), tnc(link, drivers, clock, 0) {
        tnc.install();
        const int count = static_cast<int>(media.size());
        device = new EtherDevice(std::move(media));
        drivers.add_device(std::unique_ptr<ax25::Device>(device), count, ax25::Port{});
        for (ax25::Port& port : ports) port.node_id_on = false;
        link.create_channels(0, setup.terminals, 256, "");
        link.create_node_pairs(setup.node_pairs, 256);
        link.hooks().transmit = [this](const ax25::RawFrame& frame) {
            drivers.transmit(frame, link.monitor_list());
        };
        auto tune = [&](ax25::Channel& channel) {
            channel.params.maxframe = setup.maxframe;
            channel.params.resptime = setup.resptime;
        };
        for (auto& channel : link.channels()) tune(*channel);
        for (auto& pair : link.node_pairs()) {
            tune(pair->uplink);
            tune(pair->downlink);
        }
        for (int i = 1; i <= setup.terminals; ++i) {
            ax25::Channel& user = link.channel(i);
            user.mode = ax25::ChannelMode::kService;
            user.params.nomode = true;
            received.emplace_back();
        }
    }

    static ax25::CallsignField field(const char* text) {
        ax25::CallsignField field{};
        ax25::text_to_field(field, text);
        return field;
    }
    static ax25::StationCalls calls_of(const StationSetup& setup) {
        ax25::StationCalls calls;
        calls.my_call = field(setup.my_call);
        if (setup.my_node) calls.my_node = field(setup.my_node);
        if (setup.my_node_alias) calls.my_node_alias = field(setup.my_node_alias);
        return calls;
    }

    // The engine task's body.
    void run_engine() {
        platform::Runtime& runtime = Scheduler::active()->runtime();
        while (!quit_requested()) {
            link.engine_pass();
            drivers.poll_pass(link);
            for (std::size_t i = 0; reads && i < received.size(); ++i) {
                ax25::Channel& user = link.channel(static_cast<int>(i) + 1);
                for (int c; (c = user.receive_ring.get()) >= 0;) {
                    received[i].push_back(static_cast<char>(c));
                    platform::note_activity();
                }
            }
            std::uint64_t wake = runtime.clock().now_ms() + 1000;
            if (const std::uint32_t tick = link.next_timer_tick())
                wake = std::min<std::uint64_t>(wake, tick * platform::kTickMs);
            if (const std::uint64_t arrival = device->next_arrival())
                wake = std::min(wake, arrival);
            runtime.wake_at(wake);
            wait_for_event();
        }
    }

    ax25::Channel& user(int n = 1) { return link.channel(n); }
    // Connects user channel `n` along `path` ("CALL" or "CALL v DIGI ...") on `port`.
    void connect(std::string_view path, int n = 1, int port = 0) {
        ax25::Channel& channel = user(n);
        channel.port = port;
        ax25::FrameHeader header = channel.link_template;
        if (ax25::parse_path(path, header) != 0) return;
        channel.link_template = header;
        link.choose_source(channel);
        channel.link_template.pid = ax25::kPidNoLayer3;
        link.connect_request(channel);
        platform::note_activity();
    }
    void disconnect(int n = 1) {
        link.disconnect_request(user(n));
        platform::note_activity();
    }
    // Types into user channel `n`; waits while its ring is full.
    void type(std::string_view text, int n = 1) {
        user(n).send_ring.put(text);
        platform::note_activity();
    }
    // Everything typed into user channel `n` has gone out and been acknowledged.
    bool all_acknowledged(int n = 1) {
        const ax25::Channel& channel = user(n);
        return !channel.send_ring.has_data() && channel.line_count == 0 &&
               channel.transmit_data.total() == 0 && channel.held == 0;
    }
    bool connected(int n = 1) {
        const std::uint8_t state = user(n).state;
        return state == ax25::kConnected || state == ax25::kTimerRecovery;
    }

    std::vector<ax25::Port> ports;
    ax25::PortDrivers drivers;
    ax25::LinkLayer link;
    ax25::Tnc tnc;
    EtherDevice* device = nullptr;
    std::vector<std::string> received;  // per user channel, everything it received
    // Off: the engine leaves what arrives in the user channels' rings. A station that never
    // reads them answers busy once they are full; a service task may read them instead.
    bool reads = true;
};

// Waits, as a script task, until `done` or `timeout_ms` of simulated time have passed.
inline bool wait_until(const std::function<bool()>& done, std::uint64_t timeout_ms = 60'000) {
    return pms::SessionIo::wait_until(done, timeout_ms);
}

// Runs `script` as a task beside the stations; the network stops when it ends.
inline void run_script(Scheduler& scheduler, std::function<void()> script) {
    scheduler.createthread(
        [&scheduler, script = std::move(script)] {
            script();
            scheduler.set_quit();
        },
        std::make_unique<GData>(), "script", 6144);
    scheduler.run();
}

}  // namespace korvax::node::test
