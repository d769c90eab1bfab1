// Which local user owns the other end of a loopback TCP connection: TCP
// carries no peer credentials, but on one machine the kernel knows both ends
// and their owners. It is asked for the one socket through its socket
// diagnostics (netlink), or, where the kernel offers none, found in its
// socket tables (<proc>/net/tcp and <proc>/net/tcp6). Stateless; any thread.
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
// end is `far_address`; none when no process holds such a socket (it is not
// there, or only the kernel keeps it: closed by its owner, or in TIME_WAIT,
// which the kernel reports as root's) or an address does not parse. IPv4 and
// IPv4-mapped IPv6 addresses match each other.
std::optional<uint32_t> tcp_socket_owner(const TcpAddress& socket_address, const TcpAddress& far_address);
// The same, read from the socket tables under proc_root.
std::optional<uint32_t> tcp_socket_owner_from_tables(const TcpAddress& socket_address,
                                                     const TcpAddress& far_address,
                                                     const std::filesystem::path& proc_root = "/proc");
