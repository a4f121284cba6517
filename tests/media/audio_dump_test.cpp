// The WAV recording of received session sound.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "media/audio.h"
#include "media/audio_dump.h"
#include "media/audio_fake.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using Samples = std::vector<std::int16_t>;

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads a little-endian value. The top byte is cast first so that a set high bit does not end up
// in the sign of an int.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

class AudioDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the counter keep test processes and the tests within one process out of
    // each other's folders.
    dir = fs::temp_directory_path() / fmt::format("qx-dump-{}-{}", ::getpid(), counter++);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The fake host has no devices, so no output stream drains the playback queue and the tests
  // drive the recording through adpcm_decode_play alone. The log sink points into this fixture, so
  // the returned object must go before the fixture does.
  SessionAudio start(std::optional<std::string> dump_path) {
    SoundSettings s;
    s.default_sound_on = true;
    SoundEnv env;
    env.dump_path = std::move(dump_path);
    return start_session_audio(std::make_shared<AudioControl>(), nullptr,
                               SoundSetup{std::make_shared<fake::Host>(), s, env, log.sink()});
  }

  static inline int counter = 0;
  fs::path dir;
  fake::LogLines log;
};

TEST_F(AudioDumpTest, HundredPacketsMakeAWavFileWithItsHeader) {
  const fs::path path = dir / "rec.wav";
  Samples ramp(480);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i * 50 - 12000);
  const Bytes block = adpcm_encode(ramp);
  // The coding is lossy, so the file is compared with the decoded samples, not with the ramp.
  const Samples decoded = adpcm_decode(block);
  {
    // With no mask in force, the mode checked at the end is the one the recording asks for, not
    // one narrowed by the environment.
    mode_t old = ::umask(0);
    SessionAudio audio = start(path.string());
    ::umask(old);
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 44u) << "44 zero bytes at the start";
    for (std::uint32_t n = 1; n <= 100; ++n) adpcm_decode_play(audio, n, block);
    stop_session_audio(audio);
    adpcm_decode_play(audio, 101, block);  // after the finish: not recorded
  }
  auto bytes = read_file(path);
  // 44 header bytes plus 100 packets * 480 samples * 2 bytes.
  ASSERT_EQ(bytes.size(), 96044u);
  const auto header = wav_header(48000);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 96044 - 8.
  EXPECT_EQ(u32_at(bytes, 4), 96036u);
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32_at(bytes, 24), 24000u);
  // Bytes per second: 24000 samples of 2 bytes, one channel.
  EXPECT_EQ(u32_at(bytes, 28), 48000u);
  EXPECT_EQ(u32_at(bytes, 40), 96000u);
  // The last packet's samples, little-endian, at the end.
  for (std::size_t i = 0; i < 480; ++i) {
    auto v = static_cast<std::int16_t>(bytes[96044 - 960 + 2 * i] | (bytes[96044 - 960 + 2 * i + 1] << 8));
    ASSERT_EQ(v, decoded[i]) << i;
  }
  // Exactly one line, although the session is stopped and then also destroyed.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{fmt::format("Audio-Mitschnitt: {} (48000 Samples)", path.string())}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "received sound stays private";
}

TEST_F(AudioDumpTest, ASecondStartOverwritesTheFirstRecording) {
  const fs::path path = dir / "rec.wav";
  const Bytes block = adpcm_encode(Samples(480, 100));
  {
    SessionAudio audio = start(path.string());
    // No explicit stop here: the session ends with its scope, before the second one opens the same
    // path.
    for (int i = 0; i < 5; ++i) adpcm_decode_play(audio, 1, block);
  }
  {
    SessionAudio audio = start(path.string());
    adpcm_decode_play(audio, 1, block);
  }
  auto bytes = read_file(path);
  // One packet only; without truncation the first recording's 44 + 5 * 960 = 4844 bytes would
  // remain.
  ASSERT_EQ(bytes.size(), 44u + 960u);
  EXPECT_EQ(u32_at(bytes, 40), 960u);
}

TEST_F(AudioDumpTest, UnopenablePathMeansNoRecordingAndNoMessage) {
  {
    SessionAudio audio = start((dir / "missing" / "rec.wav").string());
    adpcm_decode_play(audio, 1, adpcm_encode(Samples(480, 100)));
    // The queue still holds the full packet because nothing plays it.
    EXPECT_EQ(audio.playback()->lock()->size(), 480u) << "sound plays all the same";
  }
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(AudioDumpTest, StopsGrowingWhereTheHeaderEnds) {
  auto dump = open_audio_dump((dir / "big.wav").string());
  ASSERT_TRUE(dump);
  // Room for 100 more samples, so the next append of 480 is taken only in part.
  dump->samples = AUDIO_DUMP_MAX_SAMPLES - 100;  // as if ~4 GiB had been written
  append_audio_dump(*dump, Samples(480, 1));
  EXPECT_EQ(dump->samples, AUDIO_DUMP_MAX_SAMPLES);
  // At the limit a further append adds nothing, and the counter does not run on.
  append_audio_dump(*dump, Samples(480, 1));
  EXPECT_EQ(dump->samples, AUDIO_DUMP_MAX_SAMPLES);
  const std::uint32_t samples = finish_audio_dump(*dump);
  EXPECT_EQ(samples, AUDIO_DUMP_MAX_SAMPLES);
  auto header = wav_header(samples);
  // The limit is the last sample count that fits: one more sample adds 2 bytes and would wrap the
  // size field to 0.
  EXPECT_EQ(u32_at({header.begin(), header.end()}, 4), 0xFFFFFFFFu - 1u) << "36 + data size still fits in 32 bits";
}

}  // namespace
}  // namespace qx
