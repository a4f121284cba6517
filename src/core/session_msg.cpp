/*
 * Turns session messages into bytes and back. Encoding walks the fields twice through
 * write_fields, once to count bytes and once to write them behind the tag. Decoding picks a
 * decoder by the tag byte and lets it pull the fields from a bounds-checked Reader; the first read
 * that fails drops the whole message. The field order in write_fields and in the matching
 * decode_kind must stay identical, and TAGS must follow the variant's order, because both
 * directions pair tags with kinds by position.
 */
#include "core/session_msg.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

namespace qx {

namespace {

// ---------------------------------------------------------------------------------------------
// Tags, in the variant's declaration order.

constexpr std::array<std::uint8_t, std::variant_size_v<SessionMsg>> TAGS = {
    0x20, 0x21, 0x25, 0x26, 0x22, 0x23, 0x30, 0x34, 0x31, 0x32, 0x33, 0x35, 0x36, 0x37, 0x38,
    0x24, 0x39, 0x3A, 0x3B, 0x50, 0x51, 0x52, 0x53, 0x60, 0x61, 0x70, 0x62, 0x40, 0x41,
};


// A view of at most `cap` entries, without a copy, so the vector must outlive it. Of 40 monitors
// with a cap of 32, the encoder sees the first 32.
template <class T>
std::span<const T> first(const std::vector<T>& v, std::size_t cap) {
  return {v.data(), std::min(v.size(), cap)};
}
// Cuts by bytes, not characters, so the cap can split a character. 511 ASCII bytes followed by C3
// A4 are cut after C3 at a cap of 512; the decoder turns that C3 into U+FFFD, which makes 514
// bytes of text.
std::span<const std::uint8_t> first_bytes(const std::string& s, std::size_t cap) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), std::min(s.size(), cap)};
}
std::span<const std::uint8_t> first_bytes(const Bytes& b, std::size_t cap) { return {b.data(), std::min(b.size(), cap)}; }

// ---------------------------------------------------------------------------------------------
// Encoding: the same field walk runs twice, once counting and once writing, so the output is
// allocated once at its final size and each payload is copied exactly once.

struct SizeSink {
  // Counts the fields only; encode_session_msg adds the tag byte. The widths here must match those
  // of WriteSink, or the reservation no longer fits the output.
  std::size_t size = 0;
  void u8(std::uint8_t) { size += 1; }
  void u16(std::uint16_t) { size += 2; }
  void u32(std::uint32_t) { size += 4; }
  void u64(std::uint64_t) { size += 8; }
  void boolean(bool) { size += 1; }
  void blob(std::span<const std::uint8_t> b) { size += 4 + b.size(); }
};

