/*
 * Finds the uid that holds one TCP socket, given the addresses of both its ends. The two addresses
 * are first parsed into a 16-byte form with a host-order port, so that one comparison serves IPv4
 * and IPv6. The kernel is then asked through netlink, and its answer is final when it knows the
 * socket, with or without an owner. Without such an answer the search falls back to a scan of the
 * two text tables. An address that does not parse ends the search with an empty result before the
 * kernel is asked.
 */
#include "os/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "os/file.h"

namespace {
// Addresses compared as 16 bytes, IPv4 in its IPv4-mapped IPv6 form.
using Address = std::array<unsigned char, 16>;

Address mapped_v4(const unsigned char (&v4)[4]) {
  Address address{};
  address[10] = address[11] = 0xff;
  std::memcpy(address.data() + 12, v4, 4);
  return address;
}

std::optional<Address> parse_ip_text(const std::string& text) {
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return mapped_v4(v4);
  Address v6;
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return v6;
  return std::nullopt;
}

// Takes exactly eight hex digits, which fill 32 bits without overflow; a word of another length or
// with another character gives none.
std::optional<uint32_t> hex_word(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

// The port is in host byte order; the netlink request converts it, the table scan compares it as
// it is.
struct TableAddress {
  Address ip;
  uint16_t port;
};

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6). The kernel
// prints each 32-bit word of the address as the number its network-order
// bytes make on this machine, so the word's own bytes are the address.
std::optional<TableAddress> parse_table_address(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.size() - colon - 1 != 4) return std::nullopt;
  std::string_view ip = text.substr(0, colon);
  // Four zeros pad the port to the eight digits hex_word wants: "1F90" is read as 00001F90, which
  // is 8080, and the result fits 16 bits.
  auto port = hex_word("0000" + std::string(text.substr(colon + 1)));
  if (!port || (ip.size() != 8 && ip.size() != 32)) return std::nullopt;
  unsigned char bytes[16];
  for (size_t word = 0; word * 8 < ip.size(); ++word) {
    auto value = hex_word(ip.substr(word * 8, 8));
    if (!value) return std::nullopt;
    // On a little-endian machine "0100007F" becomes the number 0x0100007F, stored as 7F 00 00 01,
    // which is 127.0.0.1. Swapping bytes here would break the match.
    std::memcpy(bytes + word * 4, &*value, 4);
  }
  TableAddress address{{}, static_cast<uint16_t>(*port)};
  if (ip.size() == 8) {
    unsigned char v4[4];
    std::memcpy(v4, bytes, 4);
    address.ip = mapped_v4(v4);
  } else {
    std::memcpy(address.ip.data(), bytes, 16);
  }
  return address;
}

bool is_decimal(const std::string& text, size_t max_digits) {
  return !text.empty() && text.size() <= max_digits &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

// Rows: "sl local_address rem_address st queues timer retransmits uid timeout inode ...".
// A row without an inode is a socket no process holds.
std::optional<uint32_t> find_in_table(const std::string& table, const TableAddress& own, const TableAddress& far) {
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // A line with fewer than ten fields is passed over, not treated as the end of the table.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    auto local_address = parse_table_address(local);
    auto remote_address = parse_table_address(remote);
    if (!local_address || !remote_address) continue;
    if (local_address->ip != own.ip || local_address->port != own.port) continue;
    if (remote_address->ip != far.ip || remote_address->port != far.port) continue;
    // The first row with both ends equal settles this table: an inode of 0 or a malformed number
    // gives none, and later rows are not tried.
    if (!is_decimal(uid, 10) || !is_decimal(inode, 20) || inode == "0") return std::nullopt;
    // Ten digits cannot overflow 64 bits but can exceed 32, as 4294967296 does, hence the range
    // check that follows.
    uint64_t value = std::stoull(uid);
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(value);
  }
  return std::nullopt;
}

std::optional<std::pair<TableAddress, TableAddress>> parse_ends(const TcpAddress& own,
                                                                const TcpAddress& far) {
  auto own_ip = parse_ip_text(own.ip);
  auto far_ip = parse_ip_text(far.ip);
  if (!own_ip || !far_ip) return std::nullopt;
  return std::pair{TableAddress{*own_ip, own.port}, TableAddress{*far_ip, far.port}};
}

