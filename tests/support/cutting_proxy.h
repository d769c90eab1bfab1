// A TCP relay on 127.0.0.1 in front of a loopback port that loses chosen
// answers: it passes a connection's request on in full, then closes the
// connection without passing the answer back, the way a dropped link looks to
// a client whose request did reach the server. The HTTP client opens one
// connection per request, so connections count requests (from 0). Stops and
// joins its threads when destroyed.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CuttingProxy {
 public:
  CuttingProxy(uint16_t target_port, std::function<bool(size_t connection)> lose_answer);
  ~CuttingProxy();
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