struct WriteSink {
  Bytes& out;
  // Low byte first whatever the byte order of the machine: 0x1234 with width 2 is written as 34
  // 12. Reader::le is the inverse.
  void put_le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u8(std::uint8_t v) { out.push_back(v); }
  void u16(std::uint16_t v) { put_le(v, 2); }
  void u32(std::uint32_t v) { put_le(v, 4); }
  void u64(std::uint64_t v) { put_le(v, 8); }
  void boolean(bool v) { out.push_back(v ? 1 : 0); }
  void blob(std::span<const std::uint8_t> b) {
    // Blobs of the uncapped kinds are bounded by their producers far below 4 GiB.
    u32(static_cast<std::uint32_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
  }
};

// Signed values travel as their two's complement bits, so -1 becomes FF FF FF FF and Reader::i32
// casts it back.
template <class Sink>
void i32(Sink& s, std::int32_t v) {
  s.u32(static_cast<std::uint32_t>(v));
}

// The comma expressions run left to right, so the order written in each branch is the order of the
// bytes. Moving a field changes the wire format and needs the same move in its decode_kind.
template <class Sink>
void write_fields(Sink& s, const SessionMsg& message) {
  std::visit(
      [&s](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, msg::ScreenSize>) {
          s.u32(m.width), s.u32(m.height);
        } else if constexpr (std::is_same_v<T, msg::JpegFrame>) {
          s.u32(m.width), s.u32(m.height), s.blob(m.jpeg);
        } else if constexpr (std::is_same_v<T, msg::H264Frame>) {
          // The data is written whole, since a shortened unit would be of no use to a video
          // decoder. The receiving side refuses more than H264_MAX_UNIT bytes, so the producer has
          // to stay within that.
          s.u32(m.width), s.u32(m.height), s.boolean(m.key), s.blob(m.data);
        } else if constexpr (std::is_same_v<T, msg::AllowH264>) {
          s.boolean(m.allowed);
        } else if constexpr (std::is_same_v<T, msg::DeltaTiles>) {
          // The tile list is not cut either: the count is the full list size, and a message with
          // more than DELTA_MAX_TILES tiles is refused when decoded.
          s.u32(m.width), s.u32(m.height), s.u32(static_cast<std::uint32_t>(m.tiles.size()));
          for (const Tile& t : m.tiles) s.u32(t.x), s.u32(t.y), s.u32(t.width), s.u32(t.height), s.blob(t.jpeg);
        } else if constexpr (std::is_same_v<T, msg::CursorPos>) {
          s.u32(m.x), s.u32(m.y), s.boolean(m.shown);
        } else if constexpr (std::is_same_v<T, msg::PointerAbs>) {
          s.u32(m.x), s.u32(m.y);
        } else if constexpr (std::is_same_v<T, msg::PointerRel>) {
          i32(s, m.dx), i32(s, m.dy);
        } else if constexpr (std::is_same_v<T, msg::PointerButton>) {
          s.u8(m.button), s.boolean(m.pressed);
        } else if constexpr (std::is_same_v<T, msg::WheelScroll>) {
          i32(s, m.steps);
        } else if constexpr (std::is_same_v<T, msg::KeyEvent>) {
          s.u32(m.code), s.boolean(m.special), s.boolean(m.pressed);
        } else if constexpr (std::is_same_v<T, msg::VirtualKeyEvent>) {
          s.u16(m.key_code), s.boolean(m.pressed), s.boolean(m.flag);
        } else if constexpr (std::is_same_v<T, msg::SpecialAction>) {
          s.u8(m.action);
        } else if constexpr (std::is_same_v<T, msg::ClipboardText>) {
          s.blob(first_bytes(m.text, CLIPBOARD_MAX));
        } else if constexpr (std::is_same_v<T, msg::SetMode>) {
          s.u8(m.mode);
        } else if constexpr (std::is_same_v<T, msg::MonitorList>) {
          auto monitors = first(m.monitors, MONITORS_MAX);
          // The count comes from the shortened view, so it matches the entries that follow. Taking
          // it from the full list would announce entries that are never written.
          s.u8(m.current), s.u32(static_cast<std::uint32_t>(monitors.size()));
          for (const MonitorEntry& e : monitors)
            s.blob(first_bytes(e.name, NAME_MAX_BYTES)), s.u32(e.width), s.u32(e.height), s.boolean(e.primary);
        } else if constexpr (std::is_same_v<T, msg::SelectMonitor>) {
          s.u8(m.index);
        } else if constexpr (std::is_same_v<T, msg::ResolutionRequest>) {
          s.u32(m.width), s.u32(m.height);
        } else if constexpr (std::is_same_v<T, msg::ResolutionList>) {
          auto sizes = first(m.sizes, RESOLUTIONS_MAX);
          s.u32(static_cast<std::uint32_t>(sizes.size()));
          for (const auto& [w, h] : sizes) s.u32(w), s.u32(h);
        } else if constexpr (std::is_same_v<T, msg::FileOffer>) {
          s.u32(m.id), s.u64(m.size), s.blob(first_bytes(m.name, NAME_MAX_BYTES));
        } else if constexpr (std::is_same_v<T, msg::FileChunk>) {
          // Data beyond FILE_CHUNK_MAX is dropped, not carried into another chunk, so the caller
          // divides a file into pieces of at most 524288 bytes beforehand.
          s.u32(m.id), s.u64(m.offset), s.blob(first_bytes(m.data, FILE_CHUNK_MAX));
        } else if constexpr (std::is_same_v<T, msg::FileEnd>) {
          s.u32(m.id), s.boolean(m.completed), s.blob(first_bytes(m.reason, NAME_MAX_BYTES));
        } else if constexpr (std::is_same_v<T, msg::FileAck>) {
          s.u32(m.id), s.u64(m.received);
        } else if constexpr (std::is_same_v<T, msg::P2pCandidates>) {
          auto candidates = first(m.candidates, CANDIDATES_MAX);
          s.u64(m.value), s.u32(static_cast<std::uint32_t>(candidates.size()));
          for (const std::string& c : candidates) s.blob(first_bytes(c, CANDIDATE_MAX_BYTES));
        } else if constexpr (std::is_same_v<T, msg::Reserved61>) {
          s.boolean(m.flag), s.u32(m.value);
        } else if constexpr (std::is_same_v<T, msg::AudioPacket>) {
          s.u32(m.number), s.blob(first_bytes(m.packet, AUDIO_PACKET_MAX));
        } else if constexpr (std::is_same_v<T, msg::KeyFrameRequest>) {
        } else if constexpr (std::is_same_v<T, msg::Ping>) {
          s.u64(m.millis);
        } else if constexpr (std::is_same_v<T, msg::Pong>) {
          s.u64(m.value);
        } else {
          // The condition depends on T, so it fires only if a kind reaches this branch. A kind
          // added to the variant without a branch above therefore stops the build.
          static_assert(sizeof(T) == 0, "every kind needs its fields");
        }
      },
      message);
}

