/*
 * Turns the parsed switches into options for a demo app and runs that app in a real window, or
 * draws the screens in a test run whose lines go to standard output. Both modes take the shared
 * state from the startup context and return the process status. The picture mode ends with 1 when
 * the toolkit reports an error.
 */
#include "main/ui_modes.h"

#include <cstdio>

#include "meetui/meet_window.h"
#include "selftest/ui_selftest.h"
#include "ui/common/logo.h"

namespace qx {

ShotOptions shot_options(const Args& args) {
  ShotOptions o;
  if (auto path = args.switch_value("--shot")) o.path = *path;
  if (auto view = args.switch_value("--view")) o.view = *view;
  if (auto tab = args.switch_value("--tab")) o.tab = *tab;
  o.demo = args.has_switch("--demo").has_value();
  o.knock = args.has_switch("--knock").has_value();
  // The switch is tested apart from its value, so a bare --meetdemo still sets meet_demo, to an
  // empty text.
  if (args.has_switch("--meetdemo")) o.meet_demo = args.switch_value("--meetdemo").value_or("");
  if (args.has_switch("--meetshot"))
    o.meet_shot = std::make_pair(args.switch_value("--meetshot", 1).value_or(""), args.switch_value("--meetshot", 2).value_or(""));
  return o;
}

int run_uitest_mode(const StartupContext& ctx, const Args&) {
  UiTestOptions options;
  // Written by length, since a string_view need not end in a null byte.
  options.print = [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stdout); };
  (void)run_uitest(ctx.shared, options);
  return 0;
}

int run_shot(const StartupContext& ctx, const Args& args) {
  const ShotOptions options = shot_options(args);
  const RgbaPicture icon = load_window_icon();
  WindowSpec spec;
  spec.title = "Quorvantel";
  spec.width = SHOT_WIDTH;
  spec.height = SHOT_HEIGHT;
  spec.visible = true;
  spec.icon = WindowIcon{icon.width, icon.height, icon.rgba};
  meetui::install_meet_window();
  SharedHandle shared = ctx.shared;
  auto status = run_toolkit(spec, [&options, shared]() { return create_demo_app(options, shared); });
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace qx
