/*
 * Reads JSON records into typed values in two steps. A record is first laid out as one pointer per
 * expected key, so that objects and arrays look alike afterwards; each pointer then goes through
 * the reader for its type. The pointers aim into the caller's json value, which must outlive them
 * and stay unchanged. Failures travel back as German texts in the Result.
 */
#include "directory/strict_json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qx {

using nlohmann::json;

Result<std::vector<const json*>> record_fields(const json& value, std::span<const std::string_view> keys) {
  std::vector<const json*> out(keys.size(), nullptr);
  if (value.is_object()) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto it = value.find(std::string(keys[i]));
      if (it != value.end()) out[i] = &*it;
    }
    return out;
  }
  if (value.is_array()) {
    // Only a surplus is an error: with three keys, two values leave out[2] null and four values
    // fail.
    if (value.size() > keys.size())
      return fail(fmt::format("zu viele Werte: {} statt hoechstens {}", value.size(), keys.size()));
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
    return out;
  }
  return fail(fmt::format("Objekt erwartet, {} gefunden", value.type_name()));
}

Result<std::string> field_string(const json* v, std::string_view key, std::string fallback) {
  // Only a null pointer means absent; a JSON null is a wrong type here, unlike in
  // field_optional_string.
  if (!v) return fallback;
  if (!v->is_string()) return fail(fmt::format("\"{}\": Text erwartet", key));
  return v->get<std::string>();
}

Result<std::optional<std::string>> field_optional_string(const json* v, std::string_view key) {
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return fail(fmt::format("\"{}\": Text oder null erwartet", key));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::uint64_t> field_u64(const json* v, std::string_view key, std::uint64_t limit) {
  if (!v) return std::uint64_t{0};
  std::uint64_t n = 0;
  // A number written as 3.0 is a float to the library and ends in the error branch.
  if (v->is_number_unsigned()) {
    n = v->get<std::uint64_t>();
  } else if (v->is_number_integer()) {
    auto s = v->get<std::int64_t>();
    if (s < 0) return fail(fmt::format("\"{}\": negative Zahl", key));
    n = static_cast<std::uint64_t>(s);
  } else {
    return fail(fmt::format("\"{}\": ganze Zahl erwartet", key));
  }
  if (n > limit) return fail(fmt::format("\"{}\": Zahl zu gross", key));
  return n;
}

Result<bool> field_bool(const json* v, std::string_view key) {
  if (!v) return false;
  if (!v->is_boolean()) return fail(fmt::format("\"{}\": true oder false erwartet", key));
  return v->get<bool>();
}

}  // namespace qx
