// Push notifications to the owner's browsers and paired phones, handed to the
// relay connection as one message; the browsers' subscriptions in push.json.
// push_notify runs on short-lived threads of its own; the list operations on
// request threads; apply_push_result on the relay client thread. Writers of
// push.json serialise on the push-list mutex; readers take no lock.
#pragma once
#include <string>

#include "base/result.h"
#include "base/util.h"

// The number of subscriptions plus paired phones when the relay connection
// took the message; 0 when there is nobody to tell or no relay link. Never
// fails and never waits for delivery.
int push_notify(const std::string& title, const std::string& body, const std::string& tag,
                const std::string& url, const std::string& kind);

// <data>/auth/push.json, the browsers' subscriptions, oldest first.
fs::path push_list_path();
// The stored subscriptions; empty when the file is missing, unreadable or not an array.
Json::array_t load_push_list();
// Writes the list whole; a failure is logged "cannot save push list: {}".
void save_push_list(const Json::array_t& list);
// {"push": {"subs": [{endpoint, p256dh, auth}...], "title", "body", "tag", "url", "kind"}}.
Json push_message(const Json::array_t& subscriptions, const std::string& title, const std::string& body,
                  const std::string& tag, const std::string& url, const std::string& kind);

// Stores a browser's subscription ({endpoint, keys: {p256dh, auth}}) under a
// device label, replacing one with the same endpoint; at most 10 are kept.
// Errors: "bad subscription", "this browser's push service is not supported",
// "bad subscription keys".
Status push_subscribe(const Json& subscription, const std::string& label);
// True when a subscription with this id was removed.
bool remove_push_subscription(const std::string& id);
// [{id, name, created, endpoint_tail}], never the keys or the whole endpoint.
Json list_push_subscriptions();

// The relay's report on a push message: forgets the endpoints it calls gone
// and logs "push: {} delivered, {} failed, {} expired".
void apply_push_result(const Json& result);
