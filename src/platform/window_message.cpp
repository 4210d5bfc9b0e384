/*
 * Carries window messages between processes as fixed 24-byte datagrams over Unix datagram sockets.
 * encode_window_message and decode_window_message build and check the wire form: the magic, then
 * message, wparam and lparam in little-endian. run_directory_of and window_socket_name say where a
 * window's socket lives. socket_address_in turns that into a sockaddr_un, going through
 * /proc/self/fd when the path is too long. post_window_message joins these into one non-blocking
 * send and closes every descriptor it opened.
 */
#include "platform/window_message.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvax::platform {

namespace {

constexpr char kMagic[4] = {'K', 'V', 'W', 'M'};

// Writes the low `bytes` bytes of value, lowest first, so 0x0400 with 4 bytes becomes 00 04 00 00.
void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The caller must keep offset + bytes within `in`. decode_window_message does this by checking the
// size first.
std::uint64_t get_le(std::string_view in, std::size_t offset, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[offset + i])) << (8 * i);
    return value;
}

}  // namespace

std::string encode_window_message(std::uint32_t message, std::uint64_t wparam,
                                  std::int64_t lparam) {
    // The output is 4 magic + 4 + 8 + 8 = 24 bytes, which equals kWindowMessageWireSize.
    std::string out(kMagic, sizeof kMagic);
    put_le(out, message, 4);
    put_le(out, wparam, 8);
    // lparam travels as its two's complement bit pattern: -1 becomes eight 0xFF bytes, and the
    // cast in decode turns it back into -1.
    put_le(out, static_cast<std::uint64_t>(lparam), 8);
    return out;
}

std::optional<WindowMessage> decode_window_message(std::string_view datagram, WindowHandle window) {
    if (datagram.size() != kWindowMessageWireSize) return std::nullopt;
    if (std::memcmp(datagram.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
    WindowMessage decoded;
    // The window is not on the wire; it comes from the caller, who knows which window's socket
    // received the datagram.
    decoded.window = window;
    decoded.message = static_cast<std::uint32_t>(get_le(datagram, 4, 4));
    decoded.wparam = get_le(datagram, 8, 8);
    decoded.lparam = static_cast<std::int64_t>(get_le(datagram, 16, 8));
    return decoded;
}

std::string run_directory_of(const std::string& station_home) {
    return station_home + "run/";
}

std::string window_socket_name(WindowHandle handle) {
    return "window." + std::to_string(handle);
}

bool socket_address_in(const std::string& run_directory, const std::string& name,
                       sockaddr_un& address, socklen_t& length, int& directory_fd) {
    directory_fd = -1;
    address = {};
    address.sun_family = AF_UNIX;
    std::string path = run_directory + name;
    // The >= leaves room for the terminating NUL in sun_path. The /proc/self/fd/N/name form stays
    // short however deep the run folder lies.
    if (path.size() >= sizeof address.sun_path) {
        directory_fd = open(run_directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (directory_fd < 0) return false;
        path = "/proc/self/fd/" + std::to_string(directory_fd) + "/" + name;
        if (path.size() >= sizeof address.sun_path) {
            close(directory_fd);
            directory_fd = -1;
            return false;
        }
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // The length counts the path and its NUL after the family field.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

int post_window_message(const std::string& run_directory, WindowHandle window,
                        std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) {
    // Handles outside 1..kLastPublicHandle never have a socket, so they are refused before any
    // file or socket is touched.
    if (window == 0 || window > kLastPublicHandle) return -1;
    sockaddr_un address{};
    socklen_t length = 0;
    int directory_fd = -1;
    if (!socket_address_in(run_directory, window_socket_name(window), address, length,
                           directory_fd))
        return -1;
    int result = -1;
    const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock >= 0) {
        const std::string datagram = encode_window_message(message, wparam, lparam);
        ssize_t sent;
        // Only EINTR is retried. A full receiver gives EAGAIN on this non-blocking socket and ends
        // in -1 at once.
        do {
            sent = sendto(sock, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&address), length);
        } while (sent < 0 && errno == EINTR);
        // A short send counts as not delivered.
        if (sent == static_cast<ssize_t>(datagram.size())) result = 0;
        close(sock);
    }
    // The directory descriptor has to stay open until sendto is done, because a /proc/self/fd path
    // resolves through it.
    if (directory_fd >= 0) close(directory_fd);
    return result;
}

}  // namespace korvax::platform
