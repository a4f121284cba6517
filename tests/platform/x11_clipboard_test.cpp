// The X11 selection service against xclip and against a second service on its own
// connection (incremental transfers both ways). Needs DISPLAY (scripts/testenv).
#include <gtest/gtest.h>

#include "platform/x11_clipboard.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qx {
namespace {

using namespace std::chrono_literals;

#define REQUIRE_DISPLAY()                                                     \
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "kein DISPLAY (scripts/testenv)"

// Runs xclip with `args`, feeding `input` to its standard input; its standard output.
// (The copying xclip stays in the background; it writes into /dev/null, not into our pipe.)
std::string xclip(std::vector<std::string> args, const std::string& input = {}, bool capture = true) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return "<pipe>";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  if (capture) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // The copying xclip lives on in the background: it must not hold the test's output open,
  // or whoever waits for that output (ctest) waits until xclip ends.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  args.insert(args.begin(), "xclip");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, "xclip", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) return "<spawn>";
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      auto n = ::write(in[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
  });
  std::string output;
  char buf[65536];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  writer.join();
  int status;
  ::waitpid(pid, &status, 0);
  return output;
}

// xclip -i keeps serving the selection in the background until another owner takes it.
void xclip_copy(const std::string& text, const char* target = "UTF8_STRING") {
  xclip({"-selection", "clipboard", "-t", target, "-i"}, text, false);
}

std::string xclip_paste(const char* target = "UTF8_STRING") {
  return xclip({"-selection", "clipboard", "-t", target, "-o"});
}

std::string text_of(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "Zwischenablage \xC3\xA4\xC3\xB6\xC3\xBC 0123456789\n";
  s.resize(n);
  return s;
}

// Reads until the expected text is there (xclip may still be taking the selection).
Result<std::optional<std::string>> read_settled(ClipboardService& c, std::size_t max, const std::string& want) {
  Result<std::optional<std::string>> r;
  for (int i = 0; i < 100; ++i) {
    r = c.read_text(max);
    if (r && *r && **r == want) break;
    std::this_thread::sleep_for(20ms);
  }
  return r;
}

TEST(X11Clipboard, OtherProgramsPasteOurTextWholeUpToTheLimit) {
  REQUIRE_DISPLAY();
  auto clip = open_x11_clipboard(nullptr, {});
  ASSERT_TRUE(clip) << clip.error();
  for (std::size_t size : {std::size_t{5}, std::size_t{262144}, std::size_t{262145}}) {
    std::string text = text_of(size);
    ASSERT_TRUE((*clip)->write_text(text));
    EXPECT_EQ(xclip_paste(), text) << size;  // above 64 KiB the answer goes out incrementally
  }
}

TEST(X11Clipboard, AnswersTargetsAndLatin1) {
  REQUIRE_DISPLAY();
  auto clip = open_x11_clipboard(nullptr, {});
  ASSERT_TRUE(clip) << clip.error();
  ASSERT_TRUE((*clip)->write_text("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"));  // Grüße €
  std::string targets = xclip_paste("TARGETS");
  for (const char* t : {"TARGETS", "UTF8_STRING", "STRING", "TEXT"}) EXPECT_NE(targets.find(t), std::string::npos) << t;
  EXPECT_EQ(xclip_paste("STRING"), "Gr\xFC\xDF" "e ?");
  EXPECT_EQ(xclip_paste("TEXT"), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC");
}

TEST(X11Clipboard, ReadsOtherProgramsTextAndItsOwn) {
  REQUIRE_DISPLAY();
  auto clip = open_x11_clipboard(nullptr, {});
  ASSERT_TRUE(clip) << clip.error();
  xclip_copy("von xclip");
  auto r = read_settled(**clip, 1000, "von xclip");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::optional<std::string>("von xclip"));
  xclip_copy("nur Latin-1 \xE9", "STRING");  // an owner that offers STRING only
  r = read_settled(**clip, 1000, "nur Latin-1 \xC3\xA9");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::optional<std::string>("nur Latin-1 \xC3\xA9"));
  ASSERT_TRUE((*clip)->write_text("eigener"));
  EXPECT_EQ((*clip)->read_text(1000).value(), std::optional<std::string>("eigener"));
}

TEST(X11Clipboard, TextsAboveTheLimitAreRefused) {
  REQUIRE_DISPLAY();
  auto clip = open_x11_clipboard(nullptr, {});
  ASSERT_TRUE(clip) << clip.error();
  xclip_copy(text_of(262145));
  auto r = read_settled(**clip, 262145, text_of(262145));
  ASSERT_TRUE(r) << r.error();
  r = (*clip)->read_text(262144);
  EXPECT_FALSE(r);
}

TEST(X11Clipboard, IncrementalTransfersBetweenTwoPrograms) {
  REQUIRE_DISPLAY();
  X11ClipboardOptions small;
  small.incr_threshold = 4096;
  auto owner = open_x11_clipboard(nullptr, small);
  auto reader = open_x11_clipboard(nullptr, {});
  ASSERT_TRUE(owner && reader);
  std::string text = text_of(262144);
  ASSERT_TRUE((*owner)->write_text(text));
  auto r = (*reader)->read_text(262144);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::optional<std::string>(text));  // 65 pieces of 4 KiB
  r = (*reader)->read_text(100000);
  EXPECT_FALSE(r);  // too long: refused while it arrives
  // The reader takes the clipboard back; the former owner now reads the reader's text.
  ASSERT_TRUE((*reader)->write_text("zurueck"));
  EXPECT_EQ((*owner)->read_text(100).value(), std::optional<std::string>("zurueck"));
}

TEST(X11Clipboard, TwoReadersInOneProcessBothGetTheText) {
  REQUIRE_DISPLAY();
  X11ClipboardOptions small;
  small.incr_threshold = 1024;
  auto owner = open_x11_clipboard(nullptr, small);
  auto reader = open_x11_clipboard(nullptr, {});
  ASSERT_TRUE(owner && reader);
  std::string text = text_of(100000);
  ASSERT_TRUE((*owner)->write_text(text));
  Result<std::optional<std::string>> a, b;
  std::thread ta([&] { a = (*reader)->read_text(262144); });
  std::thread tb([&] { b = (*reader)->read_text(262144); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, std::optional<std::string>(text));
  EXPECT_EQ(*b, std::optional<std::string>(text));
}

TEST(X11Clipboard, NoOwnerMeansNoText) {
  REQUIRE_DISPLAY();
  {
    auto clip = open_x11_clipboard(nullptr, {});
    ASSERT_TRUE(clip);
    ASSERT_TRUE((*clip)->write_text("weg gleich"));
  }  // its window goes, and with it the ownership
  auto clip = open_x11_clipboard(nullptr, {});
  ASSERT_TRUE(clip);
  auto r = (*clip)->read_text(100);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::nullopt);
}

}  // namespace
}  // namespace qx
