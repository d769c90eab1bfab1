/*
 * Answers MCP messages, which are JSON-RPC 2.0, by passing tool calls to the handlers of the job
 * API. A body goes from handle_mcp_body to handle_mcp_message for each message, and a tool call on
 * to call_tool; the handler's HTTP answer is then unpacked by mcp_tool_result and wrapped by
 * handler_form and jsonrpc_result. Faults in the message itself become JSON-RPC errors, while a
 * tool that fails gives an ordinary result marked isError. The list in mcp_tools_list both
 * describes the tools and decides which names are accepted, so it must match the branches in
 * call_tool.
 */
#include "jobs/mcp.h"

#include "jobs/api.h"
#include "jobs/jobs.h"
#include "monitor/sysmon.h"
#include "os/file.h"
#include "runtime/app.h"

namespace {

// Offered when the client names no version or one that initialize_result does not list; a new
// version has to be added in both places.
constexpr const char* latest_protocol = "2025-06-18";
constexpr int invalid_request = -32600;
constexpr int method_not_found = -32601;
// JSON-RPC's code for invalid params, sent both for a tool name not in the list and for arguments
// that are not an object.
constexpr int unknown_tool = -32602;
constexpr size_t listed_jobs = 25;

// MCP expects a list of content parts, so even a single text is wrapped in an array.
Json text_content(const std::string& text) { return Json::array({{{"type", "text"}, {"text", text}}}); }

// The tool result that carries a handler's (status, value).
Json handler_form(uint16_t status, const Json& value) {
  // The status number itself is not passed on, only whether it is an error: 201 gives false, 404
  // gives true. The value travels as JSON text inside the content.
  return {{"content", text_content(json_compact(value))}, {"isError", status >= 400}};
}

Json initialize_result(const Json& params) {
  std::string version = latest_protocol;
  if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
    std::string asked = params["protocolVersion"];
    // A listed version is echoed back, so older clients keep the one they speak; for any other the
    // answer names the latest, and the client decides whether to go on.
    if (asked == "2024-11-05" || asked == "2025-03-26" || asked == "2025-06-18") version = asked;
  }
  return {{"protocolVersion", version},
          {"capabilities", {{"tools", Json::object()}}},
          {"serverInfo", {{"name", "velmor"}, {"version", "3.0.0"}}},
          {"instructions",
           "Renders packed Blender .blend files on the owner's "
           "own GPU. Check gpu_status first for limits."}};
}

Json tools_list_result() {
  Json tools = Json::array();
  for (const McpTool& tool : mcp_tools_list()) {
    tools.push_back(
        {{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.input_schema}});
  }
  return {{"tools", tools}};
}

std::pair<uint16_t, Json> gpu_status() {
  // Starts from the job API's own status answer and adds to it, so both report the same queue and
  // limits. An answer that is not an object is passed on without additions.
  auto [status, value] = mcp_tool_result(handle_worker_status());
  if (value.is_object()) {
    Json summary = gpu_summary();
    Json gpu = Json::object();
    for (const char* key : {"name", "util", "temp", "power", "mem_used", "mem_total"}) {
      // Readings the summary lacks become null, so the six members are present on any machine.
      gpu[key] = member_or_null(summary, key);
    }
    value["gpu"] = std::move(gpu);
    value["approval_required"] = app().require_local_approval.load();
  }
  return {status, value};
}

std::pair<uint16_t, Json> list_jobs() {
  std::vector<Json> jobs = all_jobs();
  // The jobs come oldest first, so the tail holds the newest: with 40 jobs, first is 15 and
  // indexes 15 to 39 are listed. The comparison keeps the unsigned subtraction from wrapping when
  // there are fewer than 25.
  size_t first = jobs.size() > listed_jobs ? jobs.size() - listed_jobs : 0;
  Json listed = Json::array();
  for (size_t i = first; i < jobs.size(); ++i) {
    const Json& job = jobs[i];
    listed.push_back({{"job_id", member_or_null(job, "id")},
                      {"state", member_or_null(job, "state")},
                      {"file", member_or_null(member_or_null(job, "settings"), "filename")},
                      {"created", member_or_null(job, "created")}});
  }
  return {200, {{"jobs", listed}}};
}

std::pair<uint16_t, Json> submit_job(const Json& arguments, const std::string& requester,
                                     const std::string& base) {
  auto [status, value] = mcp_tool_result(handle_submit(arguments, requester));
  // Only a created job has an id to upload to; a refusal is passed on as it came. The path begins
  // with '/', so `base` is expected without one at its end.
  if (status == 201 && value.is_object()) {
    value["upload_url"] =
        base + "/v1/submit/" + json_str(value, "job_id") + "/chunk?offset=0 (HTTP PUT, same Bearer key)";
  }
  return {status, value};
}

