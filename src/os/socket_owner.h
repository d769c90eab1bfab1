// Which local user owns the other end of a loopback TCP connection, read from
// the kernel's socket tables (<proc>/net/tcp and <proc>/net/tcp6): TCP carries
// no peer credentials, but on one machine both ends are in those tables with
// their owners. Stateless; any thread may call it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// An IP address in text form ("127.0.0.1", "::1", "::ffff:127.0.0.1") and a port.
struct TcpAddress {
  std::string ip;
  uint16_t port = 0;
};

// The uid of the socket whose own address is `socket_address` and whose far
// end is `far_address`; none when no such socket is listed (or an address
// does not parse). IPv4 and IPv4-mapped IPv6 addresses match each other.
std::optional<uint32_t> tcp_socket_owner(const TcpAddress& socket_address, const TcpAddress& far_address,
                                         const std::filesystem::path& proc_root = "/proc");
