/*
 * Picks the one mode a process runs from its command line. Two tables are searched in order, with
 * the start of the host side between them, so modes of the first table run without a host session.
 * If neither table matches, the window services start and the process shows a window or takes the
 * "--shot" path. The argument helpers here are shared with the modes, which read their own values
 * by position after their switch.
 */
#include "main/cascade.h"

#include <csignal>
#include <cstdio>
#include <functional>

#include "core/config.h"
#include "core/shared.h"
#include "main/diagnostic_modes.h"
#include "main/headless.h"
#include "main/selftests.h"
#include "main/stop_signals.h"
#include "main/maintenance.h"
#include "main/meet_modes.h"
#include "main/ui_modes.h"
#include "main/window_start.h"
#include "ui/seams.h"

namespace qx {

Args Args::from(int argc, char** argv) {
  Args args;
  // A null entry becomes an empty string, so later arguments keep their positions.
  for (int i = 0; i < argc; ++i) args.items.emplace_back(argv[i] ? argv[i] : "");
  return args;
}

std::optional<std::size_t> Args::has_switch(std::string_view literal) const {
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i] == literal) return i;
  return std::nullopt;
}

// Counts from the first occurrence only and does not look at what the word is: in "--ask --shot"
// the value of "--ask" is "--shot". Too few words give nothing.
std::optional<std::string> Args::switch_value(std::string_view literal, std::size_t k) const {
  auto at = has_switch(literal);
  if (!at || *at + k >= items.size()) return std::nullopt;
  return items[*at + k];
}

// One leading '+' is dropped, so "+5" is 5, while "+", "++5" and "-5" give nothing.
std::optional<std::uint64_t> parse_number(std::string_view text, unsigned bits) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Shifting a 64-bit value by 64 is undefined in C++, so the full width has its own case.
  const std::uint64_t limit = bits >= 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value cannot wrap. With 8 bits the limit is 255: for "256",
    // value is 25 and (255 - 6) / 10 is 24, so it is refused; for "255", (255 - 5) / 10 is 25 and
    // it passes.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The fallback is returned as given, without a check against the width.
std::uint64_t parse_number_arg(const std::optional<std::string>& text, std::uint64_t fallback, unsigned bits) {
  if (!text) return fallback;
  return parse_number(*text, bits).value_or(fallback);
}

// Tests whether a position exists, not its value, so a match at position 0 counts too.
// start_host_side uses the answer to leave out the host session.
bool is_client_mode(const Args& args) {
  return args.has_switch("--ask") || args.has_switch("--inputtest") || args.has_switch("--connect");
}

int mode_not_built() {
  std::fprintf(stderr, "FAIL: noch nicht gebaut\n");
  return 1;
}

namespace {

using Mode = std::function<int(const StartupContext&, const Args&)>;

struct Row {
  std::vector<std::string_view> switches;  // any of them selects the row (one scan)
  Mode mode;
};

int print_version(const StartupContext&, const Args&) {
  std::printf("%s %s\n", PRODUCT_NAME, PROGRAM_VERSION);
  return 0;
}

// Looks at one row at a time, so the order of the table decides and not the order on the command
// line: "--status --install" runs the installation, whose row comes first.
bool row_selected(const Row& row, const Args& args) {
  for (const auto& item : args.items)
    for (auto s : row.switches)
      if (item == s) return true;
  return false;
}

// Rows 1 to 33: maintenance, diagnostics and meeting self tests; they run before the host side.
const std::vector<Row>& rows_before_host() {
  // Built on the first call and kept, so the returned reference stays valid for the caller's loop.
  static const std::vector<Row> rows = {
      {{"--apply-update"}, run_apply_update},
      {{"--install"}, run_install},
      {{"--uninstall"}, run_uninstall},
      {{"--version", "-V"}, print_version},
      {{"--audiodev"}, run_audiodev},
      {{"--audioloop"}, run_audioloop},
      {{"--schirmshot"}, run_schirmshot},
      {{"--camtest"}, run_camtest},
      {{"--kameraliste"}, run_kameraliste},
      {{"--meetalles"}, run_meetalles},
      {{"--meetsteuer"}, run_meetsteuer},
      {{"--meetempfang"}, run_meetempfang},
      {{"--meetschirm"}, run_meetschirm},
      {{"--meetkamera"}, run_meetkamera},
      {{"--meetbild"}, run_meetbild},
      {{"--meetmik"}, run_meetmik},
      {{"--meetton"}, run_meetton},
      {{"--meettest"}, run_meettest},
      {{"--uitest"}, run_uitest_mode},
      {{"--synctest"}, run_synctest},
      {{"--service"}, run_service},
      {{"--install-service"}, run_install_service},
      {{"--uninstall-service"}, run_install_service},
      {{"--status"}, run_status},
      {{"--autostart"}, run_autostart},
      {{"--update"}, run_update},
      {{"--monitors"}, run_monitors},
      {{"--captest"}, run_captest},
      {{"--gputest"}, run_gputest},
      {{"--h264test"}, run_h264test},
      {{"--videotest"}, run_videotest},
      {{"--p2ptest"}, run_p2ptest},
      {{"--deltatest"}, run_deltatest},
  };
  return rows;
}

// Rows 34 to 37: the headless host and the command-line viewers, beside the host side.
const std::vector<Row>& rows_after_host() {
  static const std::vector<Row> rows = {
      {{"--headless"}, [](const StartupContext& ctx, const Args&) -> int { run_headless(ctx); }},
      {{"--connect"}, run_connect},
      {{"--ask"}, run_ask},
      {{"--inputtest"}, run_inputtest},
  };
  return rows;
}

}  // namespace

int run_switch_cascade(const StartupContext& ctx, int argc, char** argv) {
  return run_switch_cascade(ctx, Args::from(argc, argv));
}

int run_switch_cascade(const StartupContext& ctx, const Args& args) {
  for (const auto& row : rows_before_host())
    if (row_selected(row, args)) return row.mode(ctx, args);

  // Must come before the second table: "--headless" only reports on the host that is started here.
  // For the viewer switches this call starts no host.
  start_host_side(ctx, args);

  for (const auto& row : rows_after_host())
    if (row_selected(row, args)) return row.mode(ctx, args);

  // Window services, then "--shot" (row 38) and the main window (row 39). The window turns
  // SIGTERM and SIGINT into a request to close; the host then ends after it (app_main).
  leave_to_default({SIGTERM, SIGINT});
  set_global_shared(ctx.shared);
  // Reached only when no table row matched, so the modes above do not get the update checker from
  // here.
  seam::start_update_checker(ctx.shared);
  if (args.has_switch("--shot")) return run_shot(ctx, args);
  return run_main_window(ctx, args);
}

}  // namespace qx
