// H.264 decoder: our own units, units of another encoder, parameter-set
// tracking and the size limit; ffprobe reads what our encoder writes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/pixel_convert.h"
#include "media/h264_test_util.h"
#include "media/h264_coder.h"
#include "platform/avcodec_annexb.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using test::moving_picture;

// Units of `count` moving pictures from our encoder.
std::vector<H264Unit> encode_pictures(uint32_t w, uint32_t h, uint32_t count, uint32_t fps = 10) {
  // Failures are recorded with EXPECT because the ASSERT macros return without a value and so do
  // not compile in a function that returns one. Callers check the number of units before they
  // index the result.
  auto enc = h264_encoder_new(w, h, fps, 2000000);
  EXPECT_TRUE(enc) << enc.error();
  std::vector<H264Unit> out;
  if (!enc) return out;
  for (uint32_t i = 0; i < count; ++i) {
    const auto rgb = moving_picture(w, h, i);
    auto units = h264_encode_rgb(*enc, rgb.data(), rgb.size());
    EXPECT_TRUE(units) << units.error();
    // Units are appended in call order. Index i stands for picture i only while each call yields
    // one unit, which the size checks of the callers confirm.
    if (units) out.insert(out.end(), units->begin(), units->end());
  }
  return out;
}

// Mean absolute difference between the RGB channels of an RGBA picture and an
// RGB picture of `w` columns, over the top-left w x h pixels of both.
double mean_error(const std::vector<uint8_t>& rgba, uint32_t rgba_w, const std::vector<uint8_t>& rgb, uint32_t rgb_w,
                  uint32_t w, uint32_t h) {
  // The two pictures keep separate row widths, so a cropped picture can be compared with its wider
  // source: with 66 and 67 columns, row 1 starts at byte 264 of the RGBA data and at byte 201 of
  // the RGB data. Alpha is left out.
  double sum = 0;
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x)
      for (size_t k = 0; k < 3; ++k)
        sum += std::abs(int(rgba[(y * rgba_w + x) * 4 + k]) - int(rgb[(y * rgb_w + x) * 3 + k]));
  // The divisor counts three channels per pixel, so the result is on the 0 to 255 scale of a
  // single channel value.
  return sum / (double(w) * h * 3);
}

// Only the framing changes: each NAL unit is copied as it is behind a 00 00 01 code.
std::vector<uint8_t> with_3byte_codes(const std::vector<uint8_t>& unit) {
  std::vector<uint8_t> out;
  for (auto nal : annexb::split_nal_units(unit)) {
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

// The unit without its parameter sets, and the parameter sets alone.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> split_parameter_sets(const std::vector<uint8_t>& unit) {
  std::vector<uint8_t> picture, sets;
  for (auto nal : annexb::split_nal_units(unit)) {
    const auto t = annexb::nal_type(nal);
    // Type 7 is a sequence parameter set and type 8 a picture parameter set. Everything else goes
    // to the picture, and the order within each half is kept.
    annexb::append_nal(t == 7 || t == 8 ? sets : picture, nal);
  }
  return {picture, sets};
}

// There are three outcomes to tell apart: an error, success with an empty optional (no picture
// came out), and success with the size of the picture in `out`. That is why the tests check both
// `r` and `*r`.
Result<std::optional<PictureSize>> decode(VtDecoder& dec, const std::vector<uint8_t>& unit, std::vector<uint8_t>& out) {
  return vt_decode(dec, unit.data(), unit.size(), out);
}

TEST(H264Decoder, DecodesOurUnitsIntoThePicturesThatWentIn) {
  const uint32_t w = 320, h = 240;
  const auto units = encode_pictures(w, h, 10);
  // One unit per picture is required here because the loop uses i both as unit index and as
  // picture number.
  ASSERT_EQ(units.size(), 10u);
  VtDecoder dec;
  std::vector<uint8_t> rgba;
  for (uint32_t i = 0; i < units.size(); ++i) {
    auto r = decode(dec, units[i].data, rgba);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r) << "no picture for unit " << i;
    EXPECT_EQ((*r)->width, w);
    EXPECT_EQ((*r)->height, h);
    ASSERT_EQ(rgba.size(), size_t{w} * h * 4);
    // The limit leaves room for lossy coding and for the halved colour resolution of 4:2:0; an
    // exact match cannot be expected.
    EXPECT_LT(mean_error(rgba, w, moving_picture(w, h, i), w, w, h), 4.0) << "picture " << i;
    EXPECT_EQ(rgba[3], 255);
  }
  EXPECT_EQ(dec.width, w);
  EXPECT_EQ(dec.height, h);
}

