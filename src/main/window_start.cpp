#include "main/window_start.h"

#include <cctype>
#include <cstdio>

#include <malloc.h>

#include "core/config.h"
#include "meetui/meet_window.h"
#include "ui/app.h"
#include "ui/common/logo.h"
#include "ui/seams.h"
#include "ui/window/toolkit.h"

namespace qx {

namespace {
constexpr int WINDOW_HEAP_ARENAS = 4;
constexpr int WINDOW_MMAP_THRESHOLD = 1 << 20;
}  // namespace

std::optional<std::string> find_link_argument(const Args& args) {
  static constexpr std::string_view SCHEME = "quorvantel:";
  for (std::size_t i = 1; i < args.items.size(); ++i) {
    const std::string_view t = trim(args.items[i]);
    if (t.size() < SCHEME.size()) continue;
    bool match = true;
    for (std::size_t k = 0; k < SCHEME.size() && match; ++k)
      match = std::tolower(static_cast<unsigned char>(t[k])) == SCHEME[k];
    if (match) return args.items[i];
  }
  return std::nullopt;
}

int run_main_window(const StartupContext& ctx, const Args& args) {
  const bool start_hidden = args.has_switch("--background").has_value() || args.has_switch("--tray").has_value();
  if (auto arg = find_link_argument(args))
    if (seam::parse_link(trim(*arg))) seam::write_inbox_link(*arg);
  auto pending = seam::setup_link_from_executable();

  const RgbaPicture icon = load_window_icon();
  WindowSpec spec = main_window_spec(!start_hidden);
  spec.icon = WindowIcon{icon.width, icon.height, icon.rgba};

  // Every viewer session runs on threads of its own; glibc gives each new thread a heap arena
  // of its own (up to eight per core) and keeps their pages after the threads end, so the
  // window grew with every session. A few shared arenas were meant to keep it where it was;
  // glibc fixes its arena limit once more than eight arenas exist, which the runtime's threads
  // have made before this point, so measured over sessions the cap changes little.
  mallopt(M_ARENA_MAX, WINDOW_HEAP_ARENAS);
  // A session's pictures and decode buffers (megabytes each) are mapped on their own and go
  // back to the system when freed. Left to glibc, the first freed picture raises the mapping
  // threshold above picture size; later pictures then come from a thread's arena, whose free
  // top (about 19 MB after a session) neither an arena's own trim nor malloc_trim returns, and
  // each of the first sessions left one such arena behind.
  mallopt(M_MMAP_THRESHOLD, WINDOW_MMAP_THRESHOLD);

  AppStart start{ctx.shared, start_hidden, std::move(pending)};
  meetui::install_meet_window();
  auto status = run_toolkit(spec, [&start]() { return create_app(std::move(start)); });
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace qx
