// The independent WebRTC peer of the meeting tests as a child process, and small signal checks.
#ifndef QX_TESTS_MEET_PEER_PROCESS_H
#define QX_TESTS_MEET_PEER_PROCESS_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qx::meet {

// A child process with its standard input and output as pipes.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;  // the child's stdout
  int in = -1;          // the child's stdin

  static Child start(const std::vector<std::string>& argv) {
    int to_child[2], from_child[2];
    // dup2 clears the close-on-exec flag on its copies, so after exec the child keeps only
    // descriptors 0 and 1 of these pipes. Holding the write end of its own stdin, it would never
    // see end of file there.
    EXPECT_EQ(pipe2(to_child, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(from_child, O_CLOEXEC), 0);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      // _exit skips the exit handlers and stdio buffers copied from the test process, which exit
      // would run and flush a second time.
      _exit(127);
    }
    close(to_child[0]);
    // With the parent's copy of the write end closed, read_json gets end of file once the child is
    // gone.
    close(from_child[1]);
    c.in = to_child[1];
    c.out = fdopen(from_child[0], "r");
    return c;
  }
  std::optional<nlohmann::json> read_json() {
    char buf[1 << 16];
    std::string line;
    // Blocks without a time limit until a newline or end of file; longer lines are joined from
    // several chunks.
    while (fgets(buf, sizeof buf, out)) {
      line += buf;
      if (!line.empty() && line.back() == '\n') break;
    }
    if (line.empty()) return std::nullopt;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }
  void write_line(const std::string& text) {
    std::string line = text + "\n";
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(in, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  ~Child() {
    if (in >= 0) close(in);
    if (out) fclose(out);
    if (pid > 0) {
      int status = 0;
      // Zero means the child still runs: it is terminated and then waited for. Otherwise this call
      // has already reaped it.
      if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
      }
    }
  }
};

inline double zero_crossing_frequency(const std::vector<std::int16_t>& s) {
  int crossings = 0;
  for (std::size_t i = 1; i < s.size(); ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
  return crossings / 2.0 / (static_cast<double>(s.size()) / 48000.0);
}

}  // namespace qx::meet

#endif
