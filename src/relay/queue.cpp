/*
 * Blocks producers on a condition variable until there is room, while the consumer takes messages
 * without waiting; one mutex guards both the messages and the closed flag.
 */
#include "relay/queue.h"

RelayQueue::RelayQueue(size_t capacity, std::function<void()> wake)
    : capacity_(capacity), wake_(std::move(wake)) {}

bool RelayQueue::push(std::string message) {
  {
    std::unique_lock guard(queue_lock_);
    room_.wait(guard, [&] { return closed_ || messages_.size() < capacity_; });
    if (closed_) return false;
    messages_.push_back(std::move(message));
  }
  // Runs after the guard's scope ends, so a callback that calls try_pop on this thread does not
  // deadlock.
  if (wake_) wake_();
  return true;
}

std::optional<std::string> RelayQueue::try_pop() {
  std::lock_guard guard(queue_lock_);
  if (messages_.empty()) return std::nullopt;
  std::string message = std::move(messages_.front());
  messages_.pop_front();
  room_.notify_one();
  return message;
}

void RelayQueue::close() {
  {
    std::lock_guard guard(queue_lock_);
    closed_ = true;
    // Messages still waiting are dropped, so try_pop returns nothing after close.
    messages_.clear();
  }
  room_.notify_all();
}

bool RelayQueue::closed() const {
  std::lock_guard guard(queue_lock_);
  return closed_;
}

size_t RelayQueue::size() const {
  std::lock_guard guard(queue_lock_);
  return messages_.size();
}
