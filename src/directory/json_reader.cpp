/*
 * Builds JSON trees from reply text and reads single fields out of them. parse_json_strict runs
 * the nlohmann SAX parser over a builder that places each value into the tree as it arrives and
 * stops at a repeated key, a check the finished tree could no longer make. The first callback
 * returning false ends the parse, and its text becomes the failure of the Result. The field
 * readers work on the finished tree, and the two dump functions turn a tree back into compact
 * text.
 */
#include "directory/json_reader.h"

#include <fmt/format.h>

#include <vector>

namespace qx {

namespace {

using nlohmann::json;

// Builds the value like nlohmann's own DOM reader, but refuses a key that its object
// already holds (the plain reader silently keeps the last one).
class StrictBuilder : public nlohmann::json_sax<json> {
 public:
  explicit StrictBuilder(json& root) : root_(root) {}

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    json* slot = place(json::object());
    if (!slot) return false;
    stack_.push_back(slot);
    return true;
  }
  // Checks before operator[] creates the member, because afterwards the key would always be found.
  // For {"a":1,"a":2} the second "a" stops the parse. The new member stays null until place fills
  // it.
  bool key(string_t& k) override {
    json* obj = stack_.back();
    if (obj->contains(k)) {
      error_ = fmt::format("Schluessel \"{}\" doppelt", k.size() > 64 ? k.substr(0, 64) + "..." : k);
      return false;
    }
    pending_key_ = &(*obj)[k];
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    json* slot = place(json::array());
    if (!slot) return false;
    stack_.push_back(slot);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // "[json.exception.parse_error.101] parse error at line 1, column 3: ..." without the tag.
    std::string what = ex.what();
    auto close = what.find("] ");
    error_ = close == std::string::npos ? what : what.substr(close + 2);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool put(json v) { return place(std::move(v)) != nullptr; }

  // Three targets: an empty stack means the root, an open array gets an appended element, an open
  // object fills the slot left by key. For {"a":[1]} the object becomes the root, the array goes
  // into slot "a", and 1 is appended to that array.
  json* place(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    json* slot = pending_key_;
    pending_key_ = nullptr;
    *slot = std::move(v);
    return slot;
  }

  json& root_;
  // Containers still open, outermost first. The pointers stay valid because a parent gains no
  // element until its open child is closed.
  std::vector<json*> stack_;
  json* pending_key_ = nullptr;
  std::string error_;
};

}  // namespace

Result<nlohmann::json> parse_json_strict(std::string_view text) {
  json root;
  StrictBuilder builder(root);
  // The true rejects text after the value; the false treats comments as errors.
  bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false);
  if (!ok) return fail(builder.error().empty() ? std::string("ungueltiges JSON") : builder.error());
  return root;
}

std::string json_dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<bool> read_bool(const nlohmann::json& object, const char* key, bool fallback) {
  auto it = object.find(key);
  // find also gives end() when the value is not an object, so that yields the fallback too. A
  // present null is an error, not a missing field.
  if (it == object.end()) return fallback;
  if (!it->is_boolean()) return fail(fmt::format("\"{}\" ist kein Wahrheitswert", key));
  return it->get<bool>();
}

Result<std::string> read_text(const nlohmann::json& object, const char* key, std::string fallback) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_string()) return fail(fmt::format("\"{}\" ist kein Text", key));
  return it->get<std::string>();
}

Result<std::uint64_t> read_u64(const nlohmann::json& object, const char* key, std::uint64_t fallback) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  // The parser stores integers without a minus sign as unsigned, so a signed one here was written
  // with a minus. 5.0 and integers above 64 bits arrive as floats and get the last text.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) return fail(fmt::format("\"{}\" ist negativ", key));
  return fail(fmt::format("\"{}\" ist keine ganze Zahl ohne Vorzeichen", key));
}

}  // namespace qx
