// A recording that is never finished (the command-line viewers end the process with _Exit
// while the session sound runs) is still a complete WAV file of what was received so far.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "media/audio_dump.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AudioDumpUnfinished, FileIsAValidWavAfterEveryAppend) {
  const fs::path path = fs::temp_directory_path() / fmt::format("qx-dump-unfinished-{}.wav", ::getpid());
  auto dump = open_audio_dump(path.string());
  ASSERT_TRUE(dump);
  const auto empty = wav_header(0);
  EXPECT_EQ(file_bytes(path), std::vector<std::uint8_t>(empty.begin(), empty.end()))
      << "a session that received nothing leaves an empty WAV file";

  const std::vector<std::int16_t> frame(480, -1234);
  for (std::uint32_t packets = 1; packets <= 3; ++packets) {
    append_audio_dump(*dump, frame);
    const auto bytes = file_bytes(path);  // read while the recording is still open
    ASSERT_EQ(bytes.size(), 44u + 960u * packets);
    const auto header = wav_header(480 * packets);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin())) << "after packet " << packets;
    EXPECT_EQ(bytes[44 + 960 * packets - 2], 0x2E) << "samples stay where they were written";
    EXPECT_EQ(bytes[44 + 960 * packets - 1], 0xFB);
  }
  // Dropped without finishing, as by a process that ends: the file keeps its last header.
  dump.reset();
  const auto bytes = file_bytes(path);
  const auto header = wav_header(1440);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
  fs::remove(path);
}

}  // namespace
}  // namespace qx
