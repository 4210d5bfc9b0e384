// The listening side of TCP for the station's servers (telnet, KISS, AGW): one non-blocking
// socket on one IPv4 address, so that exposing the station is a choice the sysop makes.
#pragma once

#include <cstdint>
#include <string>

namespace korvax::platform {

// Opens a non-blocking, close-on-exec listening socket on `bind` (an IPv4 address) and `port`
// (0: any free port). Returns the descriptor with the port actually bound in `bound_port`, or
// -1 with `reason` set: "Bind X is no IPv4 address", "no socket: …" or
// "cannot listen on X port N: …".
int open_tcp_listener(const std::string& bind, int port, int backlog, std::string& reason,
                      std::uint16_t& bound_port);

// Takes one waiting connection from a listener made by open_tcp_listener: its descriptor
// (non-blocking, close-on-exec) with the peer's address in `host` and its port in `port`, or -1
// when none waits (or descriptors have run out: the next round tries again).
int accept_tcp_client(int listen_fd, std::string& host, std::uint16_t& port);

}  // namespace korvax::platform
