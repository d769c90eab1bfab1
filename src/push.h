// Push notifications to the owner's browsers and paired phones, handed to the
// relay connection as one message. Called from short-lived threads of its own.
#pragma once
#include <string>

// The number of subscriptions plus paired phones when the relay connection
// took the message; 0 when there is nobody to tell or no relay link. Never
// fails and never waits for delivery.
int push_notify(const std::string& title, const std::string& body, const std::string& tag,
                const std::string& url, const std::string& kind);
