// "--uitest": every screen of the main window, the session window and the meeting window's
// scenes drawn without a display, each counted and its text kept.
//
//   UiScreenResult     one drawn screen: label, shape count, its minimum, captured text
//   UiTestOptions      where the lines go; a screen to draw empty (proves the check can fail)
//   UiTestReport       every screen and the verdict
//   run_uitest         the whole run in a private temporary configuration folder
#ifndef QX_SELFTEST_UI_SELFTEST_H
#define QX_SELFTEST_UI_SELFTEST_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared.h"

namespace qx {

struct UiScreenResult {
  std::string label;
  std::size_t shapes = 0;
  std::size_t minimum = 0;
  std::string text;  // every string the counted pass drew
};

struct UiTestOptions {
  std::function<void(std::string_view)> print;  // each line with its line feed
  std::string broken;                           // label of a screen drawn as nothing
};

struct UiTestReport {
  std::vector<UiScreenResult> screens;
  bool ok = false;
  std::string folder;  // the temporary configuration folder the run used (removed)
};

UiTestReport run_uitest(const SharedHandle& shared, const UiTestOptions& options);

}  // namespace qx

#endif
