#include "media/audio_dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace qx {

namespace {

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

AudioDump::AudioDump(AudioDump&& other) noexcept
    : path(std::move(other.path)), fd(std::exchange(other.fd, -1)), samples(other.samples) {}

AudioDump& AudioDump::operator=(AudioDump&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    path = std::move(other.path);
    fd = std::exchange(other.fd, -1);
    samples = other.samples;
  }
  return *this;
}

AudioDump::~AudioDump() {
  if (fd >= 0) ::close(fd);
}

std::array<std::uint8_t, WAV_HEADER_BYTES> wav_header(std::uint32_t samples) {
  std::array<std::uint8_t, WAV_HEADER_BYTES> h{};
  const std::uint32_t data_bytes = 2u * samples;  // modulo 2^32
  std::memcpy(&h[0], "RIFF", 4);
  put_u32(&h[4], 36u + data_bytes);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put_u32(&h[16], 16);
  put_u16(&h[20], 1);      // PCM
  put_u16(&h[22], 1);      // mono
  put_u32(&h[24], 24000);  // sample rate
  put_u32(&h[28], 48000);  // bytes per second
  put_u16(&h[32], 2);      // bytes per sample frame
  put_u16(&h[34], 16);     // bits per sample
  std::memcpy(&h[36], "data", 4);
  put_u32(&h[40], data_bytes);
  return h;
}

std::optional<AudioDump> open_audio_dump(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  AudioDump dump;
  dump.path = path;
  dump.fd = fd;
  const auto header = wav_header(0);
  if (!write_all(fd, header.data(), header.size())) return std::nullopt;  // closed by ~AudioDump
  return dump;
}

void append_audio_dump(AudioDump& dump, std::span<const std::int16_t> samples) {
  if (dump.fd < 0) return;
  const std::size_t room = AUDIO_DUMP_MAX_SAMPLES - std::min(dump.samples, AUDIO_DUMP_MAX_SAMPLES);
  const std::size_t n = std::min(samples.size(), room);
  if (n == 0) return;
  std::vector<std::uint8_t> bytes(n * 2);
  for (std::size_t i = 0; i < n; ++i) put_u16(&bytes[2 * i], static_cast<std::uint16_t>(samples[i]));
  // Written where the counted samples end: a failed or short write is not counted and the
  // next one overwrites it, so the file's samples always match the header.
  const off_t at = static_cast<off_t>(WAV_HEADER_BYTES) + 2 * static_cast<off_t>(dump.samples);
  ssize_t written = ::pwrite(dump.fd, bytes.data(), bytes.size(), at);
  if (written != static_cast<ssize_t>(bytes.size())) return;
  dump.samples += static_cast<std::uint32_t>(n);
  // The header follows every append: a process that ends without finishing (the
  // command-line viewers end with _Exit) still leaves a readable file.
  const auto header = wav_header(dump.samples);
  (void)::pwrite(dump.fd, header.data(), header.size(), 0);
}

std::uint32_t finish_audio_dump(AudioDump& dump) {
  if (dump.fd < 0) return dump.samples;
  const auto header = wav_header(dump.samples);
  if (::lseek(dump.fd, 0, SEEK_SET) == 0) (void)write_all(dump.fd, header.data(), header.size());
  ::close(dump.fd);
  dump.fd = -1;
  return dump.samples;
}

}  // namespace qx