TEST(H264Decoder, ThreeByteStartCodesDecodeTheSame) {
  const auto units = encode_pictures(160, 96, 3);
  ASSERT_EQ(units.size(), 3u);
  // Each decoder has to see the whole sequence, since delta units build on earlier pictures.
  // Sharing one decoder would mix the two runs.
  VtDecoder a, b;
  for (const auto& u : units) {
    std::vector<uint8_t> ra, rb;
    auto x = decode(a, u.data, ra);
    auto y = decode(b, with_3byte_codes(u.data), rb);
    ASSERT_TRUE(x && y);
    ASSERT_TRUE(*x && *y);
    // The length of a start code is no part of the coded picture, so the results must match
    // exactly and not just closely.
    EXPECT_TRUE(ra == rb);
  }
}

TEST(H264Decoder, NothingBeforeTheFirstKeyUnit) {
  const auto units = encode_pictures(160, 96, 3);
  ASSERT_EQ(units.size(), 3u);
  VtDecoder dec;
  // The 9 is a marker value: finding it again afterwards shows that a call without a picture left
  // the output buffer alone.
  std::vector<uint8_t> rgba = {9};
  // Unit 1 is a delta unit and brings no parameter sets, so there is nothing to build a session
  // from. This counts as "no picture yet", not as an error.
  auto r = decode(dec, units[1].data, rgba);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_EQ(rgba, std::vector<uint8_t>{9});
  EXPECT_FALSE(dec.session);
}

TEST(H264Decoder, ParameterSetsAloneMakeTheSessionReady) {
  const auto units = encode_pictures(160, 96, 2);
  ASSERT_EQ(units.size(), 2u);
  auto [picture, sets] = split_parameter_sets(units[0].data);
  VtDecoder dec;
  std::vector<uint8_t> rgba;
  // The sets arrive without a slice: the session must exist after this call although no picture
  // came out.
  auto first = decode(dec, sets, rgba);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(*first);
  EXPECT_TRUE(dec.session);
  // This unit has had its parameter sets removed, so it decodes only because the decoder kept
  // those from the previous call.
  auto second = decode(dec, picture, rgba);
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(*second);
  EXPECT_EQ((*second)->width, 160u);
  // A further call without a picture gives nothing.
  auto third = decode(dec, sets, rgba);
  ASSERT_TRUE(third) << third.error();
  EXPECT_FALSE(*third);
}

TEST(H264Decoder, DelimitersAndLeadingGarbageAreSkipped) {
  const auto units = encode_pictures(160, 96, 1);
  ASSERT_EQ(units.size(), 1u);
  // 0x12 0x34 stand before the first start code and belong to no unit. 0x09 is the header of an
  // access unit delimiter (type 9) and 0xF0 its content.
  std::vector<uint8_t> unit = {0x12, 0x34, 0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
  unit.insert(unit.end(), units[0].data.begin(), units[0].data.end());
  VtDecoder dec;
  std::vector<uint8_t> rgba;
  auto r = decode(dec, unit, rgba);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->height, 96u);
}

TEST(H264Decoder, SameParameterSetsKeepTheSessionANewSizeRebuildsIt) {
  const auto small = encode_pictures(160, 96, 21);  // a second key unit within 2 * fps
  const auto large = encode_pictures(320, 176, 1);
  size_t second_key = 1;
  while (second_key < small.size() && !small[second_key].keyframe) ++second_key;
  // The search starts at 1 because unit 0 is itself a key unit. If no other is found, the index
  // equals the size, and this check stops the test before it reads past the end.
  ASSERT_LT(second_key, small.size());
  VtDecoder dec;
  std::vector<uint8_t> rgba;
  ASSERT_TRUE(decode(dec, small[0].data, rgba));
  // Only the address is kept, to compare it later; it is not dereferenced.
  const av::Decoder* session = dec.session.get();
  auto again = decode(dec, small[second_key].data, rgba);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(dec.session.get(), session) << "identical parameter sets rebuilt the session";

  // The same decoder now gets a key unit with other parameter sets and must follow it to the new
  // size, including the size of the output buffer.
  auto bigger = decode(dec, large[0].data, rgba);
  ASSERT_TRUE(bigger) << bigger.error();
  ASSERT_TRUE(*bigger);
  EXPECT_EQ((*bigger)->width, 320u);
  EXPECT_EQ((*bigger)->height, 176u);
  EXPECT_EQ(rgba.size(), 320u * 176u * 4u);
  EXPECT_LT(mean_error(rgba, 320, moving_picture(320, 176, 0), 320, 320, 176), 4.0);
}

