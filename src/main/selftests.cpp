/*
 * Drives two command-line checks and reports their progress on standard output. The input check
 * starts a viewer session, polls the shared state until it is connected, then posts messages
 * through that state with pauses between them, and finally reads back the clipboard counter and
 * session figures. It ends the process itself, while the sync check returns to its caller. The
 * sync check needs a token before it converts the stored partners, sends them to the relay and
 * prints the reply.
 */
#include "main/selftests.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/shared.h"
#include "directory/account.h"
#include "directory/address_book.h"
#include "session/viewer.h"

namespace qx {

namespace {

using Clock = std::chrono::steady_clock;

// Flushes after each line, because std::_Exit need not write out buffered output and a reader on a
// pipe should see progress at once.
void line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// Never returns: status 1 if no connection comes up within 20 s, status 0 once the script has run
// through. A missing ID or password is passed on as an empty string.
int run_inputtest(const StartupContext& ctx, const Args& args) {
  SharedState& shared = *ctx.shared;
  const std::string id = args.switch_value("--inputtest", 1).value_or("");
  const std::string password = args.switch_value("--inputtest", 2).value_or("");
  // The session lives until the process ends.
  static TaskHandle session;
  session = start_viewer_session(ctx.shared, id, password);
  const auto start = Clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  // Right-aligns the time to six places, so 1234 gives "[  1234 ms]".
  auto step = [&](const std::string& text) { line(fmt::format("[{:>6} ms] {}", elapsed_ms(), text)); };

  while (!shared.viewer_connected.load()) {
    if (elapsed_ms() >= 20000) {
      line(fmt::format("FAIL: {}", shared.viewer_status.get()));
      std::fflush(stdout);
      std::_Exit(1);
    }
    pause_ms(100);
  }
  line(fmt::format("verbunden nach {} ms", elapsed_ms()));
  pause_ms(900);

  step("mouse_abs 5000/5000 = Bildmitte");
  post_session_msg(shared, msg::PointerAbs{5000, 5000});
  pause_ms(1600);
  // With 5000 as the middle, 2500 lies a quarter of the way across and down.
  step("mouse_abs 2500/2500 = oben links");
  post_session_msg(shared, msg::PointerAbs{2500, 2500});
  pause_ms(1600);
  step("SetMode -> Spiel");
  post_session_msg(shared, msg::SetMode{1});
  shared.game_mode.store(true);
  pause_ms(900);
  step("mouse_delta 30x (+10/0) = +300 px relativ");
  // 30 messages of 10 add up to the 300 announced, spread over at least 300 ms.
  for (int i = 0; i < 30; ++i) {
    post_session_msg(shared, msg::PointerRel{10, 0});
    pause_ms(10);
  }
  pause_ms(1400);
  step("mouse_delta 30x (0/+8) = +240 px relativ");
  for (int i = 0; i < 30; ++i) {
    post_session_msg(shared, msg::PointerRel{0, 8});
    pause_ms(10);
  }
  pause_ms(1400);
  // NumLock toggles, so the second tap undoes the first.
  for (int n = 1; n <= 2; ++n) {
    step(fmt::format("NumLock tippen #{}", n));
    post_session_msg(shared, msg::VirtualKeyEvent{144, true, false});
    post_session_msg(shared, msg::VirtualKeyEvent{144, false, false});
    pause_ms(1500);
  }
  step("Strg DOWN (bleibt absichtlich haengen)");
  // No key-up follows for this key; the release action below must stay after it.
  post_session_msg(shared, msg::VirtualKeyEvent{17, true, false});
  pause_ms(1600);
  step("Special RELEASE (haengende Tasten loesen)");
  post_session_msg(shared, msg::SpecialAction{6});
  pause_ms(1600);
  const std::string clip = fmt::format("QX-CLIP-{}", elapsed_ms());
  step(fmt::format("Zwischenablage -> {}", clip));
  post_session_msg(shared, msg::ClipboardText{clip});
  pause_ms(2500);

  step("warte auf Zwischenablage-Nachrichten vom Host (max 10 s)");
  // The counter is not reset here, so an update that arrived earlier in the session ends the wait
  // at once.
  const auto wait_start = Clock::now();
  while (shared.clipboard_received.load() == 0 && Clock::now() - wait_start < std::chrono::seconds(10)) pause_ms(200);
  if (auto n = shared.clipboard_received.load(); n > 0)
    step(fmt::format("{} Zwischenablage-Update(s) vom Host empfangen", n));
  else
    step("FEHLER: keine Zwischenablage vom Host bekommen");

  step("SetMode -> Fernwartung");
  post_session_msg(shared, msg::SetMode{0});
  pause_ms(600);
  auto [w, h] = shared.remote_screen.get();
  auto stats = shared.session_stats.get();
  line(fmt::format("OK: inputtest durch, Remote {}x{}, {} fps, {} kbit/s, {} ms rtt", w, h, stats.fps, stats.kbps,
                   stats.rtt_ms));
  std::fflush(stdout);
  std::_Exit(0);
}

int run_synctest(const StartupContext& ctx, const Args& args) {
  std::string token;
  // An argument starting with "--" counts as the next switch, not as a token; the saved account is
  // then tried.
  if (auto t = args.switch_value("--synctest", 1); t && !t->empty() && !t->starts_with("--")) token = *t;
  if (token.empty())
    if (auto session = load_account()) token = session->token;
  if (token.empty()) {
    line("SYNCTEST: kein Token - erst anmelden");
    return 0;
  }
  const Book book = load_partners();
  const auto devices = to_sync_devices(book.entries);
  line(fmt::format("SYNCTEST: {} Geraete gehen hoch", devices.size()));
  auto reply = sync_address_book(ctx.shared->relay_url, token, devices);
  if (!reply) {
    line(fmt::format("SYNCTEST FEHLER: {}", reply.error()));
    return 0;
  }
  line(fmt::format("SYNCTEST OK: Konto {}, Stand {}, {} Geraete zurueck", reply->username, reply->rev,
                   reply->devices.size()));
  // Lists at most 20 devices; with 35 returned, the line above still says 35.
  for (std::size_t i = 0; i < reply->devices.size() && i < 20; ++i) {
    const auto& d = reply->devices[i];
    line(fmt::format("  {} {} {}{}", d.id, d.name.empty() ? "-" : d.name, d.at, d.deleted ? " (entfernt)" : ""));
  }
  return 0;
}

}  // namespace qx
