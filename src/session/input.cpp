/*
 * Replays the viewer's pointer and keyboard messages on the host's display and serves clipboard
 * text and file transfers from the same thread. host_input_thread opens the input layer, the
 * clipboard watcher and a new transfer state, then repeats one cycle: wait briefly for a message,
 * route it by type, poll the clipboard. Input messages go through inject_input, which translates
 * codes and positions and keeps click counts in Injection between calls. The transfer state sits
 * in a shared field and is used under that field's lock. The loop ends on the stop flag, a
 * finished input queue or a session queue that refuses clipboard text.
 */
#include "session/input.h"

#include <limits>

#include "platform/x11_input.h"

namespace qx {

namespace {

// Bounds how long a raised stop flag can go unnoticed while no message arrives, and how long a
// local clipboard change waits to be polled.
constexpr std::chrono::milliseconds INPUT_WAIT{40};

// The enum value is used directly as an index into clicks and last_press, so both need a slot for
// each PointerKey.
std::size_t button_index(PointerKey key) { return static_cast<std::size_t>(key); }

MessageSink session_sink(Sender<Bytes> queue) {
  return std::make_shared<const std::function<void(SessionMsg)>>(
      [queue = std::move(queue)](SessionMsg m) { queue.send(encode_session_msg(m)); });
}

bool is_file_msg(const SessionMsg& m) {
  return std::holds_alternative<msg::FileOffer>(m) || std::holds_alternative<msg::FileChunk>(m) ||
         std::holds_alternative<msg::FileEnd>(m) || std::holds_alternative<msg::FileAck>(m);
}

// Must list the same types that inject_input handles; one missing here would never reach it and
// would be dropped by the loop.
bool is_input_msg(const SessionMsg& m) {
  return std::holds_alternative<msg::PointerAbs>(m) || std::holds_alternative<msg::PointerRel>(m) ||
         std::holds_alternative<msg::PointerButton>(m) || std::holds_alternative<msg::WheelScroll>(m) ||
         std::holds_alternative<msg::KeyEvent>(m);
}

}  // namespace

// Maps the key codes of the protocol, so the table order is part of the wire format. Code 3 gives
// first[2], Tab; 21 gives Control; 34 gives F1 + 4, F5, which relies on F1 to F12 being
// consecutive in NamedKey. Codes in the gaps, such as 16 or 25, give nothing.
std::optional<NamedKey> special_key(std::uint32_t code) {
  static constexpr NamedKey first[] = {NamedKey::Backspace, NamedKey::Return, NamedKey::Tab,    NamedKey::Escape,
                                       NamedKey::Left,      NamedKey::Right,  NamedKey::Up,     NamedKey::Down,
                                       NamedKey::Delete,    NamedKey::Home,   NamedKey::End,    NamedKey::PageUp,
                                       NamedKey::PageDown,  NamedKey::Insert, NamedKey::Space};
  if (code >= 1 && code <= 15) return first[code - 1];
  if (code >= 20 && code <= 23) {
    static constexpr NamedKey mods[] = {NamedKey::Shift, NamedKey::Control, NamedKey::Alt, NamedKey::Super};
    return mods[code - 20];
  }
  if (code >= 30 && code <= 41) return static_cast<NamedKey>(static_cast<int>(NamedKey::F1) + (code - 30));
  return std::nullopt;
}

PointerKey pointer_key(std::uint8_t code) {
  switch (code) {
    case 1: return PointerKey::Right;
    case 2: return PointerKey::Middle;
    case 3: return PointerKey::Back;
    case 4: return PointerKey::Forward;
    default: return PointerKey::Left;
  }
}

// Positions arrive in ten-thousandths of the picture, so they do not depend on the size it is
// shown at. With x = 100 and width 1920, px = 5000 gives 100 + 960 = 1060. Widening before the
// multiplication keeps large sizes from overflowing 32 bits.
std::pair<std::int64_t, std::int64_t> map_pointer(const CaptureGeometry& g, std::uint32_t px, std::uint32_t py) {
  return {g.x + static_cast<std::int64_t>(g.width) * px / 10000, g.y + static_cast<std::int64_t>(g.height) * py / 10000};
}

Injection::Injection(std::unique_ptr<InputLayer> l, std::chrono::steady_clock::duration interval,
                     std::chrono::steady_clock::time_point start)
    : layer(std::move(l)), double_click(interval) {
  last_press.fill(start);
}

void inject_input(Injection& inj, const SessionMsg& message, const CaptureGeometry& geometry,
                  std::chrono::steady_clock::time_point now) {
  InputLayer& layer = *inj.layer;
  if (auto* abs = std::get_if<msg::PointerAbs>(&message)) {
    auto [x, y] = map_pointer(geometry, abs->x, abs->y);
    layer.move_to(x, y);
  } else if (auto* rel = std::get_if<msg::PointerRel>(&message)) {
    layer.move_by(rel->dx, rel->dy);
  } else if (auto* b = std::get_if<msg::PointerButton>(&message)) {
    PointerKey key = pointer_key(b->button);
    std::size_t i = button_index(key);
    if (b->pressed) {
      // Counts presses per button. With an interval of 500 ms, presses at 0, 300 and 900 ms count
      // 1, 2 and 1, as the last comes 600 ms after the one before. The release reports the same
      // count as its press.
      inj.clicks[i] = now - inj.last_press[i] < inj.double_click ? inj.clicks[i] + 1 : 1;
      inj.last_press[i] = now;
    }
    layer.button(key, b->pressed, inj.clicks[i]);
  } else if (auto* w = std::get_if<msg::WheelScroll>(&message)) {
    layer.scroll(-static_cast<std::int64_t>(w->steps));  // the layer scrolls down for positive values
  } else if (auto* k = std::get_if<msg::KeyEvent>(&message)) {
    if (k->special) {
      // An unknown special code is dropped and does not fall through to be typed as a character.
      if (auto key = special_key(k->code)) layer.key(*key, k->pressed);
    } else if (k->code != 0 && !(k->code >= 0xD800 && k->code <= 0xDFFF) && k->code < 0x110000) {
      // Only Unicode scalar values get here: zero, the surrogates and anything above 0x10FFFF are
      // filtered out.
      layer.character(static_cast<char32_t>(k->code), k->pressed);
    }
  }
}

void host_input_thread(Receiver<SessionMsg> input, SharedGeometry geometry, Sender<Bytes> session_queue,
                       std::shared_ptr<std::atomic<bool>> stop, SharedHandle shared, HostInputOptions options) {
  auto start = std::chrono::steady_clock::now();
  std::optional<Injection> injection;
  auto layer = options.open_layer ? options.open_layer() : open_x11_input();
  // Without an input layer the thread still runs: input messages are then dropped, while clipboard
  // and file transfers keep working.
  if (layer) injection.emplace(std::move(*layer), x11_double_click_interval(), start);

  ClipboardWatcher watcher = options.make_watcher ? options.make_watcher() : clipboard_watcher_new();

  shared->transfer_list.lock()->clear();
  auto fresh = new_transfer_state(shared, session_sink(session_queue), TransferRole::Host, options.transfer_clock);
  std::shared_ptr<TransferState> replaced;
  {
    auto slot = shared->host_transfer_state.lock();
    replaced = std::exchange(*slot, std::move(fresh));
  }
  replaced.reset();  // raises its stop flag and joins its senders, outside the lock

  while (!stop->load()) {
    auto message = input.recv_for(INPUT_WAIT);
    // An empty result means either a time-out or the end of the queue, and finished() tells them
    // apart. After a time-out the cycle goes on to the clipboard poll.
    if (!message && input.finished()) break;
    if (message) {
      // Read anew for each message, so pointer positions follow a change of display or size during
      // the session.
      CaptureGeometry g = geometry->get();
      if (is_input_msg(*message)) {
        if (injection) inject_input(*injection, *message, g, std::chrono::steady_clock::now());
      } else if (auto* clip = std::get_if<msg::ClipboardText>(&*message)) {
        if (shared->clipboard_sharing) clipboard_write(watcher, clip->text);
      } else if (auto* special = std::get_if<msg::SpecialAction>(&*message)) {
        // The window lets go of its input (grab released, focus lost): nothing it pressed
        // stays held here. The key combinations of the menu are not supported here.
        if (special->action == RELEASE_HELD_KEYS) {
          if (injection) injection->layer->release_all();
        } else {
          set_host_status(*shared, "Sondertaste: auf diesem System nicht unterstuetzt");
        }
      } else if (is_file_msg(*message)) {
        // The lock is held while the message is handled, so the state cannot be swapped out or
        // taken away in the middle.
        auto slot = shared->host_transfer_state.lock();
        if (*slot) handle_transfer_msg(**slot, std::move(*message));
      }
    }
    // The clipboard is polled even while sharing is off; text found then is discarded and not
    // sent.
    if (auto text = clipboard_poll(watcher)) {
      if (shared->clipboard_sharing && !session_queue.send(encode_session_msg(msg::ClipboardText{std::move(*text)}))) break;
    }
  }

  // Nobody else reaches the state once it is out of the shared field.
  if (std::shared_ptr<TransferState> state = shared->host_transfer_state.take()) abort_open_transfers(*state);
  // The watcher and the input layer go with the frame; the layer releases the keys it holds.
}

// Builds a release for each of the modifier codes 20 to 23, which special_key turns into Shift,
// Control, Alt and Super on the host.
std::vector<SessionMsg> viewer_key_releases() {
  std::vector<SessionMsg> out;
  for (std::uint32_t code = 20; code <= 23; ++code) out.push_back(msg::KeyEvent{code, true, false});
  return out;
}

}  // namespace qx
