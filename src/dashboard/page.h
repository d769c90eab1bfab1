// The dashboard page and its static files. Until the browser front end is
// built, the page is a small HTML document that carries the page meta (mount,
// API base and, locally, the CSRF token) and says that the front end is not
// built; no static files exist yet. Pure; any thread.
#pragma once
#include <optional>
#include <string_view>

#include "base/http.h"

// {"base", "csrf", "mode"} for the mount, as the page's zuva meta tag carries it.
Json page_meta(bool is_local);
HttpResponse dashboard_page(bool is_local);
// The static file of that name; none for a name that is not one.
std::optional<HttpResponse> dashboard_asset(std::string_view name);