TEST(H264Decoder, RefusesOversizedParameterSetsAndRecoversOnTheNextKeyUnit) {
  const auto units = encode_pictures(160, 96, 1);
  auto [picture, sets] = split_parameter_sets(units[0].data);
  std::vector<uint8_t> pps;
  // The picture parameter set comes from a real unit, so the hand-made sequence parameter set is
  // the part that differs from a decodable stream.
  for (auto nal : annexb::split_nal_units(sets))
    if (annexb::nal_type(nal) == 8) pps.assign(nal.begin(), nal.end());

  struct Case {
    uint32_t wmb, hmb;
    const char* text;
  };
  // A macroblock is 16 pixels wide, so 1025 of them give 16400, just over the limit of 16384. The
  // first two cases exceed it on one side each, the third on both (65536 * 16 = 1048576).
  const Case cases[] = {
      {1025, 2, "Formatbeschreibung: Bild zu gross (16400x32)"},
      {2, 1025, "Formatbeschreibung: Bild zu gross (32x16400)"},
      {65536, 65536, "Formatbeschreibung: Bild zu gross (1048576x1048576)"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> unit;
    annexb::append_nal(unit, test::baseline_sps(c.wmb, c.hmb));
    annexb::append_nal(unit, pps);
    unit.insert(unit.end(), picture.begin(), picture.end());
    VtDecoder dec;
    std::vector<uint8_t> rgba;
    auto r = decode(dec, unit, rgba);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    EXPECT_FALSE(dec.session);
    // The same decoder is used again on purpose: refused parameter sets must not stay behind and
    // block the next good key unit.
    auto good = decode(dec, units[0].data, rgba);
    ASSERT_TRUE(good) << good.error();
    ASSERT_TRUE(*good);
    EXPECT_EQ((*good)->width, 160u);
  }
  // 16384 on a side is still allowed through to the session.
  EXPECT_TRUE(annexb::sps_coded_size(test::baseline_sps(1024, 1024))->width == MAX_DECODE_SIDE);
}

// A damaged key unit may give an error or a damaged picture, but the decoder
// stays usable: the next intact key unit decodes cleanly.
TEST(H264Decoder, StaysUsableAfterADamagedUnit) {
  const auto units = encode_pictures(160, 96, 1);
  ASSERT_EQ(units.size(), 1u);
  // The list is built by a lambda that is called at once, so it can be const. It holds three kinds
  // of damage: inverted slice data, a unit cut short, and noise behind valid parameter sets.
  const std::vector<std::vector<uint8_t>> damaged = [&] {
    std::vector<std::vector<uint8_t>> out;
    auto [picture, sets] = split_parameter_sets(units[0].data);
    std::vector<uint8_t> flipped = units[0].data;  // slice bytes inverted after its header
    // The offset relies on the parameter sets standing first in the unit. The 8 bytes after them
    // are the 4-byte start code, the NAL header and three slice bytes, which stay intact so that
    // the unit is still recognised as a slice.
    for (size_t k = sets.size() + 8; k < flipped.size(); ++k) flipped[k] ^= 0xFF;
    out.push_back(flipped);
    // Twelve bytes after the parameter sets remain: the start code, the NAL header and seven bytes
    // of slice data.
    std::vector<uint8_t> cut(units[0].data.begin(), units[0].data.begin() + sets.size() + 12);
    out.push_back(cut);
    std::vector<uint8_t> junk = sets;  // parameter sets, then a slice of noise
    // 0x65 is the header of an IDR slice: its low five bits give type 5.
    junk.insert(junk.end(), {0, 0, 0, 1, 0x65});
    // The noise is computed and not random (11, 48, 85, ...), so a failure can be repeated.
    for (int k = 0; k < 300; ++k) junk.push_back(static_cast<uint8_t>(k * 37 + 11));
    out.push_back(junk);
    return out;
  }();
  for (size_t i = 0; i < damaged.size(); ++i) {
    // Each kind of damage gets a fresh decoder, so one case cannot influence the next.
    VtDecoder dec;
    std::vector<uint8_t> rgba;
    auto bad = decode(dec, damaged[i], rgba);
    // Success is accepted too, because a decoder may conceal damage. If there is an error, its
    // text must begin with one of the two known prefixes.
    if (!bad) {
      EXPECT_TRUE(bad.error().rfind("DecodeFrame: ", 0) == 0 || bad.error().rfind("Dekodierer meldet ", 0) == 0)
          << bad.error();
    }
    auto good = decode(dec, units[0].data, rgba);
    ASSERT_TRUE(good) << "case " << i << ": " << good.error();
    ASSERT_TRUE(*good) << "case " << i;
    // The good unit must give the clean picture again, not merely some picture without an error.
    EXPECT_LT(mean_error(rgba, 160, moving_picture(160, 96, 0), 160, 160, 96), 4.0) << "case " << i;
  }
}

// An encoder of odd size takes the even top-left part of its picture; the
// rows must not slide against each other.
TEST(H264Decoder, OddSizedEncoderCropsToTheEvenPicture) {
  const uint32_t w = 67, h = 41;
  auto enc = h264_encoder_new(w, h, 10, 2000000);
  ASSERT_TRUE(enc) << enc.error();
  VtDecoder dec;
  std::vector<uint8_t> rgba;
  for (uint32_t i = 0; i < 3; ++i) {
    const auto rgb = moving_picture(w, h, i);
    auto units = h264_encode_rgb(*enc, rgb.data(), rgb.size());
    ASSERT_TRUE(units) << units.error();
    ASSERT_EQ(units->size(), 1u);
    auto r = decode(dec, (*units)[0].data, rgba);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->width, 66u);
    EXPECT_EQ((*r)->height, 40u);
    // The source keeps its row width of 67 while the decoded picture has 66. If the encoder read
    // its input with the cropped width, each row would start one pixel further off than the one
    // before, and the error would grow large.
    EXPECT_LT(mean_error(rgba, 66, rgb, w, 66, 40), 4.0) << "picture " << i;
  }
  // The same through the NV12 entry.
  const auto rgb = moving_picture(w, h, 5);
  std::vector<uint8_t> nv12;
  rgb_to_nv12(rgb.data(), rgb.size(), w, h, nv12);
  // Picture 5 does not follow on from picture 2. A key unit makes the result independent of the
  // pictures decoded before it.
  enc->vt.force_keyframe = true;
  auto units = h264_encode_nv12(*enc, nv12.data(), nv12.size());
  ASSERT_TRUE(units) << units.error();
  auto r = decode(dec, (*units)[0].data, rgba);
  ASSERT_TRUE(r && *r);
  EXPECT_LT(mean_error(rgba, 66, rgb, w, 66, 40), 4.0);
}