// ---------------------------------------------------------------------------------------------
// Decoding: every read checks what is left first. Sizes are 64-bit and compared as
// "count <= left", never as "pos + count <= size", so no sum can wrap.

class Reader {
 public:
  // Keeps a view of the input, not a copy, so the bytes must outlive the reader.
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  // pos_ advances only after has() has agreed, so it never passes the end and this subtraction
  // cannot wrap.
  std::size_t left() const { return in_.size() - pos_; }
  bool has(std::uint64_t n) const { return n <= left(); }

  bool u8(std::uint8_t& v) {
    if (!has(1)) return false;
    v = in_[pos_++];
    return true;
  }
  bool boolean(bool& v) {
    // Any non-zero byte counts as true. A 2 is accepted, and encoding the message again writes 1.
    std::uint8_t b = 0;
    if (!u8(b)) return false;
    v = b != 0;
    return true;
  }
  // Reads sizeof(T) bytes, lowest first, so 34 12 gives 0x1234 for a 16-bit field. When too few
  // bytes are left, both the value and the position stay as they were.
  template <class T>
  bool le(T& v) {
    static_assert(std::is_unsigned_v<T>);
    if (!has(sizeof(T))) return false;
    T out = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) out |= static_cast<T>(T{in_[pos_ + i]} << (8 * i));
    pos_ += sizeof(T);
    v = out;
    return true;
  }
  bool i32(std::int32_t& v) {
    std::uint32_t u = 0;
    if (!le(u)) return false;
    v = static_cast<std::int32_t>(u);
    return true;
  }
  // A u32 count, refused above `limit`, then that many bytes that must lie inside the input.
  bool field(std::span<const std::uint8_t>& out, std::uint64_t limit) {
    std::uint32_t count = 0;
    // The limit is tested before the bytes are looked for: with a limit of 512, a count of 600 is
    // refused even if 600 bytes follow, and a count of 100 is refused if only 40 are left. The
    // length itself is already consumed by then, which does no harm because the decoders stop at
    // the first failure.
    if (!le(count) || count > limit || !has(count)) return false;
    out = in_.subspan(pos_, count);
    pos_ += count;
    return true;
  }
  // The copy is made only after field() has matched the count with real input, so a false length
  // cannot cause a large allocation.
  bool bytes(Bytes& out, std::uint64_t limit) {
    std::span<const std::uint8_t> f;
    if (!field(f, limit)) return false;
    out.assign(f.begin(), f.end());
    return true;
  }
  // The limit applies to the raw bytes, not to the repaired text. Each bad byte can grow to three,
  // so 512 bytes of FF become 1536 bytes.
  bool text(std::string& out, std::uint64_t limit) {
    std::span<const std::uint8_t> f;
    if (!field(f, limit)) return false;
    out = utf8_lossy(f);
    return true;
  }
  // A u32 entry count, refused above `limit`.
  bool count(std::uint32_t& n, std::uint64_t limit) { return le(n) && n <= limit; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// The largest u32, so the limit test in field() always passes and only the bytes left in the input
// bound the blob.
constexpr std::uint64_t UNLIMITED = 0xFFFFFFFFull;
constexpr std::size_t TILES_RESERVED_UP_FRONT = 256;

// Declared without a body, so a kind that lacks its own specialization does not build. In the
// specializations, && reads the fields from left to right and stops at the first failure; the
// partly filled message is then discarded.
template <class T>
std::optional<SessionMsg> decode_kind(Reader& r);

template <>
std::optional<SessionMsg> decode_kind<msg::ScreenSize>(Reader& r) {
  msg::ScreenSize m;
  if (!(r.le(m.width) && r.le(m.height))) return std::nullopt;
  return m;
}
template <>
std::optional<SessionMsg> decode_kind<msg::JpegFrame>(Reader& r) {
  msg::JpegFrame m;
  if (!(r.le(m.width) && r.le(m.height) && r.bytes(m.jpeg, UNLIMITED))) return std::nullopt;
  return m;
}
template <>
std::optional<SessionMsg> decode_kind<msg::H264Frame>(Reader& r) {
  msg::H264Frame m;
  if (!(r.le(m.width) && r.le(m.height) && r.boolean(m.key) && r.bytes(m.data, H264_MAX_UNIT))) return std::nullopt;
  return m;
}
template <>
std::optional<SessionMsg> decode_kind<msg::AllowH264>(Reader& r) {
  msg::AllowH264 m;
  if (!(r.boolean(m.allowed))) return std::nullopt;
  return m;
}
template <>
std::optional<SessionMsg> decode_kind<msg::DeltaTiles>(Reader& r) {
  msg::DeltaTiles m;
  std::uint32_t n = 0;
  if (!(r.le(m.width) && r.le(m.height) && r.count(n, DELTA_MAX_TILES))) return std::nullopt;
  // The count is only a claim until the tiles have been read, so at most 256 places are reserved
  // for it. The vector grows further only as tiles really arrive.
  m.tiles.reserve(std::min<std::size_t>(n, TILES_RESERVED_UP_FRONT));
  for (std::uint32_t i = 0; i < n; ++i) {
    Tile t;
    // A tile takes at least 20 bytes, four u32 fields and a length. A claimed 4096 tiles with 40
    // bytes left thus fails at the third tile at the latest, and the tiles already read are
    // dropped too.
    if (!(r.le(t.x) && r.le(t.y) && r.le(t.width) && r.le(t.height) && r.bytes(t.jpeg, UNLIMITED))) return std::nullopt;
    m.tiles.push_back(std::move(t));
  }
  return m;
}
template <>
std::optional<SessionMsg> decode_kind<msg::CursorPos>(Reader& r) {
  msg::CursorPos m;
  if (!(r.le(m.x) && r.le(m.y) && r.boolean(m.shown))) return std::nullopt;
  return m;
}
template <>
std::optional<SessionMsg> decode_kind<msg::PointerAbs>(Reader& r) {
  msg::PointerAbs m;
  if (!(r.le(m.x) && r.le(m.y))) return std::nullopt;
  return m;
}
template <>
std::optional<SessionMsg> decode_kind<msg::PointerRel>(Reader& r) {
  msg::PointerRel m;
  if (!(r.i32(m.dx) && r.i32(m.dy))) return std::nullopt;
  return m;
}
template <>
std::optional<SessionMsg> decode_kind<msg::PointerButton>(Reader& r) {
  msg::PointerButton m;
  if (!(r.u8(m.button) && r.boolean(m.pressed))) return std::nullopt;
  return m;
}
template <>
std::optional<SessionMsg> decode_kind<msg::WheelScroll>(Reader& r) {
  msg::WheelScroll m;
  if (!(r.i32(m.steps))) return std::nullopt;
  return m;
}
template <>
std::optional<SessionMsg> decode_kind<msg::KeyEvent>(Reader& r) {
  msg::KeyEvent m;
  if (!(r.le(m.code) && r.boolean(m.special) && r.boolean(m.pressed))) return std::nullopt;
  return m;
}
template <>
std::optional<SessionMsg> decode_kind<msg::VirtualKeyEvent>(Reader& r) {
  msg::VirtualKeyEvent m;
  if (!(r.le(m.key_code) && r.boolean(m.pressed) && r.boolean(m.flag))) return std::nullopt;
  return m;
}
template <>
std::optional<SessionMsg> decode_kind<msg::SpecialAction>(Reader& r) {
  msg::SpecialAction m;
  if (!(r.u8(m.action))) return std::nullopt;
  return m;
}
template <>
std::optional<SessionMsg> decode_kind<msg::ClipboardText>(Reader& r) {
  msg::ClipboardText m;
  if (!(r.text(m.text, CLIPBOARD_MAX))) return std::nullopt;
  return m;
}
template <>
std::optional<SessionMsg> decode_kind<msg::SetMode>(Reader& r) {
  msg::SetMode m;
  if (!(r.u8(m.mode))) return std::nullopt;
  return m;
}
template <>
std::optional<SessionMsg> decode_kind<msg::MonitorList>(Reader& r) {
  msg::MonitorList m;
  std::uint32_t n = 0;
  if (!(r.u8(m.current) && r.count(n, MONITORS_MAX))) return std::nullopt;
  // Reserving the full count is cheap here, because count() has already limited it to
  // MONITORS_MAX.
  m.monitors.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    MonitorEntry e;
    if (!(r.text(e.name, NAME_MAX_BYTES) && r.le(e.width) && r.le(e.height) && r.boolean(e.primary))) return std::nullopt;
    m.monitors.push_back(std::move(e));
  }
  return m;
}
template <>
std::optional<SessionMsg> decode_kind<msg::SelectMonitor>(Reader& r) {
  msg::SelectMonitor m;
  if (!(r.u8(m.index))) return std::nullopt;
  return m;
}
template <>
std::optional<SessionMsg> decode_kind<msg::ResolutionRequest>(Reader& r) {
  msg::ResolutionRequest m;
  if (!(r.le(m.width) && r.le(m.height))) return std::nullopt;
  return m;
}
template <>
std::optional<SessionMsg> decode_kind<msg::ResolutionList>(Reader& r) {
  msg::ResolutionList m;
  std::uint32_t n = 0;
  // Every entry is exactly 8 bytes, so the whole list can be checked before resize() allocates it:
  // 64 sizes need 512 bytes. The product is formed in 64 bits and cannot wrap.
  if (!(r.count(n, RESOLUTIONS_MAX) && r.has(std::uint64_t{8} * n))) return std::nullopt;
  m.sizes.resize(n);
  for (auto& [w, h] : m.sizes) if (!(r.le(w) && r.le(h))) return std::nullopt;
  return m;
}
template <>
std::optional<SessionMsg> decode_kind<msg::FileOffer>(Reader& r) {
  msg::FileOffer m;
  if (!(r.le(m.id) && r.le(m.size) && r.text(m.name, NAME_MAX_BYTES))) return std::nullopt;
  return m;
}
template <>
std::optional<SessionMsg> decode_kind<msg::FileChunk>(Reader& r) {
  msg::FileChunk m;
  if (!(r.le(m.id) && r.le(m.offset) && r.bytes(m.data, FILE_CHUNK_MAX))) return std::nullopt;
  return m;
}
template <>
std::optional<SessionMsg> decode_kind<msg::FileEnd>(Reader& r) {
  msg::FileEnd m;
  if (!(r.le(m.id) && r.boolean(m.completed) && r.text(m.reason, NAME_MAX_BYTES))) return std::nullopt;
  return m;
}
template <>
std::optional<SessionMsg> decode_kind<msg::FileAck>(Reader& r) {
  msg::FileAck m;
  if (!(r.le(m.id) && r.le(m.received))) return std::nullopt;
  return m;
}
template <>
std::optional<SessionMsg> decode_kind<msg::P2pCandidates>(Reader& r) {
  msg::P2pCandidates m;
  std::uint32_t n = 0;
  if (!(r.le(m.value) && r.count(n, CANDIDATES_MAX))) return std::nullopt;
  m.candidates.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::string c;
    if (!(r.text(c, CANDIDATE_MAX_BYTES))) return std::nullopt;
    m.candidates.push_back(std::move(c));
  }
  return m;
}
template <>
std::optional<SessionMsg> decode_kind<msg::Reserved61>(Reader& r) {
  msg::Reserved61 m;
  if (!(r.boolean(m.flag) && r.le(m.value))) return std::nullopt;
  return m;
}
template <>
std::optional<SessionMsg> decode_kind<msg::AudioPacket>(Reader& r) {
  msg::AudioPacket m;
  if (!(r.le(m.number) && r.bytes(m.packet, AUDIO_PACKET_MAX))) return std::nullopt;
  return m;
}
// There are no fields to read, so the tag byte alone is a complete message.
template <>
std::optional<SessionMsg> decode_kind<msg::KeyFrameRequest>(Reader&) {
  return msg::KeyFrameRequest{};
}
template <>
std::optional<SessionMsg> decode_kind<msg::Ping>(Reader& r) {
  msg::Ping m;
  if (!(r.le(m.millis))) return std::nullopt;
  return m;
}
template <>
std::optional<SessionMsg> decode_kind<msg::Pong>(Reader& r) {
  msg::Pong m;
  if (!(r.le(m.value))) return std::nullopt;
  return m;
}

