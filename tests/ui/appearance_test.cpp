// "appearance.json": the lenient reader, the writer's exact bytes, and the palette it selects.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "support/env_guard.h"
#include "ui/common/theme.h"

namespace qx {
namespace {

using Rgb = std::array<std::uint8_t, 3>;

// Each case starts from the defaults and an empty function means that the input changes nothing.
// Numbers out of range are mostly clamped (scale 2 gives 1.35, radius 40 gives 16), while a wrong
// type, a negative or fractional radius or a wrong accent length leaves the default. Accent parts
// are treated one by one: 300 becomes 255, -1 and 12.5 become 0.
TEST(Appearance, LoadTable) {
  const Appearance d = default_appearance();
  struct Case {
    const char* what;
    std::string text;
    std::function<void(Appearance&)> expect;  // changes from the defaults
  } cases[] = {
      {"only navy", R"({"preset":"navy"})", [](Appearance& a) { a.preset = "navy"; }},
      {"scale above", R"({"scale":2})", [](Appearance& a) { a.scale = 1.35f; }},
      {"scale below", R"({"scale":0.5})", [](Appearance& a) { a.scale = 0.85f; }},
      {"scale fraction", R"({"scale":1.1})", [](Appearance& a) { a.scale = 1.1f; }},
      {"scale as string", R"({"scale":"1.2"})", [](Appearance&) {}},
      {"radius above", R"({"radius":40})", [](Appearance& a) { a.radius = 16; }},
      {"radius negative", R"({"radius":-3})", [](Appearance&) {}},
      {"radius fraction", R"({"radius":4.5})", [](Appearance&) {}},
      {"radius zero", R"({"radius":0})", [](Appearance& a) { a.radius = 0; }},
      {"accent mixed", R"({"accent":[300,-1,12.5]})", [](Appearance& a) { a.accent = Rgb{255, 0, 0}; }},
      {"accent two", R"({"accent":[1,2]})", [](Appearance&) {}},
      {"accent four", R"({"accent":[1,2,3,4]})", [](Appearance&) {}},
      {"accent not array", R"({"accent":"#fff"})", [](Appearance&) {}},
      {"lang en", R"({"lang":"en"})", [](Appearance& a) { a.lang = "en"; }},
      {"lang other", R"({"lang":"fr"})", [](Appearance&) {}},
      {"preset capital", R"({"preset":"Dunkel"})", [](Appearance&) {}},
      {"preset unknown", R"({"preset":"blau"})", [](Appearance&) {}},
      {"empty mic_dev", R"({"mic_dev":"","spk_dev":"Box"})", [](Appearance& a) { a.spk_dev = "Box"; }},
      {"booleans", R"({"mic_on":true,"snd_on":1})", [](Appearance& a) { a.mic_on = true; }},
      {"byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"preset\":\"hell\"}", [](Appearance& a) { a.preset = "hell"; }},
      {"trailing text", R"({"preset":"hell"} x)", [](Appearance&) {}},
      {"not an object", R"(["preset","hell"])", [](Appearance&) {}},
      {"broken", R"({"preset":)", [](Appearance&) {}},
      {"unknown keys skipped, one bad value alone", R"({"zzz":1,"radius":"8","preset":"gruen"})",
       [](Appearance& a) { a.preset = "gruen"; }},
  };
  for (const auto& c : cases) {
    Appearance expected = d;
    c.expect(expected);
    // Compares the whole structure, so a bad value that disturbs another field fails as well.
    EXPECT_EQ(parse_appearance(c.text), expected) << c.what;
  }
}

// Binary mode keeps the bytes as they are on disk. A missing file gives an empty string, which
// then fails the caller's comparison.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Appearance, SaveWritesExactBytesAndLoadsBackEqual) {
  testing::EnvGuard env;
  testing::TempDir dir;
  // The test does not create "cfg" itself, so saving has to, with the permissions checked below.
  env.set("QX_CONFIG", (dir / "cfg").string());
  Appearance a = default_appearance();
  a.preset = "navy";
  // 1.1 has no exact float. Widened to double it prints as 1.100000023841858, which is why the
  // expected text has that number and the reloaded value is still equal.
  a.scale = 1.1f;
  a.radius = 12;
  a.lang = "en";
  a.mic_on = true;
  a.spk_dev = "Lautsprecher";
  a.accent = Rgb{245, 158, 11};
  ASSERT_TRUE(save_appearance_file(a));
  // Keys stand in alphabetical order with two spaces of indent, each array element has its own
  // line, and an empty device name is written rather than left out.
  const std::string expected =
      "{\n"
      "  \"accent\": [\n"
      "    245,\n"
      "    158,\n"
      "    11\n"
      "  ],\n"
      "  \"lang\": \"en\",\n"
      "  \"mic_dev\": \"\",\n"
      "  \"mic_on\": true,\n"
      "  \"preset\": \"navy\",\n"
      "  \"radius\": 12,\n"
      "  \"scale\": 1.100000023841858,\n"
      "  \"snd_on\": false,\n"
      "  \"spk_dev\": \"Lautsprecher\"\n"
      "}";
  EXPECT_EQ(read_all(dir / "cfg" / "appearance.json"), expected);
  EXPECT_EQ(load_appearance(), a);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "cfg").c_str(), &st), 0);
  // The mask leaves only the permission bits: full access for the owner, none for group and
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "configuration folder";

  const Appearance plain = default_appearance();
  // Saved over the longer first file, so remains of the old text, such as its accent, would show
  // up in the checks below.
  ASSERT_TRUE(save_appearance_file(plain));
  const std::string text = read_all(dir / "cfg" / "appearance.json");
  EXPECT_EQ(text.find("accent"), std::string::npos) << "no custom accent: no key";
  EXPECT_NE(text.find("\"scale\": 1.0,"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '}') << "no newline after the closing brace";
  EXPECT_EQ(load_appearance(), plain);
}

// The folder is never created, so loading must cope with a missing folder as well as a missing
// file.
TEST(Appearance, MissingFileGivesDefaults) {
  testing::EnvGuard env;
  testing::TempDir dir;
  env.set("QX_CONFIG", (dir / "none").string());
  EXPECT_EQ(load_appearance(), default_appearance());
}

TEST(Appearance, NonFiniteScaleIsWrittenAsNull) {
  Appearance a = default_appearance();
  a.scale = std::numeric_limits<float>::quiet_NaN();
  // JSON has no NaN. The text is checked instead of a reloaded value because NaN is not equal to
  // itself, so comparing structures would prove nothing.
  EXPECT_NE(pretty_json(appearance_json(a)).find("\"scale\": null"), std::string::npos);
}

}  // namespace
}  // namespace qx
