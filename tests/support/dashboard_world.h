// A worker for dashboard tests: the job API world (API port with real signed
// Access assertions) plus the local dashboard listener, served by the real
// listener on 127.0.0.1 with its own port named in the configuration. One
// per test.
#pragma once
#include <memory>
#include <string>
#include <thread>

#include "support/job_api_world.h"

class DashboardWorld {
 public:
  // `config` entries are added to the configuration.
  explicit DashboardWorld(const Json& config = Json::object());
  ~DashboardWorld();

  JobApiWorld& api() { return *api_; }
  uint16_t local_port() const { return local_->port(); }
  std::string local_host() const { return "127.0.0.1:" + std::to_string(local_port()); }

  // A request on the local listener with the right Host (unless the extra
  // header lines carry their own) and, for POST, the local CSRF token and a
  // JSON content type.
  RawResponse local(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::string& extra_headers = "");
  // Exactly these header lines (each ending in CRLF), nothing added.
  RawResponse local_raw(const std::string& method, const std::string& target, const std::string& headers,
                        const std::string& body = "");
  // A request on the API port under /dashboard with a dashboard assertion
  // for owner@example.com and the extra header lines.
  RawResponse remote(const std::string& method, const std::string& target, const std::string& body = "",
                     const std::string& extra_headers = "");
  std::string dashboard_assertion() const;

 private:
  std::unique_ptr<HttpServer> local_;
  std::unique_ptr<JobApiWorld> api_;
  std::thread local_thread_;
};

// The header names of an answer in order, lower-cased.
std::vector<std::string> header_names(const RawResponse& response);
