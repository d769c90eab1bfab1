/*
 * Runs the real API server on a free loopback port, with its state in a temporary folder and a
 * local HTTPS server supplying the key set for Access assertions. Starting installs the global
 * application state, the CA file and the settings before the first request can arrive. Requests
 * are signed with the same key that the key server publishes, and the job helpers use either the
 * API or the job files directly.
 */
#include "support/job_api_world.h"

#include <stdexcept>

#include "access/access.h"
#include "jobs/api.h"
#include "jobs/jobs.h"
#include "jobs/prefs.h"

namespace {
// Holds only the public half of the key. The id \"k1\" must equal the one in the header that
// assertion() signs.
Json jwk_set(const TestKey& key) {
  return Json{{"keys",
               {{{"kty", "RSA"},
                 {"kid", "k1"},
                 {"n", base64url_encode(key.n())},
                 {"e", base64url_encode(key.e())}}}}};
}
}  // namespace

// The member order matters: the server's initialiser uses the key and the certificates, so both
// must be built before it. The key set is turned into text once and served for every request.
struct JobApiWorld::AccessStandIn {
  explicit AccessStandIn(const fs::path& folder) : certificates(make_test_certificates(folder)) {}
  TestCertificates certificates;
  TestKey key = TestKey::rsa(2048);
  TestHttpServer server{[keys = jwk_set(key).dump()](const TestRequest&) {
                          return TestReply{200, {}, keys, false};
                        },
                        &certificates};
};

JobApiWorld::AccessStandIn& JobApiWorld::access() {
  // The server lives as long as the process (a test may end with requests in
  // flight); its certificate files go at exit, failed tests or not.
  static TempDir folder;
  static AccessStandIn* stand_in = new AccessStandIn(folder.path());
  return *stand_in;
}

JobApiWorld::JobApiWorld(const Json& limits, const Json& config) {
  Json all_limits = {{"frame_min", 0},           {"frame_max", 100000},    {"res_min", 16},
                     {"samples_min", 1},         {"chunk_bytes", 1048576}, {"max_upload_bytes", 16777216},
                     {"min_free_disk_bytes", 0}, {"max_pending_jobs", 5},  {"max_frames_per_job", 250},
                     {"res_max_x", 3840},        {"res_max_y", 2160},      {"samples_max", 2048}};
  // The caller's limits replace single entries, so a test names only those it cares about.
  for (const auto& [key, value] : limits.items()) all_limits[key] = value;
  config_ = {{"root", temp_.path().string()},
             {"limits", all_limits},
             {"bind_host", "127.0.0.1"},
             {"access_team_domain", access().server.url("")},
             {"access_aud", "api-aud"},
             {"access_dash_aud", "dash-aud"},
             {"access_dash_emails", {"owner@example.com"}},
             {"access_allowed_common_names", {"render-bot"}}};
  // Here whole top-level entries are replaced: a \"limits\" object in the configuration would drop
  // the merged set above.
  for (const auto& [key, value] : config.items()) config_[key] = value;
  start();
}

// The state must be installed before the thread starts, since the request handlers work on it.
// Also used by restart(), so everything here must work on a folder that already has data.
void JobApiWorld::start() {
  auto state = make_app_state(config_, temp_.path() / "data" / "scripts");
  fs::create_directories(state->jobs);
  fs::create_directories(state->logs);
  fs::create_directories(state->data / "auth");
  install_app_state_for_tests(std::move(state));
  set_access_ca_file_for_tests(access().certificates.ca_file.string());
  // The limits above are the owner's: the settings must not replace them.
  JsonMap settings = normalize_settings(Json::object()).values;
  {
    std::unique_lock guard(app().settings_lock);
    app().settings = settings;
  }
  auto server = HttpServer::open("127.0.0.1", 0);
  if (!server) throw std::runtime_error(server.error());
  server_ = std::move(*server);
  serve_thread_ =
      std::thread([this] { serve_requests(*server_, route_api_request, check_api_request_head); });
}

