// The program's own JSON records read leniently on top of the strict reader (json_reader.h):
// unknown keys are skipped, an array may stand for an object (values in key order), missing
// fields take their defaults, numbers are range-checked.
#ifndef QX_DIRECTORY_STRICT_JSON_H
#define QX_DIRECTORY_STRICT_JSON_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "directory/json_reader.h"

namespace qx {

// The fields of a record in the given key order: from an object by name (unknown keys
// skipped), or from an array by position (missing trailing values absent, extra values an
// error). Null pointers stand for absent fields.
Result<std::vector<const nlohmann::json*>> record_fields(const nlohmann::json& value,
                                                         std::span<const std::string_view> keys);

// Typed reads of one field; an absent field gives the default, a wrong type or range an error.
Result<std::string> field_string(const nlohmann::json* v, std::string_view key, std::string fallback = {});
Result<std::optional<std::string>> field_optional_string(const nlohmann::json* v, std::string_view key);
Result<std::uint64_t> field_u64(const nlohmann::json* v, std::string_view key, std::uint64_t limit = UINT64_MAX);
Result<bool> field_bool(const nlohmann::json* v, std::string_view key);

}  // namespace qx

#endif
