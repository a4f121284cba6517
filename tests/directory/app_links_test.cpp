/*
 * Tests the ways an app link reaches the program: as link text, as a setup marker at the end of a
 * file, and through the inbox file that one call writes and another takes. The tables turn each
 * result into a short string, so a row is just input and expected text. The file tests use the
 * configuration folder of the fixture, where the list of redeemed setup codes is kept as well.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "config_fixture.h"
#include "directory/app_links.h"

namespace qx {
namespace {

// The last line assumes a control link once the other two are ruled out. With a further kind of
// link std::get would throw there, so a new kind needs its own branch.
std::string show(const std::optional<AppLink>& link) {
  if (!link) return "none";
  if (auto* m = std::get_if<MeetLink>(&*link)) return "meet[" + m->room + "|" + m->pass + "]";
  if (auto* s = std::get_if<SetupLink>(&*link)) return "setup[" + s->code + "]";
  return "control[" + std::get<ControlLink>(*link).id + "]";
}

TEST(AppLinks, ParseTable) {
  // Scheme and kind are case-sensitive, and the two slashes may be missing. Just the password is
  // decoded: the last "pass" wins, broken escapes stay as text and bytes that are not UTF-8 become
  // U+FFFD. "%+5" gives byte 5 because the sign is read as part of the number. Setup codes of 5 or
  // 25 characters are refused, 6 is enough, and a dot is not allowed. Blanks inside a control id
  // are dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"quorvantel://meet/abc?pass=x%20y", "meet[abc|x y]"},
      {"quorvantel:meet/abc", "meet[abc|]"},
      {"quorvantel://meet/abc?x=1&pass=a+b&pass=c", "meet[abc|c]"},
      {"quorvantel://meet/abc?pass=a+b", "meet[abc|a b]"},
      {"quorvantel://meet/abc?pass=%4", "meet[abc|%4]"},
      {"quorvantel://meet/abc?pass=%zz", "meet[abc|%zz]"},
      {"quorvantel://meet/abc?pass=%C3%A4", "meet[abc|\xC3\xA4]"},
      {"quorvantel://meet/abc?pass=%FF", "meet[abc|\xEF\xBF\xBD]"},
      {"quorvantel://meet/abc?pass=%+5", "meet[abc|\x05]"},
      {"quorvantel://meet/a%20b", "meet[a%20b|]"},
      {"quorvantel://meet/a/b", "meet[a/b|]"},
      {"quorvantel://meet/abc/?pass=x", "meet[abc/|x]"},
      {"  quorvantel://meet/abc///  ", "meet[abc|]"},
      {"quorvantel://meet/", "none"},
      {"quorvantel://meet/   ", "none"},
      {"quorvantel://meet", "none"},
      {"QUORVANTEL://meet/abc", "none"},
      {"quorvantel://MEET/abc", "none"},
      {"quorvantel:// meet/abc", "none"},
      {"quorvantel://setup/ABC-12_x", "setup[ABC-12_x]"},
      {"quorvantel://setup/ABCDE", "none"},
      {"quorvantel://setup/ABCDEFGHIJKLMNOPQRSTUVWXY", "none"},
      {"quorvantel://setup/ABC.DEF", "none"},
      {"quorvantel://setup/ABC/DEF", "none"},
      {"quorvantel://setup/ABCDEF/", "setup[ABCDEF]"},
      {"quorvantel://setup/ABCDEF?x", "setup[ABCDEF]"},
      {"quorvantel://control/123 456 789", "control[123456789]"},
      {"quorvantel://control/12345", "none"},
      {"quorvantel://control/", "none"},
      {"quorvantel:///meet/abc", "none"},
      {"http://meet/abc", "none"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(show(parse_link(in)), out) << in;
}

std::string pair_text(const std::optional<std::pair<std::string, std::string>>& p) {
  return p ? p->first + "|" + p->second : "none";
}

TEST(AppLinks, SetupMarkerTable) {
  // The last marker counts, and its JSON object must reach the end of the text apart from white
  // space. A name of the wrong type is treated as missing, but a bad code refuses the whole
  // marker. "\x7f" stands apart from "ELF" because the E would be read as another hex digit.
  const std::pair<std::string, const char*> cases[] = {
      {std::string("\x7f" "ELF\xff junk QXSETUP1:{\"code\":\"ABCDEF\",\"name\":\"Kasse 3\"}\n"), "ABCDEF|Kasse 3"},
      {"QXSETUP1:{\"code\":\"AAAAAA\"} QXSETUP1:{\"code\":\"BBBBBB\"}", "BBBBBB|"},
      {"QXSETUP1:{\"code\":\"ABCDEF\"} trailing", "none"},
      {"QXSETUP1:{\"code\":\"ABCDEF\",\"name\":5}", "ABCDEF|"},
      {"QXSETUP1:{\"code\":\"ABC\"}", "none"},
      {"QXSETUP1:[\"ABCDEF\"]", "none"},
      {"QXSETUP1:{\"name\":\"x\"}", "none"},
      {"no marker", "none"},
  };
  for (const auto& [tail, out] : cases) EXPECT_EQ(pair_text(setup_link_from_tail(tail)), out) << tail;
}

using SetupFile = ConfigFolder;

TEST_F(SetupFile, OnlyTheLast4KiBAreRead) {
  const std::string marker = "QXSETUP1:{\"code\":\"ABCDEF\"}";
  auto file_with = [&](std::size_t after) {
    std::filesystem::create_directories(root_);
    auto path = root_ / "exe";
    std::ofstream out(path, std::ios::binary);
    // The marker has 26 bytes. With 4070 blanks after it, it starts exactly at the 4096-byte
    // window; one blank more pushes its first letter out and nothing is found.
    out << std::string(10000, 'x') << marker << std::string(after, ' ');
    // The stream is closed on return, so the bytes are in the file before the caller reads it.
    return path;
  };
  EXPECT_EQ(pair_text(setup_link_from_file(file_with(4096 - marker.size()))), "ABCDEF|");
  EXPECT_EQ(pair_text(setup_link_from_file(file_with(4096 - marker.size() + 1))), "none");
}

using Inbox = ConfigFolder;

TEST_F(Inbox, WritesTrimmedLinkAndIsTakenOnce) {
  // The fixture has not created the configuration folder yet, so writing the link has to do that
  // too.
  write_inbox_link("  quorvantel://meet/x \n");
  EXPECT_EQ(read("inbox.txt"), "quorvantel://meet/x");
  EXPECT_EQ(take_inbox_link(), "quorvantel://meet/x");
  // Taking the link also uses it up, so a second call finds nothing.
  EXPECT_EQ(take_inbox_link(), std::nullopt);
}

TEST_F(Inbox, RedeemedSetupCodesAreRemembered) {
  EXPECT_FALSE(setup_code_redeemed("ABCDEF"));
  remember_redeemed_setup_code("ABCDEF");
  // The second code must be added to the list and not replace the first.
  remember_redeemed_setup_code("GHIJKL");
  EXPECT_TRUE(setup_code_redeemed("ABCDEF"));
  EXPECT_TRUE(setup_code_redeemed("GHIJKL"));
  EXPECT_FALSE(setup_code_redeemed("ABCDEG"));
  // The code must not appear in the file as plain text, although it is recognised again.
  EXPECT_EQ(read("setup-redeemed.txt").find("ABCDEF"), std::string::npos);
}

}  // namespace
}  // namespace qx
