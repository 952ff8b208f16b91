#pragma once
// Minimal JSON writing for corvax_cli's --json output. Strings are escaped so that any byte
// sequence (an identifier read from a file) gives valid JSON: well-formed UTF-8 goes out as it
// stands; every byte that is no part of a well-formed UTF-8 character (and DEL) is written as
// \u00XX (taken as Latin-1), control characters as their escapes.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvax::cli {

std::string JsonString(std::string_view text);

class JsonObject {
 public:
  JsonObject& Add(std::string_view key, std::string_view text);
  JsonObject& Add(std::string_view key, const char* text) { return Add(key, std::string_view(text)); }
  JsonObject& Add(std::string_view key, std::int64_t number);
  [[nodiscard]] std::string Str() const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;  // key, encoded value
};

}  // namespace corvax::cli
