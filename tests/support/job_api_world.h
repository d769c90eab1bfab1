// A worker for job API tests: a published state under a temporary root with
// small limits, the API router served by the real listener on 127.0.0.1
// (port 0), and a Cloudflare Access stand-in (a TLS key server and a signing
// key) so that direct requests carry real signed assertions. One per test.
#pragma once
#include <memory>
#include <string>
#include <thread>

#include "runtime/app.h"
#include "runtime/http_server.h"
#include "support/raw_http_client.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "support/test_keys.h"

class JobApiWorld {
 public:
  // `limits` entries replace the defaults of the world; `config` entries are
  // added to (or replace) the world's configuration.
  explicit JobApiWorld(const Json& limits = Json::object(), const Json& config = Json::object());
  ~JobApiWorld();

  const fs::path& root() const { return temp_.path(); }
  // A worker restart: a fresh state from the same configuration and a new listener.
  void restart();
  uint16_t port() const { return server_->port(); }

  // A request on the listener with a valid assertion for "render-bot" (or
  // the given header lines in place of it).
  RawResponse request(const std::string& method, const std::string& target, const std::string& body = "",
                      const std::string& extra_headers = "");
  RawResponse request_without_assertion(const std::string& method, const std::string& target);
  // The value of cf-access-jwt-assertion for these claims (issuer, times and
  // audience filled in when absent).
  std::string assertion(Json claims) const;

  // A valid submission for a file of these bytes.
  Json submission(const std::string& bytes, int frames = 2) const;
  // Submits and uploads the bytes in one chunk; the job id.
  std::string uploaded_job(const std::string& bytes);
  Json job(const std::string& id) const;
  void put_job(const Json& job) const;
  std::string server_log() const;

 private:
  struct AccessStandIn;
  // One per process: the assertion check caches the keys it fetched.
  static AccessStandIn& access();

  TempDir temp_;
  Json config_;
  std::unique_ptr<HttpServer> server_;
  std::thread serve_thread_;

  void start();
  void stop();
};

Json parse_body(const RawResponse& response);