std::pair<uint16_t, Json> upload_chunk(const std::string& job_id, const Json& arguments) {
  const Json data = member_or_null(arguments, "data_base64");
  // Data that is missing or not a string is decoded as empty text, since reading it as a string
  // directly would throw.
  auto bytes = base64_decode(data.is_string() ? data.get<std::string>() : std::string());
  if (!bytes) return {400, {{"error", "data_base64 is not valid base64"}}};
  const Json offset_value = member_or_null(arguments, "offset");
  // Stays empty when the argument is missing, negative, fractional or text, and the handler is
  // told so: 1048576 is passed on, -1 and 2.5 are not. That differs from an offset of 0, which is
  // a real position.
  std::optional<uint64_t> offset;
  if (offset_value.is_number_unsigned()) {
    offset = offset_value.get<uint64_t>();
  } else if (offset_value.is_number_integer() && offset_value.get<int64_t>() >= 0) {
    // Reached when a non-negative number is held as a signed integer; the test for its sign must
    // precede the cast, which would turn -1 into a huge offset.
    offset = static_cast<uint64_t>(offset_value.get<int64_t>());
  }
  return mcp_tool_result(handle_upload_chunk(job_id, offset, *bytes));
}

std::pair<uint16_t, Json> job_status(const std::string& job_id, const std::string& base) {
  auto [status, value] = mcp_tool_result(handle_job_status(job_id));
  // The URL is added only for a true boolean, so a job that is not ready carries no link.
  if (value.is_object() && value.contains("download_ready") && value["download_ready"] == true) {
    value["download_url"] = base + "/v1/download/" + job_id + " (same Bearer key)";
  }
  return {status, value};
}

bool is_tool_name(const std::string& name) {
  for (const McpTool& tool : mcp_tools_list()) {
    if (tool.name == name) return true;
  }
  return false;
}

// A job_id argument, when given, must name an existing job folder.
bool job_argument_names_job(const Json& arguments) {
  // Lets tools without a job pass. A job tool called without its id also passes and hands its
  // handler an empty one.
  if (!arguments.contains("job_id")) return true;
  const Json& id = arguments["job_id"];
  // The form is checked first because job_dir puts the id into the path unchecked.
  if (!id.is_string() || !is_job_id(id.get<std::string>())) return false;
  std::error_code error;
  return fs::is_directory(job_dir(id.get<std::string>()), error);
}

// Checks the tool name and the shape of the arguments before anything is run. After that each
// outcome is a result rather than a JSON-RPC error, a missing job included.
Json call_tool(const Json& params, const std::string& requester, const std::string& base, const Json& id) {
  std::string name;
  Json arguments = Json::object();
  if (params.is_object() && !params.empty()) {
    if (params.contains("name") && params["name"].is_string()) name = params["name"];
    // Null arguments count as none given and leave the empty object; a list or a string is taken
    // over and refused by the check below.
    if (params.contains("arguments") && !params["arguments"].is_null()) arguments = params["arguments"];
  }
  if (!is_tool_name(name) || !arguments.is_object()) return jsonrpc_error(id, unknown_tool, "unknown tool");
  std::string job_id = json_str(arguments, "job_id");
  // Handled apart because it returns an image instead of a status and value. It also comes before
  // the job check, as it answers a bad id itself with "no frame yet".
  if (name == "get_frame") return jsonrpc_result(id, mcp_get_frame(job_id, base));
  if (!job_argument_names_job(arguments))
    return jsonrpc_result(id, handler_form(404, {{"error", "no such job"}}));

  std::pair<uint16_t, Json> answer;
  if (name == "gpu_status") {
    answer = gpu_status();
  } else if (name == "list_jobs") {
    answer = list_jobs();
  } else if (name == "submit_job") {
    answer = submit_job(arguments, requester, base);
  } else if (name == "upload_chunk") {
    answer = upload_chunk(job_id, arguments);
  } else if (name == "complete_upload") {
    answer = mcp_tool_result(handle_complete_upload(job_id));
  } else if (name == "job_status") {
    answer = job_status(job_id, base);
  } else {
    // Only cancel_job is left of the listed names. A tool added to the list without a branch above
    // would end up here and cancel the job.
    answer = mcp_tool_result(handle_cancel_job(job_id));
  }
  return jsonrpc_result(id, handler_form(answer.first, answer.second));
}

}  // namespace

const std::vector<McpTool>& mcp_tools_list() {
  // Built on the first call and kept, so the returned reference stays valid; C++ makes this first
  // initialization safe across threads.
  static const std::vector<McpTool> tools = [] {
    using Properties = std::vector<std::pair<std::string, std::string>>;
    const Properties job_only = {{"job_id", "string"}};
    return std::vector<McpTool>{
        {"gpu_status",
         "Is the PC online, which GPU it has, queue state and the limits for "
         "jobs.",
         mcp_tool_schemas({})},
        {"list_jobs", "List recent render jobs.", mcp_tool_schemas({})},
        {"submit_job",
         "Create a Blender render job for a PACKED .blend file. Give its exact "
         "size in bytes and SHA-256. Then "
         "upload it with upload_chunk (or PUT the bytes to the returned upload "
         "URL) and call complete_upload. The "
         "owner may need to approve it.",
         mcp_tool_schemas({{"filename", "string"},
                           {"size", "integer"},
                           {"sha256", "string"},
                           {"frame_start", "integer"},
                           {"frame_end", "integer"},
                           {"resolution_x", "integer"},
                           {"resolution_y", "integer"},
                           {"samples", "integer"}})},
        {"upload_chunk",
         "Upload the next piece of the .blend as base64 (keep pieces under 1 "
         "MB of base64; for big files use the "
         "HTTP upload instead).",
         mcp_tool_schemas({{"job_id", "string"}, {"offset", "integer"}, {"data_base64", "string"}})},
        {"complete_upload",
         "Finish the upload; the SHA-256 is checked and the scene is "
         "validated.",
         mcp_tool_schemas(job_only)},
        {"job_status", "State and progress of one job.", mcp_tool_schemas(job_only)},
        {"cancel_job", "Cancel a job.", mcp_tool_schemas(job_only)},
        {"get_frame", "Show the latest rendered frame of a job as an image.", mcp_tool_schemas(job_only)},
    };
  }();
  return tools;
}

