/*
 * Holds the arithmetic and texts of a viewer session's window, and carries the toolbar's choices
 * out. Up to stats_tooltip the functions compute only from their arguments, and times come in as
 * `now`, so no clock is read here. Sizes and pointer positions pass through bounded_screen and
 * bounded_cursor, and a monitor index through valid_monitor, before labels and drawing rely on
 * them. set_session_mode and apply_toolbar_actions change the caller's state and pass the result
 * on through `post` or `target`.
 */
#include "ui/session_window_model.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace qx {

namespace {
float clamp01(float v) {
  if (!(v > 0.0f)) return 0.0f;  // NaN too
  return std::min(v, 1.0f);
}
}  // namespace

// The smaller of the two ratios keeps the whole picture inside the area, and the rest is split
// evenly. A 1920x1080 picture in a 960x600 area gets s = 0.5, so it is 960x540 and starts 30 below
// the top.
PictureRect fit_picture(const PictureRect& area, std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0) return PictureRect{area.left, area.top, 0, 0};
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  float s = std::min(area.width / fw, area.height / fh);
  // The negated test also catches NaN. At this floor the picture can be larger than the area, and
  // the centring then starts it left of or above the area.
  if (!(s > 0.05f)) s = 0.05f;
  const float pw = s * fw, ph = s * fh;
  return PictureRect{area.left + (area.width - pw) / 2.0f, area.top + (area.height - ph) / 2.0f, pw, ph};
}

// `position` is a share of the free width, not a pixel offset, so the bar keeps its relative place
// when the window is resized. With 1000 of content and a bar of 400 (if that is at least
// BAR_MIN_WIDTH), 0.5 puts it 300 right of `left`.
float floating_bar_x(float left, float content_width, float bar_width, float position) {
  const float free = std::max(0.0f, content_width - std::max(bar_width, BAR_MIN_WIDTH));
  return left + free * clamp01(position);
}

float apply_bar_drag(float position, float drag, float content_width, float bar_width) {
  if (drag == 0.0f) return position;
  // Turns dragged pixels back into a share: 60 pixels over 600 free ones add 0.1. The lower bound
  // of 1 keeps the divisor positive when the bar fills the content.
  return clamp01(position + drag / std::max(content_width - bar_width, 1.0f));
}

bool bar_visible(bool pinned, SessionClock::time_point activity_at, SessionClock::time_point now) {
  if (pinned) return true;
  // An activity time ahead of `now` counts as just happened, so the bar shows instead of working
  // with a negative duration.
  const auto since = now < activity_at ? SessionClock::duration::zero() : now - activity_at;
  return since < BAR_HIDE_AFTER;
}

bool stall_notice_due(SessionClock::time_point last_picture_at, SessionClock::time_point heard_at,
                      SessionClock::time_point now) {
  // Either a picture or any other sign recorded in `heard_at` holds the notice back, so the later
  // of the two counts.
  const SessionClock::time_point latest = std::max(last_picture_at, heard_at);
  return now > latest && now - latest > STALL_AFTER;
}

bool notice_expired(const std::optional<SessionClock::time_point>& notice_until, SessionClock::time_point now) {
  return notice_until && now >= *notice_until;
}

// The tip comes first and follows the picture's scaling, while the other three corners are fixed
// pixel offsets, so the arrow keeps its size at any zoom. Bounding the cursor first keeps the tip
// within the picture.
std::array<std::pair<float, float>, 4> remote_pointer_arrow(const PictureRect& picture, const CursorState& cursor) {
  const CursorState c = bounded_cursor(cursor);
  const float px = picture.left + picture.width * (static_cast<float>(c.x) / POINTER_SCALE);
  const float py = picture.top + picture.height * (static_cast<float>(c.y) / POINTER_SCALE);
  return {{{px, py}, {px, py + 17.0f}, {px + 4.5f, py + 12.5f}, {px + 10.5f, py + 12.0f}}};
}

std::pair<std::uint32_t, std::uint32_t> bounded_screen(std::pair<std::uint32_t, std::uint32_t> size) {
  return {std::min(size.first, HOST_SCREEN_MAX), std::min(size.second, HOST_SCREEN_MAX)};
}

CursorState bounded_cursor(CursorState cursor) {
  cursor.x = std::min(cursor.x, POINTER_SCALE);
  cursor.y = std::min(cursor.y, POINTER_SCALE);
  return cursor;
}

std::optional<std::size_t> valid_monitor(std::uint8_t index, std::size_t count) {
  if (index < count) return static_cast<std::size_t>(index);
  return std::nullopt;
}

