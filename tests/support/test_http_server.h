// A small HTTP or HTTPS server on 127.0.0.1 (a free port) that stands in for
// outside services in tests: each connection gets one answer from the
// handler and is closed. Requests are recorded. Stops and joins its threads
// when destroyed.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_keys.h"

struct TestRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct TestReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hang = false;  // read the request and never answer
};

using TestHandler = std::function<TestReply(const TestRequest&)>;

class TestHttpServer {
 public:
  // Plain HTTP without certificates, TLS with them.
  explicit TestHttpServer(TestHandler handler, const TestCertificates* tls = nullptr);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  uint16_t port() const;
  // "http(s)://127.0.0.1:<port>" followed by the path.
  std::string url(std::string_view path) const;
  std::vector<TestRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
