// The phone app's own small API under the remote mount, api/app/..., for
// requests that came through the relay. A phone proves itself with its phone
// token as a Bearer token (no cookie, CSRF or Origin test); pairing is the one
// route without it. Answers are the plain JSON ones, without the browser
// security headers, except the latest frame. Any request thread.
#pragma once
#include <string>
#include <vector>

#include "base/http.h"
#include "dashboard/sessions.h"

// `segments` start with "api", "app"; the caller is remote and relayed.
HttpResponse route_phone_app(const HttpRequest& request, const DashboardCaller& caller,
                             const std::vector<std::string>& segments);
