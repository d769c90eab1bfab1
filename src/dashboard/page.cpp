/*
 * Builds the dashboard page and answers its static files from data embedded in the executable. For
 * the page, dashboard_page looks up the template, page_meta and assets_prefix supply the values
 * that depend on the mount, and fill_page puts them in. dashboard_asset works separately from a
 * fixed table of names and types.
 */
#include "dashboard/page.h"

#include <array>
#include <utility>

#include "base/embedded.h"

namespace {
constexpr std::string_view template_name = "dashboard.html";

// Only these three characters can end or break out of a double-quoted
// attribute; '&' goes first so the inserted entities stay intact.
std::string attribute_escaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size() + text.size() / 4);
  for (char c : text) {
    if (c == '&') {
      escaped += "&amp;";
    } else if (c == '"') {
      escaped += "&quot;";
    } else if (c == '<') {
      escaped += "&lt;";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  // The search resumes after the inserted value, so a value that contains its own placeholder
  // cannot loop. The placeholder must not be empty, because an empty one matches at every position
  // and the loop would never end.
  for (size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> asset_types = {{
    {"app.js", "text/javascript; charset=utf-8"},
    {"app.wasm", "application/wasm"},
    {"geist.ttf", "font/ttf"},
    {"geist-mono.ttf", "font/ttf"},
    {"icon-192.png", "image/png"},
}};
}  // namespace

Json page_meta(PageMount mount, std::string_view base, const std::optional<std::string>& csrf) {
  return Json{{"base", base},
              {"csrf", csrf ? Json(*csrf) : Json()},
              {"mode", mount == PageMount::local ? "local" : "remote"}};
}

std::string fill_page(std::string_view page_template, const Json& meta, std::string_view prefix) {
  std::string page(page_template);
  // The meta lands inside a double-quoted attribute, so {"base":"/api"} is written as
  // {&quot;base&quot;:&quot;/api&quot;} and the browser turns it back into JSON text.
  replace_all(page, "__ZUVA_META__", attribute_escaped(json_compact(meta)));
  replace_all(page, "__ASSETS__", prefix);
  replace_all(page, "__MANIFEST__", "");
  return page;
}

std::string_view assets_prefix(PageMount mount) {
  return mount == PageMount::local ? "/assets" : "/dashboard/assets";
}

HttpResponse dashboard_page(PageMount mount, std::string_view base, const std::optional<std::string>& csrf) {
  auto page_template = embedded_file(template_name);
  // The template is compiled in; a build without it is broken, not a request error.
  if (!page_template) return error_response(500, "internal error");
  return respond_with_type(200, "text/html; charset=utf-8",
                           fill_page(*page_template, page_meta(mount, base, csrf), assets_prefix(mount)));
}

std::optional<HttpResponse> dashboard_asset(std::string_view name) {
  for (const auto& [asset, type] : asset_types) {
    // The requested name is only compared with the table. An unlisted name gives none, which the
    // router answers with 404, while a listed name without embedded bytes gives 500.
    if (asset != name) continue;
    auto bytes = embedded_file(asset);
    if (!bytes) return error_response(500, "internal error");
    return respond_with_type(200, type, std::string(*bytes));
  }
  return std::nullopt;
}
