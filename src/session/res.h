// Resolution change requests from a viewer: this platform does not change the display mode,
// so a request is refused and noted in the capture log; nothing is sent back.
#ifndef QX_SESSION_RES_H
#define QX_SESSION_RES_H

#include <cstdint>
#include <string>

namespace qx {

// The capture-log line for a refused request: "Aufloesung {}x{} abgelehnt: {}".
std::string resolution_refusal_line(std::uint32_t width, std::uint32_t height);

// Appends that line to "capture.log".
void refuse_resolution_request(std::uint32_t width, std::uint32_t height);

}  // namespace qx

#endif