// ---------------------------------------------------------------------------
// Interplay with the ffmpeg tools.

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qx-h264-XXXXXX";
    // If no directory could be made, path_ stays empty; the tests check for that before they use
    // it.
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    // With an error code, remove_all reports filesystem errors there and does not throw them out
    // of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool have_tool(const char* name) {
  // `command -v` is part of the shell, which std::system starts anyway; exit status 0 means the
  // tool was found.
  const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs a fixed command line and returns its standard output.
std::string run(const std::string& cmd, int& status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output has been read to its end before this call, so the child cannot hang on a full pipe.
  // pclose gives a wait status, which is 0 exactly when the command exited with 0.
  status = pclose(p);
  return out;
}

std::vector<uint8_t> read_file(const fs::path& p) {
  // A file that cannot be opened gives an empty vector, which the size checks of the caller then
  // catch.
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Splits a raw stream into access units at its delimiters (NAL type 9).
std::vector<std::vector<uint8_t>> access_units(const std::vector<uint8_t>& stream) {
  std::vector<std::vector<uint8_t>> aus;
  for (auto nal : annexb::split_nal_units(stream)) {
    // The check for an empty list opens a first access unit even if the stream does not start with
    // a delimiter. Types 9 7 8 5 5 9 1 become two units: 9 7 8 5 5 and 9 1.
    if (annexb::nal_type(nal) == 9 || aus.empty()) aus.emplace_back();
    // The splitter hands out units without their start codes, so one has to be put back in front
    // of each.
    aus.back().insert(aus.back().end(), {0, 0, 1});
    aus.back().insert(aus.back().end(), nal.begin(), nal.end());
  }
  return aus;
}

TEST(H264Decoder, DecodesAStreamOfAnotherEncoderWithSeveralSlices) {
  if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg fehlt: Fremdstrom wird nicht geprueft";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path stream = dir.path() / "fremd.h264";
  const fs::path raw = dir.path() / "fremd.rgb";
  int status = 0;
  // `aud=1` writes the delimiters that access_units splits at, `slices=4` gives the several slices
  // per picture, and `-bf 0` turns off B-frames, so that pictures leave the decoder in the order
  // of their units.
  run("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=10 -frames:v 10 -pix_fmt yuv420p -c:v libx264 -bf 0 "
      "-x264-params slices=4:aud=1 -f h264 " + stream.string() + " 2>&1", status);
  ASSERT_EQ(status, 0);
  // The reference is the same stream decoded by ffmpeg, not the original test picture. Coding loss
  // is therefore in both pictures and drops out of the comparison, which allows a tighter limit
  // than for our own units.
  run("ffmpeg -nostdin -v error -i " + stream.string() + " -f rawvideo -pix_fmt rgb24 " + raw.string() + " 2>&1",
      status);
  ASSERT_EQ(status, 0);
  const auto bytes = read_file(stream);
  const auto reference = read_file(raw);
  ASSERT_EQ(reference.size(), 320u * 240u * 3u * 10u);

  const auto aus = access_units(bytes);
  ASSERT_EQ(aus.size(), 10u);
  size_t slices = 0;
  // Type 5 is an IDR slice; the comparison adds 1 for each one in the first access unit.
  for (auto nal : annexb::split_nal_units(aus[0])) slices += annexb::nal_type(nal) == 5;
  EXPECT_EQ(slices, 4u) << "the stream should carry several slices per picture";

  VtDecoder dec;
  std::vector<uint8_t> rgba;
  for (size_t i = 0; i < aus.size(); ++i) {
    auto r = decode(dec, aus[i], rgba);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r) << "no picture for access unit " << i;
    EXPECT_EQ((*r)->width, 320u);
    EXPECT_EQ((*r)->height, 240u);
    // The raw file holds the pictures back to back without headers, 320 * 240 * 3 = 230400 bytes
    // each, so picture i starts at i * 230400.
    const std::vector<uint8_t> want(reference.begin() + i * 320 * 240 * 3, reference.begin() + (i + 1) * 320 * 240 * 3);
    EXPECT_LT(mean_error(rgba, 320, want, 320, 320, 240), 3.0) << "access unit " << i;
  }
}

