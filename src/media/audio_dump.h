// The WAV recording of received session sound (QX_AUDIO_DUMP): 16-bit PCM, mono, 24 kHz.
// Opened with the header of an empty recording; samples are appended as they are decoded
// and the header is brought up to date after each append, so the file is a complete WAV file
// at every moment, also when the process ends without finishing it; finishing writes the
// header once more and closes. The file is created with mode 0600 and stops
// growing when its header could describe no more (data size limit of 2^32 - 1 - 36 bytes).
#ifndef QX_MEDIA_AUDIO_DUMP_H
#define QX_MEDIA_AUDIO_DUMP_H

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qx {

inline constexpr std::uint32_t WAV_HEADER_BYTES = 44;
// Most samples a header can describe: 36 + 2 * samples must fit in 32 bits.
inline constexpr std::uint32_t AUDIO_DUMP_MAX_SAMPLES = (0xFFFFFFFFu - 36u) / 2u;

struct AudioDump {
  std::string path;            // as given
  int fd = -1;                 // open for writing
  std::uint32_t samples = 0;   // samples written after the header

  AudioDump() = default;
  AudioDump(AudioDump&& other) noexcept;
  AudioDump& operator=(AudioDump&& other) noexcept;
  AudioDump(const AudioDump&) = delete;
  AudioDump& operator=(const AudioDump&) = delete;
  ~AudioDump();  // closes the file without finishing it
};

// The 44-byte header for `samples` 16-bit samples.
std::array<std::uint8_t, WAV_HEADER_BYTES> wav_header(std::uint32_t samples);

// Creates or truncates the file and writes the header of no samples; nothing when that fails.
std::optional<AudioDump> open_audio_dump(const std::string& path);

// Appends samples (little-endian) in one write, counts them and rewrites the header; a
// failed write is not counted. At the size limit only what still fits is written.
void append_audio_dump(AudioDump& dump, std::span<const std::int16_t> samples);

// Writes the final header at the start of the file (failures ignored) and closes it.
// Returns the number of samples the header describes.
std::uint32_t finish_audio_dump(AudioDump& dump);

}  // namespace qx

#endif