// Marks each given property as required and allows no others. {"job_id", "string"} gives
// properties {"job_id": {"type": "string"}} and required ["job_id"]; an empty list gives an empty
// object and an empty array, not null.
Json mcp_tool_schemas(const std::vector<std::pair<std::string, std::string>>& properties) {
  Json described = Json::object();
  Json required = Json::array();
  for (const auto& [name, type] : properties) {
    described[name] = {{"type", type}};
    required.push_back(name);
  }
  return {
      {"type", "object"}, {"properties", described}, {"required", required}, {"additionalProperties", false}};
}

// The value stays null when the body is not held as a string or is not JSON, while the status is
// kept. Callers therefore test is_object before adding members.
std::pair<uint16_t, Json> mcp_tool_result(const HttpResponse& answer) {
  Json value;
  if (const auto* body = std::get_if<std::string>(&answer.body)) {
    if (auto parsed = parse_json_text(*body)) value = std::move(*parsed);
  }
  return {answer.status, value};
}

Json jsonrpc_result(const Json& id, Json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json jsonrpc_error(const Json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

Json mcp_get_frame(const std::string& job_id, const std::string& base) {
  const Json no_frame = {{"content", text_content("no frame yet")}, {"isError", true}};
  if (!is_job_id(job_id)) return no_frame;
  std::vector<std::string> frames = frame_files(job_id);
  if (frames.empty()) return no_frame;
  const std::string& name = frames.back();
  fs::path path = job_dir(job_id) / "frames" / name;
  std::error_code error;
  uint64_t size = fs::file_size(path, error);
  // The size is checked before reading, so an oversized frame is not loaded into memory. If the
  // size cannot be had, the read below decides.
  if (!error && size > mcp_max_frame_bytes) {
    // Carries no isError: the frame exists, and the text tells where to get it.
    return {{"content",
             text_content(name + " is too large to show; download " + base + "/v1/download/" + job_id)}};
  }
  auto bytes = read_regular_file(path);
  // The file may have gone since the folder was listed, which counts as no frame.
  if (!bytes) return no_frame;
  return {{"content",
           Json::array({{{"type", "image"}, {"mimeType", "image/png"}, {"data", base64_encode(*bytes)}}})}};
}

std::optional<Json> handle_mcp_message(const Json& message, const std::string& requester,
                                       const std::string& base) {
  if (!message.is_object() || message.empty() || !message.contains("jsonrpc") ||
      message["jsonrpc"] != "2.0") {
    // The id is answered as null because a message of the wrong form gives no id to rely on.
    return jsonrpc_error(nullptr, invalid_request, "invalid request");
  }
  // A message without an id is a notification and gets no answer. This comes before the method is
  // looked at, so a tools/call without an id runs nothing.
  if (!message.contains("id") || message["id"].is_null()) return std::nullopt;
  const Json& id = message["id"];
  std::string method = json_str(message, "method");
  Json params = member_or_null(message, "params");
  if (method == "ping") return jsonrpc_result(id, Json::object());
  if (method == "initialize") return jsonrpc_result(id, initialize_result(params));
  if (method == "tools/list") return jsonrpc_result(id, tools_list_result());
  if (method == "tools/call") return call_tool(params, requester, base, id);
  return jsonrpc_error(id, method_not_found, "method not found");
}

HttpResponse handle_mcp_body(const Json& body, const std::string& requester, const std::string& base) {
  Json answers = Json::array();
  auto handle = [&](const Json& message) {
    if (auto answer = handle_mcp_message(message, requester, base)) answers.push_back(std::move(*answer));
  };
  // A batch is handled in order, one message at a time, and a bad message adds its own error
  // without stopping the rest.
  if (body.is_array()) {
    for (const Json& message : body) handle(message);
  } else {
    handle(body);
  }
  // Nothing but notifications leaves nothing to say, so the body is empty.
  if (answers.empty()) return respond_with_type(202, "application/json", "");
  // The answer takes the shape of the request: a batch of one request and one notification gets an
  // array with one answer, a lone request the bare object.
  return json_response(200, body.is_array() ? answers : answers[0]);
}
