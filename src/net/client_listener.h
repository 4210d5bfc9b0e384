// The TCP side of the servers that share the station's radio ports with other programs: a
// listener that takes any number of clients up to a bound, reads whatever each sends and hands
// it on, and gives each client an output queue of its own with a bound. A client that stops
// reading fills only its own queue; once that is full it is dropped with a log line, so that
// the station and the other clients never wait for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/runtime.h"

namespace korvax::net {

struct ListenerSettings {
    std::string name;  // the server's name in log lines and errors: "KISS", "AGW"
    std::string bind = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port (tests)
    int max_clients = 16;
    std::size_t queue_max = 256 * 1024;  // bytes waiting for one client
};

class ClientListener {
  public:
    using ClientId = std::uint64_t;  // never 0, never reused

    struct Handlers {
        std::function<void(ClientId, const std::string& address)> opened;
        std::function<void(ClientId, std::span<const std::uint8_t> bytes)> received;
        // The client is gone (it left, or was dropped): whatever it had half-sent is void.
        std::function<void(ClientId)> closed;
        std::function<void(const std::string& line)> log;
    };

    ClientListener(platform::Runtime& runtime, ListenerSettings settings, Handlers handlers);
    ~ClientListener();
    ClientListener(const ClientListener&) = delete;
    ClientListener& operator=(const ClientListener&) = delete;

    // Listens on the configured address and port; false with `error` set when it cannot.
    bool open(std::string& error);
    // Stops listening and closes every client.
    void close();
    std::uint16_t port() const { return bound_port_; }
    std::size_t clients() const { return clients_.size(); }

    // Queues bytes for one client and sends what the socket takes now. A client whose queue
    // would pass the bound is dropped; false when the client is not (or no longer) there.
    bool send(ClientId client, std::span<const std::uint8_t> bytes);
    // The same bytes to every client but `except` (0: to all).
    void send_all(std::span<const std::uint8_t> bytes, ClientId except = 0);
    // Closes a client's connection; `reason`, when given, goes to the log.
    void drop(ClientId client, const std::string& reason = {});
    std::size_t queued(ClientId client) const;

  private:
    struct Client {
        int fd = -1;
        std::string address;
        std::string out;
    };

    void accept_waiting();
    void on_ready(ClientId id, short revents);
    void flush(ClientId id);
    void update_watch(ClientId id, const Client& client);
    void log(const std::string& line) const;

    platform::Runtime& runtime_;
    ListenerSettings settings_;
    Handlers handlers_;
    int listen_fd_ = -1;
    std::uint16_t bound_port_ = 0;
    ClientId next_id_ = 1;
    std::map<ClientId, Client> clients_;
};

}  // namespace korvax::net