using Decoder = std::optional<SessionMsg> (*)(Reader&);

// Expands to one function pointer per alternative in variant order, so DECODERS[i] and TAGS[i]
// belong to the same kind.
template <std::size_t... I>
constexpr std::array<Decoder, sizeof...(I)> decoder_table(std::index_sequence<I...>) {
  return {&decode_kind<std::variant_alternative_t<I, SessionMsg>>...};
}
constexpr auto DECODERS = decoder_table(std::make_index_sequence<std::variant_size_v<SessionMsg>>{});

// Tag byte -> decoder, or nothing for a tag outside the table.
constexpr std::array<Decoder, 256> by_tag() {
  std::array<Decoder, 256> table{};
  // Index 2, for example, is H264Frame with tag 0x25, so slot 0x25 gets its decoder. The tags must
  // be distinct, since a repeated one would replace the earlier decoder. Slots not set here stay
  // null.
  for (std::size_t i = 0; i < TAGS.size(); ++i) table[TAGS[i]] = DECODERS[i];
  return table;
}
constexpr auto DECODER_BY_TAG = by_tag();

// Appends U+FFFD.
void replacement(std::string& out) { out.append("\xEF\xBF\xBD"); }

}  // namespace

std::uint8_t session_msg_tag(const SessionMsg& message) { return TAGS[message.index()]; }