TEST(H264Decoder, FfprobeReadsOurStream) {
  if (!have_tool("ffprobe")) GTEST_SKIP() << "ffprobe fehlt: Stromformat wird nicht geprueft";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path file = dir.path() / "eigen.h264";
  {
    // The stream lives in its own block so that it is flushed and closed before ffprobe opens the
    // file.
    std::ofstream f(file, std::ios::binary);
    for (const auto& u : encode_pictures(320, 240, 30))
      f.write(reinterpret_cast<const char*>(u.data.data()), static_cast<std::streamsize>(u.data.size()));
  }
  int status = 0;
  // A raw stream has no container that states a frame count. `-count_frames` makes ffprobe decode
  // all of it, so nb_read_frames is the number it could really read. Error messages are sent into
  // the same output and checked below.
  const std::string out = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                              "stream=codec_name,profile,width,height,nb_read_frames,color_range "
                              "-of default=nw=1 " + file.string() + " 2>&1",
                              status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("codec_name=h264\n"), std::string::npos) << out;
  // This matches "Constrained Baseline" as well as plain "Baseline".
  EXPECT_NE(out.find("Baseline"), std::string::npos) << out;
  EXPECT_NE(out.find("width=320\n"), std::string::npos) << out;
  EXPECT_NE(out.find("height=240\n"), std::string::npos) << out;
  EXPECT_NE(out.find("nb_read_frames=30\n"), std::string::npos) << out;
  EXPECT_NE(out.find("color_range=tv\n"), std::string::npos) << out;
  // Leaving out the first letter catches both "Error" and "error".
  EXPECT_EQ(out.find("rror"), std::string::npos) << out;
}

}  // namespace
}  // namespace qx
