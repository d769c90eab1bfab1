// The MCP endpoint: JSON-RPC 2.0 messages from AI tools, carried in the body
// of a relayed POST /mcp. Every tool is a thin layer over the job API's
// handlers, so a job made here is an ordinary job. The endpoint keeps no state
// and takes no lock of its own; any request thread may call it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http.h"

struct McpTool {
  std::string name;
  std::string description;
  Json input_schema;
};

// One message in, at most one answer out (none for a notification).
std::optional<Json> handle_mcp_message(const Json& message, const std::string& requester,
                                       const std::string& base);
// The HTTP answer to a whole body: one message, or a batch handled in order;
// 202 with an empty body when no message asks for an answer.
HttpResponse handle_mcp_body(const Json& body, const std::string& requester, const std::string& base);

const std::vector<McpTool>& mcp_tools_list();
// An advertised input schema: every listed property required, nothing else allowed.
Json mcp_tool_schemas(const std::vector<std::pair<std::string, std::string>>& properties);
// A handler's answer as (status, body parsed as JSON or null).
std::pair<uint16_t, Json> mcp_tool_result(const HttpResponse& answer);
Json jsonrpc_result(const Json& id, Json result);
Json jsonrpc_error(const Json& id, int code, const std::string& message);
// The newest frame of a job as an image, or a text naming it when it is too
// large to show, or "no frame yet".
Json mcp_get_frame(const std::string& job_id, const std::string& base);

// The largest frame, in bytes of PNG, that get_frame shows inline.
inline constexpr uint64_t mcp_max_frame_bytes = 3'500'000;
