// Small socket operations that the HTTP listeners need beyond what Asio
// offers: bounded waits for readiness, waking a thread blocked on a socket,
// and sending file bytes straight from the page cache. Callers own the
// descriptors.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>

enum class Readiness { ready, timed_out, failed };

// Waits until the descriptor is readable (or hung up), at most the time-out.
Readiness wait_readable(int fd, std::chrono::milliseconds timeout);
// Waits until the descriptor is writable (or hung up), at most the time-out.
Readiness wait_writable(int fd, std::chrono::milliseconds timeout);

// Ends both directions of a socket, so that a thread blocked on it (in
// accept, or waiting to read) returns. The descriptor stays open; its owner
// closes it.
void shutdown_socket(int fd);

struct FileSendResult {
  enum class Kind { sent, would_block, end_of_file, failed };
  Kind kind = Kind::failed;
  size_t bytes = 0;
};

// Sends up to count bytes from the file's current position to a
// non-blocking socket and advances the position by what was sent.
FileSendResult send_file_piece(int socket_fd, int file_fd, size_t count);

// Whether a TCP listener can be bound at the port both on 127.0.0.1 and on
// 0.0.0.0 (each socket is closed at once).
bool tcp_port_free(uint16_t port);

// Whether a TCP connection to 127.0.0.1 at the port is accepted within the
// time-out; the connection is closed at once.
bool loopback_port_answers(uint16_t port, std::chrono::milliseconds timeout);
