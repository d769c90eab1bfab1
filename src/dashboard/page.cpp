#include "dashboard/page.h"

#include "dashboard/answers.h"
#include "runtime/app.h"

namespace {
std::string attribute_escaped(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '"': escaped += "&quot;"; break;
      case '<': escaped += "&lt;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

constexpr std::string_view page_template = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="zuva" content="__ZUVA_META__">
<title>velmor</title>
</head>
<body>
<h1>velmor</h1>
<p>The worker is running. The dashboard's browser front end is not built yet; its JSON routes answer under the API base in the page meta.</p>
</body>
</html>
)";
}  // namespace

Json page_meta(bool is_local) {
  return Json{{"base", is_local ? "/api" : "/dashboard/api"},
              {"csrf", is_local ? Json(app().local_csrf) : Json()},
              {"mode", is_local ? "local" : "remote"}};
}

HttpResponse dashboard_page(bool is_local) {
  std::string page(page_template);
  std::string meta = attribute_escaped(json_compact(page_meta(is_local)));
  page.replace(page.find("__ZUVA_META__"), 13, meta);
  HttpResponse response = respond_with_type(200, "text/html; charset=utf-8", std::move(page));
  return add_security_headers(response);
}

std::optional<HttpResponse> dashboard_asset(std::string_view) { return std::nullopt; }
