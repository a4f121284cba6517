// Annex-B splitting and the picture size of a sequence parameter set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/h264_test_util.h"
#include "platform/avcodec_annexb.h"

namespace qx {
namespace {

using Units = std::vector<std::vector<uint8_t>>;

// The units are copied into vectors so that a whole result can be compared with the expected list
// by ==.
Units split(const std::vector<uint8_t>& in) {
  Units out;
  for (auto nal : annexb::split_nal_units(in)) out.emplace_back(nal.begin(), nal.end());
  return out;
}

TEST(H264Split, FindsUnitsBetweenThreeAndFourByteStartCodes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    Units want;
  };
  // A zero directly before 00 00 01 belongs to the start code and not to the unit in front: 41 00
  // 00 00 01 42 gives {41} and {42}. Zeros at the end of the input with no code behind them stay
  // in the unit.
  const Case cases[] = {
      {"four-byte codes", {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3}, {{0x67, 1, 2}, {0x68, 3}}},
      {"three-byte codes", {0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3}, {{0x67, 1, 2}, {0x68, 3}}},
      {"mixed codes", {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x65, 7, 7}, {{0x09, 0xF0}, {0x65, 7, 7}}},
      {"leading garbage ignored", {5, 6, 7, 0, 0, 1, 0x41, 9}, {{0x41, 9}}},
      {"empty units skipped", {0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0x41}, {{0x41}}},
      {"no start code", {1, 2, 3, 4, 5}, {}},
      {"too short", {0, 0}, {}},
      {"code at the very end", {0, 0, 1, 0x41, 5, 0, 0, 1}, {{0x41, 5}}},
      {"lone zeros at the end stay in the unit", {0, 0, 1, 0x41, 0, 0}, {{0x41, 0, 0}}},
      {"three zeros then a one", {0, 0, 1, 0x41, 0, 0, 0, 1, 0x42}, {{0x41}, {0x42}}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.in), c.want) << c.name;
}

TEST(H264Split, ReadsTheCodedSizeOfAParameterSet) {
  struct Case {
    uint32_t wmb, hmb;
  };
  // 120 x 68 macroblocks are 1920 x 1088 pixels. The last case gives 65536 on a side, far above
  // what the decoder accepts: the parser only reports the size, and the limit is applied
  // elsewhere.
  for (const Case c : {Case{120, 68}, Case{1, 1}, Case{1025, 2}, Case{4096, 4096}}) {
    const auto size = annexb::sps_coded_size(test::baseline_sps(c.wmb, c.hmb));
    ASSERT_TRUE(size) << c.wmb << "x" << c.hmb;
    EXPECT_EQ(size->width, uint64_t{c.wmb} * 16);
    EXPECT_EQ(size->height, uint64_t{c.hmb} * 16);
  }
}

TEST(H264Split, RefusesUnitsThatAreNoReadableParameterSet) {
  auto sps = test::baseline_sps(120, 68);
  const std::vector<uint8_t> pps = {0x68, 0xCE, 0x38, 0x80};
  // This unit has type 8, a picture parameter set, and must be refused by its header.
  EXPECT_FALSE(annexb::sps_coded_size(pps));
  EXPECT_FALSE(annexb::sps_coded_size({}));
  // The header, three profile and level bytes and one byte of short fields come before the width.
  // A cut after at most 5 bytes therefore never reaches the size.
  for (size_t cut = 1; cut < 6; ++cut) {
    EXPECT_FALSE(annexb::sps_coded_size(std::span<const uint8_t>(sps.data(), cut))) << cut;
  }
  // Exp-Golomb code with more leading zeros than any 32-bit value has.
  const std::vector<uint8_t> zeros = {0x67, 66, 0, 40, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The eight zero bytes are 64 leading zero bits, while a 32-bit value needs at most 32. The
  // reader has to give up here and not return a made-up size.
  EXPECT_FALSE(annexb::sps_coded_size(zeros));
}

}  // namespace
}  // namespace qx
