// SPDX-License-Identifier: MIT
// The explorer's answers as JSON: objects keep their keys in the order they
// are written, and text that is not UTF-8 (a plug-in's title, a query's
// bytes in a message) is sent with U+FFFD in its place, not refused.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orbitshade::serve {

using Json = nlohmann::ordered_json;

inline std::string JsonText(const Json &json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A refusal's body, as every one reads: {"error": message}.
inline std::string ErrorJson(std::string_view message) {
  Json json = Json::object();
  json["error"] = std::string(message);
  return JsonText(json);
}

} // namespace orbitshade::serve