std::string monitor_label(std::size_t index, const MonitorEntry& monitor, bool floating) {
  if (floating) return fmt::format("{}. {}", index + 1, monitor.name);
  const auto [w, h] = bounded_screen({monitor.width, monitor.height});
  return fmt::format("{}. {} ({}x{})", index + 1, monitor.name, w, h);
}

std::string monitor_closed_label(std::uint8_t index, const std::vector<MonitorEntry>& monitors, bool floating,
                                 const std::string& fallback) {
  // The index is checked against the current list before it is used, so a list that has shrunk or
  // is empty gives the fallback.
  if (auto i = valid_monitor(index, monitors.size())) return monitor_label(*i, monitors[*i], floating);
  return fallback;
}

std::string resolution_label(std::pair<std::uint32_t, std::uint32_t> size) {
  return fmt::format("{}x{}", size.first, size.second);
}

namespace {
// Whole numbers for the labels; NaN and infinities of a confused peer show as 0.
long long whole(float v) {
  if (!std::isfinite(v)) return 0;
  // Clamping comes before the cast because converting a float outside the integer's range is
  // undefined. NaN has to be gone by then, since clamp would let it through.
  return static_cast<long long>(std::round(std::clamp(v, -1.0e12f, 1.0e12f)));
}
}  // namespace

std::string stats_label(bool floating, const SessionStats& stats, std::pair<std::uint32_t, std::uint32_t> screen,
                        const std::string& path_text) {
  if (floating) return fmt::format("{} fps  {} ms", whole(stats.fps), whole(stats.rtt_ms));
  const auto [w, h] = bounded_screen(screen);
  return fmt::format("{}x{}   {} fps   {} kbit/s   {} ms   {}", w, h, whole(stats.fps), whole(stats.kbps),
                     whole(stats.rtt_ms), path_text);
}

std::string stats_tooltip(const SessionStats& stats, std::pair<std::uint32_t, std::uint32_t> screen,
                          const std::string& path_text) {
  const auto [w, h] = bounded_screen(screen);
  return fmt::format("{}x{}, {} kbit/s, {}", w, h, whole(stats.kbps), path_text);
}

// Only mode 1 is game mode. Any other value is posted unchanged but handled here as maintenance
// mode. SetMode is posted before the grab is taken or released, so it precedes anything
// release_grab sends.
void set_session_mode(std::atomic<bool>& game_mode, std::atomic<bool>& grabbed, std::uint8_t mode,
                      const PostMessage& post, std::string& status_line) {
  const bool game = mode == 1;
  game_mode.store(game);
  if (post) post(msg::SetMode{mode});
  if (game) {
    grabbed.store(true);
    status_line = GAME_MODE_TEXT;
  } else {
    release_grab(grabbed, post);
    status_line = MAINTENANCE_MODE_TEXT;
  }
}

// Several actions may be set in one call. They run in this fixed order, with disconnect last, so
// the other choices still reach the session before it is ended.
void apply_toolbar_actions(const ToolbarActions& actions, SessionWindowState& state, bool& fullscreen,
                           SessionClock::time_point now, SessionActionTarget& target) {
  if (actions.fullscreen_toggled) {
    fullscreen = !fullscreen;
    state.bar_activity_at = now;
    target.set_fullscreen(fullscreen);
  }
  if (actions.pin_toggled) {
    state.bar_pinned = !state.bar_pinned;
    // Restarts the hiding delay. Without it a bar just unpinned after a long idle time would
    // vanish at once.
    state.bar_activity_at = now;
  }
  if (actions.chosen_mode) target.set_mode(*actions.chosen_mode);
  if (actions.chosen_monitor) target.select_monitor(*actions.chosen_monitor);
  if (actions.chosen_resolution)
    target.post(msg::ResolutionRequest{actions.chosen_resolution->first, actions.chosen_resolution->second});
  if (actions.chosen_special) target.post(msg::SpecialAction{*actions.chosen_special});
  if (actions.send_files_clicked) target.send_files();
  if (actions.open_folder_clicked) target.open_download_folder();
  if (actions.disconnect_clicked) {
    // Full screen is left before disconnecting, also when the same call has just switched it on,
    // and the caller's flag is kept in step with the target.
    if (fullscreen) {
      fullscreen = false;
      state.bar_activity_at = now;
      target.set_fullscreen(false);
    }
    target.disconnect();
  }
}

}  // namespace qx
