// The small input script of qx-test-viewer's --send: steps separated by ';', each a message
// name with its numbers, or a pause:
//   PointerAbs X Y | PointerRel DX DY | PointerButton B PRESSED | WheelScroll STEPS |
//   KeyEvent CODE SPECIAL PRESSED | SetMode M | SelectMonitor I | KeyFrameRequest |
//   ClipboardText TEXT... | Sleep MS
// Flags are 0 or 1. Numbers out of their field's range are refused, not cut.
#ifndef QX_TESTS_TOOLS_SEND_SCRIPT_H
#define QX_TESTS_TOOLS_SEND_SCRIPT_H

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/session_msg.h"

namespace qx::testtools {

struct Pause {
  std::uint32_t millis = 0;
  bool operator==(const Pause&) const = default;
};
using ScriptStep = std::variant<SessionMsg, Pause>;

Result<std::vector<ScriptStep>> parse_send_script(std::string_view script);

}  // namespace qx::testtools

#endif