Bytes encode_session_msg(const SessionMsg& message) {
  SizeSink size;
  write_fields(size, message);
  Bytes out;
  // The extra byte is the tag. A clipboard text of "abc" needs 1 + 4 + 3 = 8 bytes, and the second
  // walk then fills them without reallocating.
  out.reserve(1 + size.size);
  out.push_back(session_msg_tag(message));
  WriteSink writer{out};
  write_fields(writer, message);
  return out;
}

std::optional<SessionMsg> decode_session_msg(std::span<const std::uint8_t> bytes) {
  // Has to come before the tag is read, as an empty span has no first byte.
  if (bytes.empty()) return std::nullopt;
  // The table has 256 slots, so any byte value is a valid index; an unknown tag yields a null
  // pointer.
  Decoder decode = DECODER_BY_TAG[bytes[0]];
  if (!decode) return std::nullopt;
  Reader reader(bytes.subspan(1));
  return decode(reader);
}

// Each maximal ill-formed subsequence becomes one U+FFFD (the usual "substitution of maximal
// subparts"), so C3 28 gives U+FFFD followed by '('.
std::string utf8_lossy(std::span<const std::uint8_t> in) {
  std::string out;
  // Enough for well-formed input, which is copied unchanged. Replacements can make the result
  // longer, and the string then grows.
  out.reserve(in.size());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    // i stands at the start of a sequence here, and each path below moves it on by at least one
    // byte, so the loop ends.
    std::uint8_t b = in[i];
    if (b < 0x80) {
      // Copy a run of ASCII at once.
      std::size_t j = i + 1;
      while (j < n && in[j] < 0x80) ++j;
      out.append(reinterpret_cast<const char*>(in.data() + i), j - i);
      i = j;
      continue;
    }
    // `need` is the number of continuation bytes the lead byte asks for. The bounds start at the
    // general range 80 to BF and are narrowed below for certain lead bytes; the narrowing holds
    // for the second byte only.
    int need = 0;
    std::uint8_t lower = 0x80, upper = 0xBF;
    // C0 and C1 are left out because they could only encode ASCII in two bytes, an overlong form
    // that UTF-8 forbids.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      // After E0, a second byte below A0 would be overlong. After ED, one above 9F would give a
      // surrogate, so ED A0 80 is rejected at its second byte and yields three U+FFFD, one per
      // byte.
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      // After F0, a second byte below 90 would be overlong; after F4, one above 8F would go past
      // U+10FFFF, the last code point.
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      // Reached by a stray continuation byte, by C0 and C1, and by F5 to FF. None of them can
      // begin a sequence, so each is replaced on its own.
      replacement(out);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int got = 0;
    // Stops at the first byte that does not fit, without consuming it, or at the end of the input.
    // In E2 82 41 the loop accepts 82 and stops at 41, so the result is one U+FFFD followed by
    // 'A'.
    while (got < need && j < n && in[j] >= lower && in[j] <= upper) {
      // From the third byte on, the general range applies again. Keeping the narrowed bounds would
      // reject valid text such as E0 A4 85.
      lower = 0x80;
      upper = 0xBF;
      ++j;
      ++got;
    }
    if (got == need)
      out.append(reinterpret_cast<const char*>(in.data() + i), j - i);
    else
      replacement(out);
    // j is just past the accepted bytes, so a byte that broke the sequence is examined again as a
    // possible start.
    i = j;
  }
  return out;
}

}  // namespace qx
