// The outgoing queue of one relay connection: ready WebSocket messages,
// first in first out, at most `capacity` waiting. Many producers (request
// handler threads, relay_send), one consumer (the relay client thread).
// Closed when the connection ends; a closed queue takes nothing more and
// wakes every waiting producer. Thread-safe.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

class RelayQueue {
 public:
  // `wake` runs after every message that was put on the queue, outside its
  // lock, so that the consumer can go and take it.
  explicit RelayQueue(size_t capacity = 64, std::function<void()> wake = {});
  RelayQueue(const RelayQueue&) = delete;
  RelayQueue& operator=(const RelayQueue&) = delete;

  // Waits while the queue is full; false when it is (or becomes) closed.
  bool push(std::string message);
  std::optional<std::string> try_pop();
  void close();
  bool closed() const;
  size_t size() const;

 private:
  const size_t capacity_;
  const std::function<void()> wake_;
  mutable std::mutex queue_lock_;
  std::condition_variable room_;
  std::deque<std::string> messages_;
  bool closed_ = false;
};
