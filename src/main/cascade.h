// The command-line switch cascade: the first mode whose switch is present runs. Between the
// diagnostic modes and the headless and viewer modes the host side starts, unless the
// command line asks for a viewer-only mode.
//
//   Args                 the argument list with has_switch / switch_value
//   parse_number_arg     unsigned decimal values of a given width, with a default
//   is_client_mode       "--ask", "--inputtest" or "--connect" present
//   run_switch_cascade   runs the selected mode; its exit status
#ifndef QX_MAIN_CASCADE_H
#define QX_MAIN_CASCADE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/startup.h"

namespace qx {

// The process's arguments in order, element 0 the program path; every test scans all of them.
struct Args {
  std::vector<std::string> items;

  static Args from(int argc, char** argv);

  // Position of the first element equal to the switch (exact bytes, no abbreviation).
  std::optional<std::size_t> has_switch(std::string_view literal) const;
  // The element k places after the first element equal to the switch.
  std::optional<std::string> switch_value(std::string_view literal, std::size_t k = 1) const;
};

// Decimal digits with an optional leading '+', within `bits` bits; nothing otherwise.
std::optional<std::uint64_t> parse_number(std::string_view text, unsigned bits);

// parse_number of the value, or the default when it is absent or not such a number.
std::uint64_t parse_number_arg(const std::optional<std::string>& text, std::uint64_t fallback, unsigned bits);

bool is_client_mode(const Args& args);

// Runs the mode of the first switch present; returns the exit status of the process.
int run_switch_cascade(const StartupContext& ctx, int argc, char** argv);
int run_switch_cascade(const StartupContext& ctx, const Args& args);

// The line a mode prints when it is not part of this build, on standard error; status 1.
int mode_not_built();

}  // namespace qx

#endif
