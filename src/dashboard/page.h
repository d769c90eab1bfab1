// The dashboard page and its five static files, all built into the executable.
// The page is the template filled anew for each request with the page meta
// (mount, API base, CSRF token) and the assets prefix of its mount; the files
// are answered from memory. Security headers are the router's to add. Pure;
// any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"

enum class PageMount { local, remote };

// The facts the front end needs before its first request: `mode` "local" or
// "remote", the `base` of the JSON routes and, on the local mount, the `csrf`
// token (null elsewhere). Exactly these three keys.
Json page_meta(PageMount mount, std::string_view base, const std::optional<std::string>& csrf);
// The template with every placeholder replaced: the meta escaped for an
// attribute, the assets prefix, and an empty extra head fragment.
std::string fill_page(std::string_view page_template, const Json& meta, std::string_view assets_prefix);
// "/assets" on the local mount, "/dashboard/assets" on the remote one.
std::string_view assets_prefix(PageMount mount);

// 200 with the filled page as "text/html; charset=utf-8".
HttpResponse dashboard_page(PageMount mount, std::string_view base, const std::optional<std::string>& csrf);
// 200 with the built-in file and its type; none for a name that is not one of
// app.js, app.wasm, geist.ttf, geist-mono.ttf, icon-192.png.
std::optional<HttpResponse> dashboard_asset(std::string_view name);
