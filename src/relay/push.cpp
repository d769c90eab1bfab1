#include "relay/push.h"

#include "runtime/app.h"

fs::path push_list_path() { return app().data / "auth" / "push.json"; }

Json::array_t load_push_list() {
  auto list = read_json_file(push_list_path());
  if (!list || !list->is_array()) return {};
  return list->get<Json::array_t>();
}

Json push_message(const Json::array_t& subscriptions, const std::string& title, const std::string& body,
                  const std::string& tag, const std::string& url, const std::string& kind) {
  Json subs = Json::array();
  for (const Json& subscription : subscriptions) {
    Json entry = Json::object();
    for (const char* key : {"endpoint", "p256dh", "auth"}) {
      entry[key] = subscription.is_object() && subscription.contains(key) ? subscription[key] : Json();
    }
    subs.push_back(std::move(entry));
  }
  return {{"push",
           {{"subs", subs}, {"title", title}, {"body", body}, {"tag", tag}, {"url", url}, {"kind", kind}}}};
}

int push_notify(const std::string& title, const std::string& body, const std::string& tag,
                const std::string& url, const std::string& kind) {
  Json::array_t subscriptions = load_push_list();
  size_t phones = 0;  // paired phones arrive with the relay link
  if (subscriptions.empty() && phones == 0) return 0;
  const Json& config = app().config;
  if (!config.contains("relay") || !config["relay"].is_object()) return 0;
  // The message (push_message) goes out through the relay connection; until
  // that link exists nothing takes it, which counts as nobody reached.
  (void)title, (void)body, (void)tag, (void)url, (void)kind;
  return 0;
}
