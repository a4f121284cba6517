// The strict JSON reading and the safe writing of every service reply and request body.
//
//   parse_json_strict    exactly one value; the same key twice in one object is an error
//   json_dump            compact text; invalid UTF-8 in strings is replaced, never thrown
//   read_bool/read_text/read_u64
//                        one optional field of a record: missing gives the default, a value
//                        of the wrong kind or out of range is an error
#ifndef QX_DIRECTORY_JSON_READER_H
#define QX_DIRECTORY_JSON_READER_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qx {

// One JSON value with nothing but white space around it. The failure text is the reader's
// own description with line and column, or names the repeated key.
Result<nlohmann::json> parse_json_strict(std::string_view text);

// Compact JSON text (keys of a plain json sorted, of an ordered_json in insertion order).
std::string json_dump(const nlohmann::json& value);
std::string json_dump(const nlohmann::ordered_json& value);

// Field readers of a JSON object. Unknown keys are the caller's to skip (it never looks).
Result<bool> read_bool(const nlohmann::json& object, const char* key, bool fallback = false);
Result<std::string> read_text(const nlohmann::json& object, const char* key, std::string fallback = {});
Result<std::uint64_t> read_u64(const nlohmann::json& object, const char* key, std::uint64_t fallback = 0);

}  // namespace qx

#endif