void JobApiWorld::stop() {
  // Closing comes first because the serving thread runs until its listener is closed, and the join
  // would otherwise wait for ever.
  server_->close();
  serve_thread_.join();
}

JobApiWorld::~JobApiWorld() { stop(); }

// The temporary folder is kept, so jobs on disk are still there for the new state. The listener
// asks for a free port again, so clients must not keep the old one.
void JobApiWorld::restart() {
  stop();
  start();
}

std::string JobApiWorld::assertion(Json claims) const {
  double now = now_secs();
  Json full = {{"aud", {"api-aud"}}, {"iss", access().server.url("")}, {"exp", now + 600}, {"iat", now - 10}};
  // Given claims win over the defaults, so a test can pass an \"exp\" in the past to get an
  // expired assertion that is still correctly signed.
  for (const auto& [key, value] : claims.items()) full[key] = value;
  return sign_test_jwt(access().key, Json{{"alg", "RS256"}, {"kid", "k1"}}.dump(), full.dump());
}

RawResponse JobApiWorld::request(const std::string& method, const std::string& target,
                                 const std::string& body, const std::string& extra_headers) {
  // Any extra header text replaces the default assertion instead of adding to it; a caller that
  // wants both must pass its own assertion line.
  std::string headers =
      extra_headers.empty()
          ? "cf-access-jwt-assertion: " + assertion({{"common_name", "render-bot"}}) + "\r\n"
          : extra_headers;
  RawHttpClient client(port());
  client.send(http_request_text(method, target, headers, body));
  // A HEAD answer has no body even if it states a length, so the reader is told not to wait for
  // one.
  auto response = client.read_response(method == "HEAD", std::chrono::seconds(60));
  if (!response) throw std::runtime_error("no answer to " + method + " " + target);
  return *response;
}

RawResponse JobApiWorld::request_without_assertion(const std::string& method, const std::string& target) {
  // The dummy header makes the text non-empty, which is what keeps the default assertion out.
  return request(method, target, "", "X-None: 1\r\n");
}

// Size and hash come from the same bytes that are uploaded later, so they agree. With \"abc\" and
// 4 frames this gives size 3 and the frame range 1 to 4.
Json JobApiWorld::submission(const std::string& bytes, int frames) const {
  return {{"filename", "scene.blend"}, {"size", bytes.size()}, {"sha256", sha256_hex(bytes)},
          {"frame_start", 1},          {"frame_end", frames},  {"resolution_x", 64},
          {"resolution_y", 64},        {"samples", 4}};
}

std::string JobApiWorld::uploaded_job(const std::string& bytes) {
  auto submitted = request("POST", "/v1/submit", submission(bytes).dump());
  if (submitted.status != 201) throw std::runtime_error("submit: " + submitted.body);
  std::string id = json_str(parse_body(submitted), "job_id");
  // All bytes go in one chunk at offset 0. Any status other than the expected one throws with the
  // server's answer, so later steps never work on a half-made job.
  auto chunk = request("PUT", "/v1/submit/" + id + "/chunk?offset=0", bytes);
  if (chunk.status != 200) throw std::runtime_error("chunk: " + chunk.body);
  return id;
}

// Reads the stored job rather than asking the API; one that cannot be loaded comes back as null.
Json JobApiWorld::job(const std::string& id) const { return load_job(id).value_or(Json()); }

void JobApiWorld::put_job(const Json& job) const {
  // The folder may not exist yet, as this can plant a job that was never submitted.
  fs::create_directories(job_dir(json_str(job, "id")));
  if (!write_json_atomic(job_dir(json_str(job, "id")) / "job.json", job)) throw std::runtime_error("put_job");
}

std::string JobApiWorld::server_log() const {
  return read_file(temp_.path() / "data" / "logs" / "server.log").value_or("");
}

// With exceptions turned off, a body that is not JSON gives a discarded value instead of throwing.
Json parse_body(const RawResponse& response) { return Json::parse(response.body, nullptr, false); }
