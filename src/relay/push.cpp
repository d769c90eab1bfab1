/*
 * Stores browsers' push subscriptions and hands the relay messages to deliver to them. A
 * subscription must pass the endpoint and key checks before it reaches push.json. push_notify
 * copies the stored endpoints and keys into a frame header for relay_send, and apply_push_result
 * takes the relay's report and deletes the endpoints it calls gone. Changes run load, edit, save
 * under one mutex, while push_notify and the listing read the file without it.
 */
#include "relay/push.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <set>

#include "access/crypto.h"
#include "relay/client.h"
#include "relay/devices.h"
#include "runtime/app.h"

namespace {

std::mutex push_list_lock;  // every read-modify-write of push.json

constexpr size_t max_subscriptions = 10;
constexpr size_t max_endpoint_bytes = 600;
constexpr const char* unsupported = "this browser's push service is not supported";

// The push services the worker accepts endpoints of; the first two also
// serve from their subdomains.
struct PushService {
  const char* host;
  bool subdomains;
};
constexpr PushService push_services[] = {
    {"push.apple.com", true},
    {"notify.windows.com", true},
    {"updates.push.services.mozilla.com", false},
    {"fcm.googleapis.com", false},
};

bool host_allowed(std::string_view host) {
  for (const PushService& service : push_services) {
    std::string_view entry = service.host;
    if (host == entry) return true;
    // The dot test makes the match end on a label boundary, and the size test asks for at least
    // one character before the dot. For an entry "a.b", "x.a.b" passes, "xya.b" fails at the dot
    // and ".a.b" at the size.
    if (service.subdomains && host.size() > entry.size() + 1 && host.ends_with(entry) &&
        host[host.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

bool endpoint_allowed(const Json& endpoint) {
  if (!endpoint.is_string()) return false;
  const std::string& text = endpoint.get_ref<const std::string&>();
  if (text.size() < 8 || !text.starts_with("https://")) return false;
  std::string_view rest = std::string_view(text).substr(8);
  // The host runs to the first "#", "/" or "?", or to the end of the text when there is none.
  std::string_view host = rest.substr(0, rest.find_first_of("#/?"));
  if (host.empty()) return false;
  for (char c : host) {
    // "@", ":" and capitals are outside this set, so an endpoint with a user part or a port is
    // refused before its host is compared.
    bool fits = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!fits) return false;
  }
  return host_allowed(host) && text.size() <= max_endpoint_bytes;
}

// The key's bytes when its text is base64url of the allowed length.
std::optional<std::string> key_bytes(const Json& keys, const char* name, size_t min_length,
                                     size_t max_length) {
  std::string text = keys.is_object() ? json_str(keys, name) : "";
  size_t padding = 0;
  while (!text.empty() && text.back() == '=') {
    text.pop_back();
    ++padding;
  }
  // The limits count characters without padding. In base64url 65 bytes take 87 characters and 16
  // bytes take 22, so this is only a coarse filter; keys_fit checks the exact sizes after
  // decoding.
  if (text.empty() || padding > 2 || text.size() < min_length || text.size() > max_length)
    return std::nullopt;
  for (char c : text) {
    bool fits = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!fits) return std::nullopt;
  }
  auto bytes = base64url_decode(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The browser's key is an uncompressed P-256 point (0x04, x, y) and its
// secret 16 bytes: the relay cannot encrypt a message to anything else.
bool keys_fit(const Json& keys) {
  auto public_key = key_bytes(keys, "p256dh", 80, 100);
  auto secret = key_bytes(keys, "auth", 16, 40);
  if (!public_key || !secret || secret->size() != 16) return false;
  std::string_view point = *public_key;
  // The size test has to come first, as it keeps the index and both substr calls in range. Byte 0
  // is the format mark, bytes 1 to 32 are x and 33 to 64 are y.
  return point.size() == 65 && point[0] == '\x04' && p256_key_from_xy(point.substr(1, 32), point.substr(33));
}

// A count as the relay wrote it: a fraction by its whole part, else 0.
int64_t count_member(const Json& result, const char* key) {
  const Json& value = member_or_null(result, key);
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    uint64_t count = value.get<uint64_t>();
    return count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                               : static_cast<int64_t>(count);
  }
  if (value.is_number_float()) {
    double count = std::trunc(value.get<double>());
    // The clamp comes before the cast because converting a double outside the int64_t range is
    // undefined. 9.2e18 lies just under the largest int64_t, about 9.223e18. Smaller values keep
    // their whole part: 3.7 gives 3 and -3.7 gives -3.
    if (count >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (count <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(count);
  }
  return 0;
}

}  // namespace

fs::path push_list_path() { return app().data / "auth" / "push.json"; }

// A missing file, an unreadable one and one that is not an array all give an empty list, so
// callers have no error to handle.
Json::array_t load_push_list() {
  auto list = read_json_file(push_list_path());
  if (!list || !list->is_array()) return {};
  return list->get<Json::array_t>();
}

void save_push_list(const Json::array_t& list) {
  if (Status saved = write_json_atomic(push_list_path(), Json(list)); !saved) {
    log_line("cannot save push list: " + saved.error());
  }
}

Json push_message(const Json::array_t& subscriptions, const std::string& title, const std::string& body,
                  const std::string& tag, const std::string& url, const std::string& kind) {
  Json subs = Json::array();
  for (const Json& subscription : subscriptions) {
    Json entry = Json::object();
    // Only these three members leave the worker; id, name and created stay in the file. A member
    // the entry lacks is sent as null.
    for (const char* key : {"endpoint", "p256dh", "auth"}) entry[key] = member_or_null(subscription, key);
    subs.push_back(std::move(entry));
  }
  return {{"push",
           {{"subs", subs}, {"title", title}, {"body", body}, {"tag", tag}, {"url", url}, {"kind", kind}}}};
}

int push_notify(const std::string& title, const std::string& body, const std::string& tag,
                const std::string& url, const std::string& kind) {
  // Without a relay nothing can be sent: no need to read the lists.
  const Json& config = app().config;
  if (!config.contains("relay") || !config["relay"].is_object()) return 0;
  Json::array_t subscriptions = load_push_list();
  // Phones are not in the message's subs. They are counted so that a message still goes out when
  // no browser has subscribed but a phone is paired.
  size_t phones = device_hashes().size();
  if (subscriptions.empty() && phones == 0) return 0;
  if (!relay_send(push_message(subscriptions, title, body, tag, url, kind))) return 0;
  // The number of devices the queued message is meant for, not of deliveries; those are reported
  // later through apply_push_result.
  return static_cast<int>(subscriptions.size() + phones);
}

Status push_subscribe(const Json& subscription, const std::string& label) {
  if (!subscription.is_object()) return fail("bad subscription");
  const Json& endpoint = member_or_null(subscription, "endpoint");
  if (!endpoint_allowed(endpoint)) return fail(unsupported);
  const Json& keys = member_or_null(subscription, "keys");
  if (!keys_fit(keys)) return fail("bad subscription keys");
  {
    std::lock_guard guard(push_list_lock);
    Json::array_t list = load_push_list();
    // A browser that subscribes again replaces its old entry and moves to the back with a new id,
    // so it counts as the newest.
    std::erase_if(list, [&](const Json& entry) { return member_or_null(entry, "endpoint") == endpoint; });
    std::string name = utf8_prefix(label, 40);
    // keys_fit has already found both keys, so operator[] on the const object is allowed here.
    // Their text is stored as received, with any padding.
    list.push_back(Json{{"id", random_id()},
                        {"name", name.empty() ? "Device" : name},
                        {"created", now_secs()},
                        {"endpoint", endpoint},
                        {"p256dh", keys["p256dh"]},
                        {"auth", keys["auth"]}});
    // The front is the oldest. Because the same endpoint was erased first, renewing one of ten
    // subscriptions pushes no other out.
    if (list.size() > max_subscriptions) list.erase(list.begin(), list.end() - max_subscriptions);
    save_push_list(list);
  }
  log_line("notifications turned on for " + label);
  return {};
}

bool remove_push_subscription(const std::string& id) {
  std::lock_guard guard(push_list_lock);
  Json::array_t list = load_push_list();
  size_t before = list.size();
  std::erase_if(list, [&](const Json& entry) { return json_str(entry, "id") == id; });
  save_push_list(list);
  return list.size() < before;
}

Json list_push_subscriptions() {
  Json shown = Json::array();
  for (const Json& entry : load_push_list()) {
    std::string endpoint = json_str(entry, "endpoint");
    size_t characters = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 sequence, so counting the others counts
    // characters.
    for (unsigned char c : endpoint) characters += (c & 0xC0) != 0x80;
    std::string tail = characters <= 16 ? endpoint : "";
    if (characters > 16) {
      // Skip to the 16th character from the end, counted in UTF-8 sequences.
      size_t skip = characters - 16, at = 0;
      for (; at < endpoint.size(); ++at) {
        // Continuation bytes fail the first test and leave skip alone. With 20 characters skip
        // starts at 4: four lead bytes use it up and the fifth stops the loop, leaving 16
        // characters and a tail that begins on a whole one.
        if ((static_cast<unsigned char>(endpoint[at]) & 0xC0) != 0x80 && skip-- == 0) break;
      }
      tail = endpoint.substr(at);
    }
    shown.push_back(Json{{"id", member_or_null(entry, "id")},
                         {"name", member_or_null(entry, "name")},
                         {"created", member_or_null(entry, "created")},
                         {"endpoint_tail", tail}});
  }
  return shown;
}

void apply_push_result(const Json& result) {
  std::set<std::string> gone;
  size_t gone_texts = 0;
  const Json& listed = member_or_null(result, "gone");
  if (listed.is_array()) {
    for (const Json& entry : listed) {
      // get<std::string> throws on any other type, so such entries are passed over.
      if (!entry.is_string()) continue;
      gone.insert(entry.get<std::string>());
      // Counts each listed text, while the set keeps one of each: an endpoint listed twice adds 2
      // to the logged number.
      ++gone_texts;
    }
  }
  if (gone_texts > 0) {
    std::lock_guard guard(push_list_lock);
    Json::array_t list = load_push_list();
    // The relay was sent no ids, so entries are matched by endpoint.
    std::erase_if(list, [&](const Json& entry) { return gone.contains(json_str(entry, "endpoint")); });
    save_push_list(list);
  }
  log_line("push: " + std::to_string(count_member(result, "pushed")) + " delivered, " +
           std::to_string(count_member(result, "failed")) + " failed, " + std::to_string(gone_texts) + " expired");
}
