// The AGW server: other packet programs (Winlink and APRS clients, terminals) reach the
// station's radio ports over TCP in the AGWPE engine's message format. Raw frames and UI frames
// leave through the station's own channel access; connected links run on the station's own link
// layer, on channels kept for these programs.
//
// AgwGateway is the protocol, free of sockets: one message in, answers out to the client that
// asked, events and monitored frames out to the clients that want them. AgwServer is the TCP side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ax25/link.h"
#include "platform/runtime.h"
#include "ports/agw.h"

namespace korvax::net {

struct HeardStation {
    std::string call;
    std::time_t time = 0;
};

// What the gateway asks of the station beyond its link layer.
struct AgwStation {
    // Stations heard on a port, newest first.
    std::function<std::vector<HeardStation>(int port)> heard;
    // Frames queued at the port's device that have not gone out yet.
    std::function<std::uint32_t(int port)> frames_waiting;
    std::function<void(const std::string& text)> log;
};

// The client's end as the gateway sees it.
class AgwClient {
  public:
    virtual ~AgwClient() = default;
    virtual void deliver(std::span<const std::uint8_t> message) = 0;
    // Bytes handed to deliver() that the program has not taken yet.
    virtual std::size_t backlog() const = 0;
};

class AgwGateway {
  public:
    static constexpr std::uint32_t kVersionMajor = 2005;
    static constexpr std::uint32_t kVersionMinor = 127;
    // A client's data for one link that the link has not framed yet: beyond this the client is
    // read no further until the far end has taken some.
    static constexpr std::size_t kHeldDataLimit = 8192;
    // Received connected data stay in the link (which then holds the far end back) while the
    // client has this much unread.
    static constexpr std::size_t kUnreadLimit = 65536;
    static constexpr std::size_t kDataPiece = 1024;

    AgwGateway(ax25::LinkLayer& link, int first_channel, int channel_count, AgwStation station);

    void attach(AgwClient& client);
    // Ends the client's links and forgets its callsigns.
    void detach(AgwClient& client);
    void handle(AgwClient& client, const ax25::AgwHeader& header,
                std::span<const std::uint8_t> data);
    // A frame heard on (or, `sent`, sent by the station on) a port.
    void frame_seen(int port, std::span<const std::uint8_t> raw, bool sent);
    // Link events and received data to the clients; run after each engine pass.
    void pass();
    // False while one of the client's links holds as much unframed data as it may.
    bool accepts_input(const AgwClient& client);
    // The hook of the link layer: an idle channel for a link to a registered callsign.
    ax25::Channel* claim(const ax25::CallsignField& destination, int port);
    // Frames queued for the link and sent but not acknowledged.
    static std::uint32_t frames_outstanding(const ax25::Channel& channel);

    std::uint32_t frames_dropped() const { return frames_dropped_; }

  private:
    struct Session {
        AgwClient* client = nullptr;
        std::set<std::string> calls;  // registered, as field_to_text shows them
        bool raw_monitor = false;
        bool monitor = false;
        // Frames it gave raw, not yet seen leaving: its own frames are not handed back to it.
        std::deque<std::vector<std::uint8_t>> raw_leaving;
    };
    struct Slot {
        AgwClient* owner = nullptr;
        std::uint32_t seen_connections = 0;
        bool up = false;          // the owner was told of the link
        bool connecting = false;  // the owner asked for it
    };

    Session* session_of(const AgwClient& client);
    const Session* session_of(const AgwClient& client) const;
    ax25::Channel& channel_of(std::size_t slot) {
        return link_.channel(first_ + static_cast<int>(slot));
    }
    // The slot of the client's link between the header's two calls, or -1.
    int find_link(const AgwClient& client, const ax25::AgwHeader& header);
    void reply(AgwClient& client, const ax25::AgwHeader& asked, std::uint8_t kind,
               std::span<const std::uint8_t> data);
    void notify(AgwClient& client, const ax25::Channel& channel, std::uint8_t kind,
                const std::string& text);
    void connect(AgwClient& client, const ax25::AgwHeader& header,
                 std::span<const std::uint8_t> data);
    void send_ui(const ax25::AgwHeader& header, std::span<const std::uint8_t> data);
    void send_raw(Session& session, const ax25::AgwHeader& header,
                  std::span<const std::uint8_t> data);
    bool own_call(const ax25::CallsignField& call) const;
    void registration(AgwClient& client, const ax25::AgwHeader& header);
    void port_information(AgwClient& client, const ax25::AgwHeader& header);
    void port_capabilities(AgwClient& client, const ax25::AgwHeader& header);
    void heard(AgwClient& client, const ax25::AgwHeader& header);
    void deliver_received(Slot& slot, ax25::Channel& channel, bool all);
    void log(const std::string& text);

    ax25::LinkLayer& link_;
    int first_;
    std::vector<Slot> slots_;
    AgwStation station_;
    std::list<Session> sessions_;
    std::uint32_t frames_dropped_ = 0;
};

struct AgwServerSettings {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 0;  // 0: no listener
    // What a client may leave unread before it is dropped: the station and the other clients
    // never wait for a program that does not read.
    std::size_t unread_limit = 1 << 20;
};

class AgwServer {
  public:
    AgwServer(platform::Runtime& runtime, AgwGateway& gateway, AgwServerSettings settings,
              std::function<void(const std::string&)> log);
    ~AgwServer();
    AgwServer(const AgwServer&) = delete;
    AgwServer& operator=(const AgwServer&) = delete;

    bool open(std::string& error);
    void close();
    std::uint16_t port() const { return bound_port_; }
    std::size_t clients() const { return connections_.size(); }
    // After each engine pass: clients the gateway can take input from again are read again, and
    // clients that broke or fell too far behind are gone.
    void pass();

  private:
    class Connection;

    void accept_waiting();
    void remove_closed();

    platform::Runtime& runtime_;
    AgwGateway& gateway_;
    AgwServerSettings settings_;
    std::function<void(const std::string&)> log_;
    int listen_fd_ = -1;
    std::uint16_t bound_port_ = 0;
    std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace korvax::net
