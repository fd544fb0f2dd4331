/*
 * Builds one-line JSON objects by appending "key":value pairs to a body string, which Text wraps
 * in braces. Keys and string values pass through JsonString, which escapes quotes, backslashes and
 * control bytes. Numbers and booleans are written bare, and AddJson inserts text that is already
 * JSON without changing it.
 */
#include "cli/json.h"

#include <cstdio>

#include "platform/platform.h"

namespace keldrin::cli {

std::string JsonString(std::string_view text) {
  // Round-trip through UTF-16 so that names with broken UTF-8 still give valid JSON.
  std::string clean = platform::Utf16ToUtf8(platform::Utf8ToUtf16(text));
  std::string out = "\"";
  for (char c : clean) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "\"";
}

void JsonObject::Key(std::string_view key) {
  // Every pair except the first is preceded by a comma.
  if (!body_.empty()) body_ += ",";
  body_ += JsonString(key) + ":";
}

JsonObject& JsonObject::Add(std::string_view key, std::string_view value) {
  Key(key);
  body_ += JsonString(value);
  return *this;
}

JsonObject& JsonObject::Add(std::string_view key, uint64_t value) {
  Key(key);
  body_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::Add(std::string_view key, bool value) {
  Key(key);
  body_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::AddJson(std::string_view key, std::string_view json) {
  Key(key);
  body_ += json;
  return *this;
}

}  // namespace keldrin::cli
