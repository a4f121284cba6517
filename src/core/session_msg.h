// Session messages: everything host and viewer tell each other once a session runs.
// One tag byte, little-endian fixed fields, texts and blobs with a u32 length.
#ifndef QX_CORE_SESSION_MSG_H
#define QX_CORE_SESSION_MSG_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qx {

using Bytes = std::vector<std::uint8_t>;

// A display as offered to users (name, size in pixels, main display flag).
struct MonitorEntry {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  bool operator==(const MonitorEntry&) const = default;
};

// One changed rectangle of a picture as its own JPEG.
struct Tile {
  Bytes jpeg;
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Tile&) const = default;
};

// The session mode a SetMode message carries: 1 is game mode (relative pointer, smaller and
// faster pictures); every other value means remote maintenance.
enum class SessionMode : std::uint8_t { Maintenance = 0, Game = 1 };
constexpr SessionMode session_mode(std::uint8_t wire) {
  return wire == static_cast<std::uint8_t>(SessionMode::Game) ? SessionMode::Game : SessionMode::Maintenance;
}

namespace msg {
struct ScreenSize { std::uint32_t width = 0, height = 0; bool operator==(const ScreenSize&) const = default; };
struct JpegFrame { std::uint32_t width = 0, height = 0; Bytes jpeg; bool operator==(const JpegFrame&) const = default; };
struct H264Frame { std::uint32_t width = 0, height = 0; bool key = false; Bytes data; bool operator==(const H264Frame&) const = default; };
struct AllowH264 { bool allowed = false; bool operator==(const AllowH264&) const = default; };
struct DeltaTiles { std::uint32_t width = 0, height = 0; std::vector<Tile> tiles; bool operator==(const DeltaTiles&) const = default; };
struct CursorPos { std::uint32_t x = 0, y = 0; bool shown = false; bool operator==(const CursorPos&) const = default; };
struct PointerAbs { std::uint32_t x = 0, y = 0; bool operator==(const PointerAbs&) const = default; };
struct PointerRel { std::int32_t dx = 0, dy = 0; bool operator==(const PointerRel&) const = default; };
struct PointerButton { std::uint8_t button = 0; bool pressed = false; bool operator==(const PointerButton&) const = default; };
struct WheelScroll { std::int32_t steps = 0; bool operator==(const WheelScroll&) const = default; };
struct KeyEvent { std::uint32_t code = 0; bool special = false; bool pressed = false; bool operator==(const KeyEvent&) const = default; };
struct VirtualKeyEvent { std::uint16_t key_code = 0; bool pressed = false; bool flag = false; bool operator==(const VirtualKeyEvent&) const = default; };
struct SpecialAction { std::uint8_t action = 0; bool operator==(const SpecialAction&) const = default; };
struct ClipboardText { std::string text; bool operator==(const ClipboardText&) const = default; };
struct SetMode { std::uint8_t mode = 0; bool operator==(const SetMode&) const = default; };
struct MonitorList { std::uint8_t current = 0; std::vector<MonitorEntry> monitors; bool operator==(const MonitorList&) const = default; };
struct SelectMonitor { std::uint8_t index = 0; bool operator==(const SelectMonitor&) const = default; };
struct ResolutionRequest { std::uint32_t width = 0, height = 0; bool operator==(const ResolutionRequest&) const = default; };
struct ResolutionList { std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes; bool operator==(const ResolutionList&) const = default; };
struct FileOffer { std::uint32_t id = 0; std::uint64_t size = 0; std::string name; bool operator==(const FileOffer&) const = default; };
struct FileChunk { std::uint32_t id = 0; std::uint64_t offset = 0; Bytes data; bool operator==(const FileChunk&) const = default; };
struct FileEnd { std::uint32_t id = 0; bool completed = false; std::string reason; bool operator==(const FileEnd&) const = default; };
struct FileAck { std::uint32_t id = 0; std::uint64_t received = 0; bool operator==(const FileAck&) const = default; };
struct P2pCandidates { std::uint64_t value = 0; std::vector<std::string> candidates; bool operator==(const P2pCandidates&) const = default; };
struct Reserved61 { bool flag = false; std::uint32_t value = 0; bool operator==(const Reserved61&) const = default; };
struct AudioPacket { std::uint32_t number = 0; Bytes packet; bool operator==(const AudioPacket&) const = default; };
struct KeyFrameRequest { bool operator==(const KeyFrameRequest&) const = default; };
struct Ping { std::uint64_t millis = 0; bool operator==(const Ping&) const = default; };
struct Pong { std::uint64_t value = 0; bool operator==(const Pong&) const = default; };
}  // namespace msg

// The 29 kinds, in declaration order.
using SessionMsg = std::variant<
    msg::ScreenSize, msg::JpegFrame, msg::H264Frame, msg::AllowH264, msg::DeltaTiles, msg::CursorPos,
    msg::PointerAbs, msg::PointerRel, msg::PointerButton, msg::WheelScroll, msg::KeyEvent,
    msg::VirtualKeyEvent, msg::SpecialAction, msg::ClipboardText, msg::SetMode, msg::MonitorList,
    msg::SelectMonitor, msg::ResolutionRequest, msg::ResolutionList, msg::FileOffer, msg::FileChunk,
    msg::FileEnd, msg::FileAck, msg::P2pCandidates, msg::Reserved61, msg::AudioPacket,
    msg::KeyFrameRequest, msg::Ping, msg::Pong>;

// Limits shared by encoder and decoder.
inline constexpr std::size_t H264_MAX_UNIT = 8 * 1024 * 1024;
inline constexpr std::size_t DELTA_MAX_TILES = 4096;
inline constexpr std::size_t CLIPBOARD_MAX = 262144;
inline constexpr std::size_t MONITORS_MAX = 32;
inline constexpr std::size_t NAME_MAX_BYTES = 512;
inline constexpr std::size_t RESOLUTIONS_MAX = 64;
inline constexpr std::size_t FILE_CHUNK_MAX = 524288;
inline constexpr std::size_t CANDIDATES_MAX = 8;
inline constexpr std::size_t CANDIDATE_MAX_BYTES = 64;
inline constexpr std::size_t AUDIO_PACKET_MAX = 4096;

// Encodes one message, applying the caps (lists and texts cut). Never fails.
Bytes encode_session_msg(const SessionMsg& message);

// Decodes one message; nothing for empty input, an unknown tag or any refusal.
// Bytes after a complete message are ignored. Never reads past the input.
std::optional<SessionMsg> decode_session_msg(std::span<const std::uint8_t> bytes);

// Lossy UTF-8: every invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// The tag byte of a message's kind.
std::uint8_t session_msg_tag(const SessionMsg& message);

}  // namespace qx

#endif
