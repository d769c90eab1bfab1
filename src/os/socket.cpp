/*
 * Wraps poll, sendfile and short-lived TCP sockets in calls that return plain outcomes instead of
 * errno. The two public waits share wait_for, and the connection probe uses wait_writable to bound
 * its connect. The port checks open and close their own sockets; the other functions work on the
 * caller's descriptor and leave it open.
 */
#include "os/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace {
Readiness wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd entry{fd, events, 0};
  // The deadline is fixed before the loop, so interrupted polls do not lengthen the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at 0 because poll takes a negative time-out as no limit; 0 still checks once.
    int result = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    // A hang-up or socket error counts as ready, so the caller's next read or write reports it.
    // POLLNVAL means the descriptor is not open.
    if (result > 0) return (entry.revents & POLLNVAL) ? Readiness::failed : Readiness::ready;
    if (result == 0) return Readiness::timed_out;
    if (errno != EINTR) return Readiness::failed;
  }
}
}  // namespace

Readiness wait_readable(int fd, std::chrono::milliseconds timeout) { return wait_for(fd, POLLIN, timeout); }
Readiness wait_writable(int fd, std::chrono::milliseconds timeout) { return wait_for(fd, POLLOUT, timeout); }

void shutdown_socket(int fd) { ::shutdown(fd, SHUT_RDWR); }

FileSendResult send_file_piece(int socket_fd, int file_fd, size_t count) {
  for (;;) {
    // With a null offset the kernel reads from the file's own position and advances it, so after a
    // partial send the next call continues there. A count of 0 also yields end_of_file.
    ssize_t sent = ::sendfile(socket_fd, file_fd, nullptr, count);
    if (sent > 0) return {FileSendResult::Kind::sent, static_cast<size_t>(sent)};
    if (sent == 0) return {FileSendResult::Kind::end_of_file, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {FileSendResult::Kind::would_block, 0};
    return {FileSendResult::Kind::failed, 0};
  }
}

namespace {
bool can_bind(uint32_t address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(address);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

// The first socket is closed before the second binds, so the two checks cannot collide. The answer
// holds only for that moment; another process may take the port afterwards.
bool tcp_port_free(uint16_t port) { return can_bind(INADDR_LOOPBACK, port) && can_bind(INADDR_ANY, port); }

bool loopback_port_answers(uint16_t port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    answered = true;
  } else if (errno == EINPROGRESS && wait_writable(fd, timeout) == Readiness::ready) {
    int error = 0;
    socklen_t length = sizeof error;
    // A refused connection also makes the socket writable, so SO_ERROR decides: 0 means connected.
    answered = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  ::close(fd);
  return answered;
}
