// Push notifications to the owner's browsers and paired phones, handed to the
// relay connection as one message. Called from short-lived threads of its own.
#pragma once
#include <string>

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
// {"push": {"subs": [{endpoint, p256dh, auth}...], "title", "body", "tag", "url", "kind"}}.
Json push_message(const Json::array_t& subscriptions, const std::string& title, const std::string& body,
                  const std::string& tag, const std::string& url, const std::string& kind);
