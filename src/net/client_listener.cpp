/*
 * Accepts TCP clients on one listening socket and moves bytes between them and the handlers
 * through the runtime's fd watches. Each client lives in clients_ under a numeric id, with its
 * socket, address and a queue of unsent bytes. Incoming bytes go straight to the received handler.
 * Outgoing bytes are queued by send(), written by flush(), and finished later when POLLOUT fires.
 * A client is dropped when its peer leaves, a socket call fails, or its queue would pass
 * queue_max; drop() then calls the closed handler.
 */
#include "net/client_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/activity.h"
#include "platform/tcp_listener.h"

namespace korvax::net {

ClientListener::ClientListener(platform::Runtime& runtime, ListenerSettings settings,
                               Handlers handlers)
    : runtime_(runtime), settings_(std::move(settings)), handlers_(std::move(handlers)) {}

ClientListener::~ClientListener() {
    // Whoever plugged the handlers in may be half gone already.
    handlers_ = {};
    close();
}

void ClientListener::log(const std::string& line) const {
    if (handlers_.log) handlers_.log(settings_.name + ": " + line);
}

bool ClientListener::open(std::string& error) {
    // Reopening first drops every client and the old listener, so old watches never point at a
    // stale fd.
    close();
    std::string reason;
    const int fd =
        platform::open_tcp_listener(settings_.bind, settings_.port, 64, reason, bound_port_);
    if (fd < 0) {
        error = settings_.name + ": " + reason;
        return false;
    }
    listen_fd_ = fd;
    runtime_.watch(fd, POLLIN, [this](int, short) { accept_waiting(); });
    return true;
}

void ClientListener::close() {
    while (!clients_.empty()) drop(clients_.begin()->first);
    if (listen_fd_ < 0) return;
    runtime_.unwatch(listen_fd_);
    ::close(listen_fd_);
    listen_fd_ = -1;
}

void ClientListener::accept_waiting() {
    for (;;) {
        std::string host;
        std::uint16_t port = 0;
        const int fd = platform::accept_tcp_client(listen_fd_, host, port);
        // A negative fd ends the loop once the pending connections are drained; a refused client
        // continues it instead.
        if (fd < 0) return;
        const std::string address = host + ":" + std::to_string(port);
        if (clients_.size() >= static_cast<std::size_t>(settings_.max_clients)) {
            log(address + " refused: all " + std::to_string(settings_.max_clients) +
                " client places are taken");
            ::close(fd);
            continue;
        }
        // Frames are small and wanted at once.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Ids grow by one per accepted client, so an id held after its client is dropped finds
        // nothing in clients_.
        const ClientId id = next_id_++;
        Client& client = clients_[id];
        client.fd = fd;
        client.address = address;
        update_watch(id, client);
        log(address + " connected");
        if (handlers_.opened) handlers_.opened(id, address);
    }
}

void ClientListener::update_watch(ClientId id, const Client& client) {
    // POLLOUT is asked for only while bytes are queued; a writable socket would otherwise wake the
    // poll on every pass.
    const short events = client.out.empty() ? POLLIN : static_cast<short>(POLLIN | POLLOUT);
    runtime_.watch(client.fd, events, [this, id](int, short revents) { on_ready(id, revents); });
}

void ClientListener::on_ready(ClientId id, short revents) {
    auto found = clients_.find(id);
    if (found == clients_.end()) return;
    if ((revents & POLLOUT) != 0) {
        flush(id);
        // flush() may have dropped the client, so the iterator is looked up again before reading.
        found = clients_.find(id);
        if (found == clients_.end()) return;
    }
    // Hangup and error flags also lead to recv(), whose 0 or -1 result lets the client be dropped
    // below.
    if ((revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) return;
    std::uint8_t buffer[4096];
    const ssize_t got = ::recv(found->second.fd, buffer, sizeof buffer, 0);
    if (got > 0) {
        // The handler may drop this client or others; nothing of it is touched afterwards.
        if (handlers_.received)
            handlers_.received(id, std::span(buffer, static_cast<std::size_t>(got)));
        return;
    }
    // Any other failure, or 0 for an orderly close by the peer, drops the client.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    drop(id, found->second.address + " left");
}

void ClientListener::flush(ClientId id) {
    auto found = clients_.find(id);
    if (found == clients_.end()) return;
    Client& client = found->second;
    while (!client.out.empty()) {
        const ssize_t sent =
            ::send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            // A partial send removes only the written prefix; on EAGAIN the rest waits for
            // POLLOUT.
            client.out.erase(0, static_cast<std::size_t>(sent));
            platform::note_activity();
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (sent < 0 && errno == EINTR) continue;
        drop(id, client.address + " left");
        return;
    }
    update_watch(id, client);
}

bool ClientListener::send(ClientId id, std::span<const std::uint8_t> bytes) {
    auto found = clients_.find(id);
    if (found == clients_.end()) return false;
    Client& client = found->second;
    // With queue_max 1000 and 900 bytes waiting, a 200-byte send gives 1100 > 1000, so the client
    // is dropped and none of the new bytes are queued.
    if (client.out.size() + bytes.size() > settings_.queue_max) {
        drop(id, client.address + " dropped: it has not read the last " +
                     std::to_string(client.out.size()) + " bytes");
        return false;
    }
    client.out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    flush(id);
    // False if flush() dropped the client while writing.
    return clients_.contains(id);
}

void ClientListener::send_all(std::span<const std::uint8_t> bytes, ClientId except) {
    // Sending may drop a client: walk over the ids, not the map.
    std::vector<ClientId> ids;
    ids.reserve(clients_.size());
    for (const auto& [id, client] : clients_)
        if (id != except) ids.push_back(id);
    for (const ClientId id : ids) send(id, bytes);
}

void ClientListener::drop(ClientId id, const std::string& reason) {
    auto found = clients_.find(id);
    if (found == clients_.end()) return;
    runtime_.unwatch(found->second.fd);
    ::close(found->second.fd);
    clients_.erase(found);
    platform::note_activity();
    if (!reason.empty()) log(reason);
    if (handlers_.closed) handlers_.closed(id);
}

std::size_t ClientListener::queued(ClientId id) const {
    const auto found = clients_.find(id);
    // An unknown or dropped id reports 0 bytes queued.
    return found == clients_.end() ? 0 : found->second.out.size();
}

}  // namespace korvax::net
