// A private Xvfb for one test: its own display number, screen size and monitors, so
// tests that draw on the root window or change monitors disturb nobody else.
// Tests use it only inside the test environment (DISPLAY set); otherwise they skip.
#ifndef QX_TESTS_PLATFORM_X11_TEST_SERVER_H
#define QX_TESTS_PLATFORM_X11_TEST_SERVER_H

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace qx::testing {

// Runs a program without a shell (standard output discarded) and waits for it; its
// exit status, or -1.
inline int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class TestXServer {
 public:
  // Starts Xvfb with one screen of the given size and depth (and extra arguments);
  // name() is empty on failure.
  TestXServer(int width, int height, int depth, const std::vector<std::string>& extra = {}) {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp",
                                     "-noreset", "+extension", "RANDR"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      pid_ = 0;
      close(fds[0]);
      return;
    }
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
    if (!name_.empty()) dpy_ = XOpenDisplay(name_.c_str());  // held open for the test's life
  }
  ~TestXServer() {
    if (dpy_) XCloseDisplay(dpy_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  TestXServer(const TestXServer&) = delete;
  TestXServer& operator=(const TestXServer&) = delete;

  const std::string& name() const { return name_; }
  Display* display() const { return dpy_; }

  // xrandr against this server.
  int xrandr(std::vector<std::string> args) const {
    args.insert(args.begin(), {"xrandr", "-display", name_});
    return run_program(args);
  }

  // Draws colour(x, y) -> 0xRRGGBB over the whole root window.
  void paint_root(const std::function<std::uint32_t(int, int)>& colour) const {
    const int screen = DefaultScreen(dpy_);
    const int w = DisplayWidth(dpy_, screen), h = DisplayHeight(dpy_, screen);
    Visual* visual = DefaultVisual(dpy_, screen);
    XImage* img = XCreateImage(dpy_, visual, DefaultDepth(dpy_, screen), ZPixmap, 0, nullptr, w, h, 32, 0);
    img->data = static_cast<char*>(std::calloc(std::size_t(img->bytes_per_line) * h, 1));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) XPutPixel(img, x, y, pixel(visual, colour(x, y)));
    XPutImage(dpy_, DefaultRootWindow(dpy_), DefaultGC(dpy_, screen), img, 0, 0, 0, 0, w, h);
    XSync(dpy_, False);
    XDestroyImage(img);
  }

 private:
  static unsigned long channel(unsigned long mask, std::uint32_t value8) {
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    const unsigned long max = mask >> shift;
    return ((value8 * max + 127) / 255) << shift;
  }
  static unsigned long pixel(Visual* v, std::uint32_t rgb) {
    return channel(v->red_mask, (rgb >> 16) & 0xff) | channel(v->green_mask, (rgb >> 8) & 0xff) |
           channel(v->blue_mask, rgb & 0xff);
  }

  pid_t pid_ = 0;
  std::string name_;
  Display* dpy_ = nullptr;
};

}  // namespace qx::testing

#endif