bool is_mapped_v4(const Address& address) {
  static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(address.data(), prefix, sizeof prefix) == 0;
}

enum class DiagOutcome { owner, no_owner, not_answered };
struct DiagAnswer {
  // This default makes the empty returns of ask_socket_diagnostics mean "look in the tables".
  DiagOutcome outcome = DiagOutcome::not_answered;
  uint32_t uid = 0;
};

// One exact lookup through NETLINK_SOCK_DIAG; the kernel answers while the
// request is sent, so the reply is read without waiting. "No such socket"
// counts as not answered: a kernel without TCP diagnostics says the same.
DiagAnswer ask_socket_diagnostics(const TableAddress& own, const TableAddress& far) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  inet_diag_req_v2& query = request.body;
  query.sdiag_protocol = IPPROTO_TCP;
  query.idiag_states = ~0u;
  query.id.idiag_sport = htons(own.port);
  query.id.idiag_dport = htons(far.port);
  // There is no cookie from an earlier answer, so the addresses and ports alone identify the
  // socket.
  query.id.idiag_cookie[0] = query.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The IPv4 family needs both ends in mapped form and takes the last 4 of their 16 bytes; a mixed
  // pair goes out as IPv6.
  if (is_mapped_v4(own.ip) && is_mapped_v4(far.ip)) {
    query.sdiag_family = AF_INET;
    std::memcpy(query.id.idiag_src, own.ip.data() + 12, 4);
    std::memcpy(query.id.idiag_dst, far.ip.data() + 12, 4);
  } else {
    query.sdiag_family = AF_INET6;
    std::memcpy(query.id.idiag_src, own.ip.data(), 16);
    std::memcpy(query.id.idiag_dst, far.ip.data(), 16);
  }
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return {};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // The buffer is read through an nlmsghdr pointer, so it needs that type's alignment.
  alignas(nlmsghdr) char reply[1024];
  ssize_t length = -1;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof request)) {
    // Only an interrupted call is repeated. With nothing queued the call fails at once, and the
    // negative length ends as not answered.
    do length = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
    while (length < 0 && errno == EINTR);
  }
  ::close(fd);
  auto* message = reinterpret_cast<const nlmsghdr*>(reply);
  // An error reply has another message type. The length tests come before the body is touched: the
  // message must lie within the bytes received and be long enough for a whole inet_diag_msg.
  if (length < 0 || !NLMSG_OK(message, static_cast<size_t>(length)) ||
      message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return {};
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
  // The uid of a socket without an inode is not an owner's, so it is dropped here and not
  // returned.
  if (found->idiag_inode == 0) return {DiagOutcome::no_owner};
  return {DiagOutcome::owner, found->idiag_uid};
}
}  // namespace

std::optional<uint32_t> tcp_socket_owner(const TcpAddress& socket_address, const TcpAddress& far_address) {
  auto ends = parse_ends(socket_address, far_address);
  if (!ends) return std::nullopt;
  DiagAnswer answer = ask_socket_diagnostics(ends->first, ends->second);
  switch (answer.outcome) {
    case DiagOutcome::owner:
      return answer.uid;
    case DiagOutcome::no_owner:
      return std::nullopt;
    // Only this outcome reaches the tables; no_owner is already a definite answer.
    case DiagOutcome::not_answered:
      break;
  }
  return tcp_socket_owner_from_tables(socket_address, far_address);
}

std::optional<uint32_t> tcp_socket_owner_from_tables(const TcpAddress& socket_address,
                                                     const TcpAddress& far_address,
                                                     const std::filesystem::path& proc_root) {
  auto ends = parse_ends(socket_address, far_address);
  if (!ends) return std::nullopt;
  const auto& [own, far] = *ends;
  // An IPv4 connection held by an IPv6 socket is listed in tcp6 with mapped addresses, so a miss
  // in tcp does not settle the matter.
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    if (auto text = read_file(proc_root / table)) {
      if (auto uid = find_in_table(*text, own, far)) return uid;
    }
  }
  return std::nullopt;
}
