// What the XTest layer leaves on a display when its process cannot clean up (killed, power
// lost): keys and buttons held down, and spare keycodes still carrying the characters they
// were given. The layer records each spare keycode in a small file of the configuration
// folder before it maps it and drops the entry once the key is empty again; a host's next
// start repairs what the record names and lets go of everything still held.
//
//   SpareKey, parse_spare_keys, format_spare_keys   the record's lines
//   spare_key_record_path                            "spare_keys.txt" in the configuration folder
//   note_spare_key, forget_spare_key                 the layer's updates (the file 0600, atomic)
//   InputRepair, repair_x11_input                    the repair at a host's start
#ifndef QX_PLATFORM_X11_INPUT_REPAIR_H
#define QX_PLATFORM_X11_INPUT_REPAIR_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qx {

// One spare keycode of a display and the keysym it was given (on every level).
struct SpareKey {
  std::string display;  // the display's name as the connection reports it (":0", ...)
  std::uint8_t keycode = 0;
  std::uint32_t keysym = 0;
  bool operator==(const SpareKey&) const = default;
};

// One line per key: "DISPLAY KEYCODE KEYSYM" (decimal). Lines that do not read as such
// are skipped.
std::vector<SpareKey> parse_spare_keys(std::string_view text);
std::string format_spare_keys(const std::vector<SpareKey>& keys);

std::filesystem::path spare_key_record_path();

// Sets the entry of (display, keycode) to `keysym`; written through a temporary file before
// the caller maps the key. Fails when the record cannot be written.
Result<void> note_spare_key(const std::string& display, std::uint8_t keycode, std::uint32_t keysym);
// Drops the entry of (display, keycode); the file goes with its last entry.
void forget_spare_key(const std::string& display, std::uint8_t keycode);

struct InputRepair {
  unsigned keys_released = 0;
  unsigned buttons_released = 0;
  unsigned spares_restored = 0;  // recorded keys that still carried their keysym, now empty
};

// On `display_name` (nullptr: $DISPLAY): releases every key and pointer button the server
// sees held (through XTest), then empties the recorded spare keys of this display that
// still carry what was recorded (a layout set meanwhile owns the others) and drops their
// entries. Fails when the display cannot be opened or lacks XTEST.
Result<InputRepair> repair_x11_input(const char* display_name = nullptr);

}  // namespace qx

#endif
