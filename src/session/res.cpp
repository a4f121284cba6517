/*
 * Builds the log line for a display size request that is turned down and appends it to the capture
 * log.
 */
#include "session/res.h"

#include <fmt/format.h>

#include "core/config.h"

namespace qx {

std::string resolution_refusal_line(std::uint32_t width, std::uint32_t height) {
  return fmt::format("Aufloesung {}x{} abgelehnt: {}", width, height, "Aufloesung aendern geht nur unter Windows");
}

void refuse_resolution_request(std::uint32_t width, std::uint32_t height) {
  append_capture_log(resolution_refusal_line(width, height));
}

}  // namespace qx
