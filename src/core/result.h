// Results as values: a value or a German error text. No exceptions cross a module border.
#ifndef QX_CORE_RESULT_H
#define QX_CORE_RESULT_H

#include <string>
#include <tl/expected.hpp>

namespace qx {

template <class T>
using Result = tl::expected<T, std::string>;

// An operation that succeeds without a value, or fails with a text.
using Status = Result<void>;

// The failure side of a Result: `return fail("Passwort falsch");`
inline tl::unexpected<std::string> fail(std::string text) { return tl::unexpected<std::string>(std::move(text)); }

// "context: cause", the way every layer wraps the failure of the one below.
inline tl::unexpected<std::string> fail(const std::string& context, const std::string& cause) {
  return tl::unexpected<std::string>(context + ": " + cause);
}

}  // namespace qx

#endif
