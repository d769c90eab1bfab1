/*
 * Runs two listeners over one application state: the job API's own and a local one for the
 * dashboard. Local requests are written out as raw HTTP text with default headers filled in, while
 * remote ones go through the API world with a signed assertion. The local listener is opened first
 * and served last, because the configuration needs its port and its thread needs the installed
 * state.
 */
#include "support/dashboard_world.h"

#include <stdexcept>

#include "dashboard/dashboard.h"

DashboardWorld::DashboardWorld(const Json& config) {
  auto server = HttpServer::open("127.0.0.1", 0);
  if (!server) throw std::runtime_error(server.error());
  local_ = std::move(*server);
  Json full = config;
  full["dashboard_port"] = local_->port();
  api_ = std::make_unique<JobApiWorld>(Json::object(), full);
  local_thread_ = std::thread([this] { serve_local_dashboard_listener(*local_); });
}

DashboardWorld::~DashboardWorld() {
  // Closing the listener lets the serving thread finish; it must be joined before the members it
  // uses go away.
  local_->close();
  local_thread_.join();
}

RawResponse DashboardWorld::local_raw(const std::string& method, const std::string& target,
                                      const std::string& headers, const std::string& body) {
  RawHttpClient client(local_port());
  std::string text = method + " " + target + " HTTP/1.1\r\n" + headers;
  // A POST states its length even when the body is empty, as \"Content-Length: 0\".
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n" + body;
  client.send(text);
  auto response = client.read_response(false, std::chrono::seconds(60));
  if (!response) throw std::runtime_error("no answer to " + method + " " + target);
  return *response;
}

RawResponse DashboardWorld::local(const std::string& method, const std::string& target, const std::string& body,
                                  const std::string& extra_headers) {
  std::string headers = extra_headers;
  // The search is case-sensitive, so a test that replaces a default must spell the header name
  // exactly this way.
  if (headers.find("Host:") == std::string::npos) headers += "Host: " + local_host() + "\r\n";
  if (method == "POST") {
    if (headers.find("X-Zuva-CSRF:") == std::string::npos) headers += "X-Zuva-CSRF: " + app().local_csrf + "\r\n";
    if (headers.find("Content-Type:") == std::string::npos) headers += "Content-Type: application/json\r\n";
  }
  return local_raw(method, target, headers, body);
}

std::string DashboardWorld::dashboard_assertion() const {
  return api_->assertion({{"aud", {"dash-aud"}}, {"email", "owner@example.com"}});
}

RawResponse DashboardWorld::remote(const std::string& method, const std::string& target, const std::string& body,
                                   const std::string& extra_headers) {
  // Since the header text is never empty, the API world does not add its own render-bot assertion.
  return api_->request(method, target, body,
                       "cf-access-jwt-assertion: " + dashboard_assertion() + "\r\n" + extra_headers);
}

std::vector<std::string> header_names(const RawResponse& response) {
  std::vector<std::string> names;
  for (const auto& [name, value] : response.headers) names.push_back(ascii_lower(name));
  return names;
}
