// Window messages between processes. A window that other programs may post to (the reply window
// of a companion program) owns a datagram socket named after its handle in the station's run
// folder; posting is one datagram to that name. A message to a window that no longer exists is
// simply not delivered.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvax::platform {

using WindowHandle = std::uint32_t;

inline constexpr std::uint32_t WM_QUIT = 0x0012;
inline constexpr std::uint32_t WM_TIMER = 0x0113;
inline constexpr std::uint32_t WM_USER = 0x0400;

// Handles of windows reachable from other processes are 1..kLastPublicHandle, so that they fit
// the 16-bit words in which some replies carry a handle back.
inline constexpr WindowHandle kLastPublicHandle = 0xFFFF;

struct WindowMessage {
    WindowHandle window = 0;
    std::uint32_t message = 0;
    std::uint64_t wparam = 0;
    std::int64_t lparam = 0;
};

// The datagram: "KVWM", message, wparam, lparam, little-endian, 24 bytes.
inline constexpr std::size_t kWindowMessageWireSize = 24;
std::string encode_window_message(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam);
std::optional<WindowMessage> decode_window_message(std::string_view datagram, WindowHandle window);

// The run folder of a station directory (which ends with "/").
std::string run_directory_of(const std::string& station_home);
// Socket file name of a public window.
std::string window_socket_name(WindowHandle handle);

// Fills `address` with the socket path run_directory + name. Paths too long for a socket address
// are reached through /proc/self/fd and an open descriptor of the folder, returned in
// `directory_fd` (to be closed by the caller; -1 when not needed). False when even that fails.
bool socket_address_in(const std::string& run_directory, const std::string& name,
                       sockaddr_un& address, socklen_t& length, int& directory_fd);

// Posts a message to a public window of the station whose run folder is given. Returns 0 when
// the datagram was delivered to the window's socket, -1 when there is no such window or it
// could not be reached. Never blocks for long: a full receiver counts as unreachable.
int post_window_message(const std::string& run_directory, WindowHandle window,
                        std::uint32_t message, std::uint64_t wparam, std::int64_t lparam);

}  // namespace korvax::platform
