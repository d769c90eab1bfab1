/*
 * Sends HTTP requests through libcurl and follows redirects itself, so that credentials and plain
 * http are judged again at each hop. HttpAgent::send() works on a copy of the request and runs one
 * Transfer per hop; the callbacks fill it while easy_perform() runs. A redirect rewrites the copy
 * for the next round, and anything else ends the loop. One deadline spans all hops. A transport
 * failure returns text without an answer, while a status of 400 or more returns both.
 */
#include "access/http_client.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/util.h"
#include "os/curl_library.h"

namespace {

// Headers that carry a caller's identity; never sent to another origin.
constexpr std::string_view default_credential_headers[] = {"authorization", "proxy-authorization", "cookie",
                                                           "cf-access-client-id", "cf-access-client-secret"};

// Lower-case parts with the port filled in, so origins can be compared as plain text: an https URL
// without a port equals the same one with port 443.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

// None when libcurl cannot be loaded, the text does not parse, or a part is absent. The zero flags
// let libcurl guess no scheme, so a bare host name is refused.
std::optional<UrlParts> parse_url(std::string_view url) {
  auto curl = curl_library();
  if (!curl) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle((*curl)->url(), (*curl)->url_cleanup);
  if (!handle) return std::nullopt;
  std::string text(url);
  if ((*curl)->url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  auto take = [&](CURLUPart part, std::string& out, unsigned flags) {
    char* value = nullptr;
    if ((*curl)->url_get(handle.get(), part, &value, flags) != CURLUE_OK) return false;
    // The text belongs to libcurl and is copied before it is given back.
    out = ascii_lower(value);
    (*curl)->free(value);
    return true;
  };
  if (!take(CURLUPART_SCHEME, parts.scheme, 0) || !take(CURLUPART_HOST, parts.host, 0) ||
      !take(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT)) {
    return std::nullopt;
  }
  return parts;
}

// The request can add names to the default list but not remove any; letter case does not matter.
bool is_credential_header(const OutgoingRequest& request, std::string_view name) {
  std::string lower = ascii_lower(name);
  if (std::find(std::begin(default_credential_headers), std::end(default_credential_headers), lower) !=
      std::end(default_credential_headers)) {
    return true;
  }
  return std::any_of(request.credential_headers.begin(), request.credential_headers.end(),
                     [&](const std::string& extra) { return ascii_lower(extra) == lower; });
}

// HTTP's own white space and the line's end; a form feed or vertical tab
// stays part of the name or value.
constexpr std::string_view header_white = " \t\r\n";

// One hop of a request: no redirects followed, the answer collected.
struct Transfer {
  // These pointers are borrowed. libcurl holds the address of the Transfer itself during a hop, so
  // it must not move until easy_perform() returns.
  const CurlLibrary* library = nullptr;
  CURL* curl = nullptr;
  const OutgoingRequest* request = nullptr;
  HttpAnswer answer;
  // Tells a stop asked for by on_body from other write errors, as libcurl reports the same code
  // for both.
  bool stopped_by_caller = false;

  long status() const {
    long code = 0;
    library->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

// libcurl passes one whole header line per call, without a terminating zero. Repeated headers stay
// as separate entries in arrival order; the blank closing line has no colon and is skipped.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer->answer.headers.clear();  // an interim answer (100 Continue) came first
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    transfer->answer.headers.emplace_back(ascii_lower(trim_white(line.substr(0, colon), header_white)),
                                          std::string(trim_white(line.substr(colon + 1), header_white)));
  }
  // Any other count would make libcurl abort the transfer.
  return size * count;
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // Headers arrive before the body, so the status is known here. When on_body takes the bytes,
  // answer.body stays empty.
  std::string_view bytes(data, size * count);
  // Redirect and error bodies are always collected so that callers can read them.
  if (transfer->request->on_body && transfer->status() < 300) {
    if (!transfer->request->on_body(bytes)) {
      transfer->stopped_by_caller = true;
      return 0;
    }
  } else {
    transfer->answer.body.append(bytes);
  }
  return bytes.size();
}

// Other 3xx codes, such as 304, are returned to the caller as ordinary answers.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Judges the host's text alone, without a name lookup.
bool is_loopback_url(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) return false;
  const std::string& host = parts->host;
  if (host == "localhost" || host == "[::1]") return true;
  // A name that merely starts with "127." fails at its first letter; a numeric host needs exactly
  // three dots.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// Empty when the URL cannot be parsed.
std::string url_origin(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts) return "";
  return parts->scheme + "://" + parts->host + ":" + parts->port;
}

HttpAgent http_agent(long timeout_seconds) {
  HttpAgentOptions options;
  options.timeout_seconds = timeout_seconds;
  return HttpAgent(options);
}

HttpOutcome HttpAgent::get(std::string url, HeaderList headers) const {
  OutgoingRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  return send(request);
}

HttpOutcome HttpAgent::send(const OutgoingRequest& original) const {
  // A steady clock, so setting the system time neither stretches nor cuts the limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options_.timeout_seconds);
  // Errors name the URL the caller gave, even when a later hop failed.
  auto transport_failure = [&](std::string text) {
    return HttpOutcome{std::nullopt, original.url + ": " + text};
  };
  auto library = curl_library();
  if (!library) return transport_failure(library.error());
  const CurlLibrary& lib = **library;

  OutgoingRequest request = original;
  const std::string first_origin = url_origin(original.url);
  bool has_credentials = std::any_of(request.headers.begin(), request.headers.end(), [&](const auto& header) {
    return is_credential_header(request, header.first);
  });
  // Needed only before the first hop, since the redirect check below admits plain http for
  // loopback targets alone.
  if (has_credentials && url_origin(request.url).starts_with("http://") && !is_loopback_url(request.url)) {
    return transport_failure("credentials are never sent over plain http to another host");
  }

  for (int hop = 0;; ++hop) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(lib.easy_init(), lib.easy_cleanup);
    if (!curl) return transport_failure("system TLS");
    auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A timeout of 0 means no limit to libcurl, so a spent deadline must end here.
    if (remaining.count() <= 0) return transport_failure("timed out");

    Transfer transfer;
    transfer.library = &lib;
    transfer.curl = curl.get();
    transfer.request = &request;
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    lib.easy_setopt(h, CURLOPT_URL, request.url.c_str());
    lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which does not work well with several
    // threads.
    lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                    std::min<long>(options_.connect_timeout_seconds * 1000, remaining.count()));
    // Connections always go straight to the host; proxy variables are not read.
    lib.easy_setopt(h, CURLOPT_PROXY, "");
    lib.easy_setopt(h, CURLOPT_NOPROXY, "*");
    if (!options_.ca_file.empty()) lib.easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
    lib.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    lib.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    lib.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (request.method == "HEAD") {
      // Tells libcurl to expect no body; changing the method name alone would leave it waiting for
      // one.
      lib.easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.body) {
      // libcurl does not copy the body, so request.body must stay unchanged until easy_perform()
      // returns. The explicit size lets it contain zero bytes.
      lib.easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
      lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    if (request.method != "GET" && request.method != "HEAD") {
      lib.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_slist* header_list = nullptr;
    for (const auto& [name, value] : request.headers) {
      header_list = lib.slist_append(header_list, (name + ": " + value).c_str());
    }
    // An empty value removes the Expect header libcurl may add, and with it the wait for a 100
    // Continue.
    if (request.body) header_list = lib.slist_append(header_list, "Expect:");
    // The list is not copied either; the guard keeps it alive through the transfer and frees it on
    // every return.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(header_list, lib.slist_free_all);
    lib.easy_setopt(h, CURLOPT_HTTPHEADER, header_list);

    CURLcode code = lib.easy_perform(h);
    if (code != CURLE_OK) {
      if (transfer.stopped_by_caller) return transport_failure("stopped by the receiver");
      return transport_failure(error_text[0] ? error_text : lib.easy_strerror(code));
    }
    long status = transfer.status();
    transfer.answer.status = static_cast<uint16_t>(status);
    transfer.answer.url = request.url;

    char* location = nullptr;
    // Gives the Location resolved to an absolute URL, owned by the handle and so copied below. It
    // is null without a Location header, and the redirect status is then returned as an ordinary
    // answer.
    lib.easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (is_redirect(status) && location) {
      // hop counts the redirects already followed: a limit of 3 allows four requests, and a
      // redirect in the fourth answer fails.
      if (hop >= options_.max_redirects) return transport_failure("too many redirects");
      std::string target = location;
      auto target_parts = parse_url(target);
      if (!target_parts ||
          !(target_parts->scheme == "https" || (target_parts->scheme == "http" && is_loopback_url(target)))) {
        return transport_failure("redirect to a plain http address refused");
      }
      // Authorization never follows a redirect; the other credentials stay
      // only while the origin is the one the caller addressed.
      bool same_origin = url_origin(target) == first_origin;
      // Removal is permanent: going from A to B and back to A arrives without the credentials.
      std::erase_if(request.headers, [&](const auto& header) {
        std::string lower = ascii_lower(header.first);
        return lower == "authorization" || (!same_origin && is_credential_header(request, lower));
      });
      // A 303 turns every method but HEAD into GET, while 301 and 302 do so only for POST. 307 and
      // 308 repeat the method and body unchanged.
      if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
        request.method = request.method == "HEAD" ? "HEAD" : "GET";
        request.body.reset();
      }
      request.url = std::move(target);
      continue;
    }
    if (status >= 400) {
      return HttpOutcome{std::move(transfer.answer),
                         original.url + ": status code " + std::to_string(status)};
    }
    return HttpOutcome{std::move(transfer.answer), ""};
  }
}
