#include "rtc/h264_rtp.h"

namespace qx::rtc {

namespace {

constexpr std::uint8_t STAP_A = 24;
constexpr std::uint8_t FU_A = 28;

void put_nal(Bytes& frame, std::span<const std::uint8_t> nal) {
  static const std::uint8_t START[] = {0, 0, 0, 1};
  frame.insert(frame.end(), START, START + 4);
  frame.insert(frame.end(), nal.begin(), nal.end());
}

}  // namespace

std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> au) {
  std::vector<std::span<const std::uint8_t>> nals;
  const std::size_t n = au.size();
  std::size_t i = 0;
  std::optional<std::size_t> start;
  while (i + 2 < n) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      if (start) {
        std::size_t end = i;
        while (end > *start && au[end - 1] == 0) --end;  // trailing zeros of a four-byte code
        if (end > *start) nals.push_back(au.subspan(*start, end - *start));
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start && *start < n) nals.push_back(au.subspan(*start));
  return nals;
}

std::vector<Bytes> packetize_h264(std::span<const std::uint8_t> au, std::size_t max_payload) {
  std::vector<Bytes> out;
  const auto nals = split_annexb(au);
  std::size_t i = 0;
  while (i < nals.size()) {
    const auto nal = nals[i];
    if (nal.size() <= max_payload) {
      // Gather the following small units into one STAP-A while they fit.
      std::size_t total = 1 + 2 + nal.size();
      std::size_t j = i + 1;
      std::uint8_t nri = nal[0] & 0x60;
      while (j < nals.size() && total + 2 + nals[j].size() <= max_payload) {
        total += 2 + nals[j].size();
        nri = std::max<std::uint8_t>(nri, nals[j][0] & 0x60);
        ++j;
      }
      if (j - i >= 2) {
        Bytes p;
        p.reserve(total);
        p.push_back(static_cast<std::uint8_t>(nri | STAP_A));
        for (std::size_t k = i; k < j; ++k) {
          p.push_back(static_cast<std::uint8_t>(nals[k].size() >> 8));
          p.push_back(static_cast<std::uint8_t>(nals[k].size()));
          p.insert(p.end(), nals[k].begin(), nals[k].end());
        }
        out.push_back(std::move(p));
        i = j;
      } else {
        out.emplace_back(nal.begin(), nal.end());
        ++i;
      }
      continue;
    }
    // FU-A: the NAL header is rebuilt from indicator and FU header on the far side.
    const std::uint8_t header = nal[0];
    const std::size_t chunk = max_payload - 2;
    std::size_t at = 1;
    while (at < nal.size()) {
      const std::size_t take = std::min(chunk, nal.size() - at);
      Bytes p;
      p.reserve(take + 2);
      p.push_back(static_cast<std::uint8_t>((header & 0xE0) | FU_A));
      std::uint8_t fu = header & 0x1F;
      if (at == 1) fu |= 0x80;
      if (at + take == nal.size()) fu |= 0x40;
      p.push_back(fu);
      p.insert(p.end(), nal.begin() + static_cast<std::ptrdiff_t>(at),
               nal.begin() + static_cast<std::ptrdiff_t>(at + take));
      out.push_back(std::move(p));
      at += take;
    }
    ++i;
  }
  return out;
}

Status depacketize_h264(std::span<const std::uint8_t> p, Bytes& frame, bool& fu_open) {
  if (p.empty()) return fail("H.264-Nutzlast leer");
  const std::uint8_t type = p[0] & 0x1F;
  auto room = [&](std::size_t more) { return frame.size() + more <= H264_MAX_FRAME; };
  if (type >= 1 && type <= 23) {
    fu_open = false;
    if (!room(4 + p.size())) return fail("H.264-Bild zu gross");
    put_nal(frame, p);
    return {};
  }
  if (type == STAP_A) {
    fu_open = false;
    std::size_t at = 1;
    while (at < p.size()) {
      if (p.size() - at < 2) return fail("STAP-A abgeschnitten");
      const std::size_t len = (std::size_t{p[at]} << 8) | p[at + 1];
      at += 2;
      if (len == 0 || len > p.size() - at) return fail("STAP-A abgeschnitten");
      if (!room(4 + len)) return fail("H.264-Bild zu gross");
      put_nal(frame, p.subspan(at, len));
      at += len;
    }
    return {};
  }
  if (type == FU_A) {
    if (p.size() < 3) return fail("FU-A zu kurz");
    const bool start = p[1] & 0x80;
    const bool end = p[1] & 0x40;
    if (start) {
      if (!room(5 + p.size() - 2)) return fail("H.264-Bild zu gross");
      const std::uint8_t header = static_cast<std::uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F));
      static const std::uint8_t START[] = {0, 0, 0, 1};
      frame.insert(frame.end(), START, START + 4);
      frame.push_back(header);
      fu_open = true;
    } else if (!fu_open) {
      return fail("FU-A ohne Anfang");
    }
    if (!room(p.size() - 2)) {
      fu_open = false;
      return fail("H.264-Bild zu gross");
    }
    frame.insert(frame.end(), p.begin() + 2, p.end());
    if (end) fu_open = false;
    return {};
  }
  return fail("H.264-Pakettyp nicht unterstuetzt");
}

bool is_key_frame(std::span<const std::uint8_t> f) {
  const std::size_t n = f.size();
  std::size_t i = 0;
  while (i + 4 < n) {
    std::size_t header = 0;
    if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1) header = i + 3;
    else if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 0 && f[i + 3] == 1) header = i + 4;
    if (header == 0) {
      ++i;
      continue;
    }
    if (header < n) {
      const std::uint8_t type = f[header] & 0x1F;
      if (type == 5 || type == 7) return true;
    }
    i = header;
  }
  return false;
}

}  // namespace qx::rtc
