/*
 * Starts a detached thread on a heap-held function, which the thread frees when its body is done;
 * if no thread starts, the function is freed here.
 */
#include "os/thread.h"

#include <pthread.h>

#include <cstring>
#include <memory>

namespace {
void* run_body(void* raw) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  (*body)();
  return nullptr;
}
}  // namespace

Status start_detached_thread(std::function<void()> body, size_t stack_bytes) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) return fail(std::strerror(error));
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  int error = pthread_attr_setstacksize(&attributes, stack_bytes);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  // A refused stack size skips the creation, and the attributes are still destroyed before the
  // error is returned.
  if (error == 0) error = pthread_create(&thread, &attributes, run_body, owned.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) return fail(std::strerror(error));
  owned.release();  // the thread owns it now
  return {};
}
