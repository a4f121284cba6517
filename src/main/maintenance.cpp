/*
 * Carries out the maintenance switches, one function per switch, and reports through German text:
 * the return value is 0 on failure too, so a caller has to read the lines. Both update paths
 * replace a program file with replace_file while holding an InstallLock on the directory of that
 * file, so two installations cannot overlap there. The status and monitor modes gather live values
 * and leave the wording to status_lines and monitor_lines, which depend on nothing but their
 * arguments.
 */
#include "main/maintenance.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "directory/installer.h"
#include "directory/release.h"
#include "media/capture.h"

namespace qx {

namespace fs = std::filesystem;

namespace {

// The flush makes the line visible at once even when stdout is a pipe or file, which matters
// before the long waits below.
void out_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void err_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

constexpr const char* kOnlyWindows = "nur unter Windows";

}  // namespace

// Waits 600 ms first, then makes up to ten attempts 400 ms apart, so a target or lock that is
// briefly busy gets about four seconds to come free. The last error is the one reported.
int run_apply_update(const StartupContext&, const Args& args) {
  const fs::path fresh = args.switch_value("--apply-update", 1).value_or("");
  const fs::path target = args.switch_value("--apply-update", 2).value_or("");
  sleep_ms(600);
  std::string last_error;
  for (int attempt = 0; attempt < 10; ++attempt) {
    // This preset error stands when the target has no file name, as with a missing argument or a
    // path ending in a separator; the block below is then skipped.
    Status done = fail("Umbenennen fehlgeschlagen: leerer Pfad");
    if (target.has_filename()) {
      // The lock object lives for this one attempt and is gone before the wait that follows. A
      // lock that cannot be had counts as a failed attempt and is retried like a failed
      // replacement.
      auto lock = InstallLock::acquire(target.parent_path());
      done = lock ? replace_file(fresh, target) : Status(fail(lock.error()));
    }
    if (done) {
      out_line(fmt::format("Update eingespielt: {}", target.string()));
      return 0;
    }
    last_error = done.error();
    sleep_ms(400);
  }
  err_line(fmt::format("Update fehlgeschlagen: {}", last_error));
  sleep_ms(4000);
  return 0;
}

int run_install(const StartupContext&, const Args&) {
  err_line(fmt::format("Installation fehlgeschlagen: {}", kOnlyWindows));
  sleep_ms(5000);
  return 0;
}

int run_uninstall(const StartupContext&, const Args&) {
  err_line(fmt::format("Deinstallation fehlgeschlagen: {}", kOnlyWindows));
  sleep_ms(5000);
  return 0;
}

int run_service(const StartupContext&, const Args&) { return 0; }

int run_install_service(const StartupContext&, const Args&) {
  out_line("Administrator-Rechte anfordern...");
  out_line(fmt::format("FAIL: {}", kOnlyWindows));
  return 0;
}

std::vector<std::string> status_lines(const std::string& config, const std::optional<Published>& agent,
                                      std::optional<std::uint64_t> now) {
  std::vector<std::string> lines = {
      fmt::format("Version:    {}", PROGRAM_VERSION),
      fmt::format("Config:     {}", config),
      "Autostart:  aus",
      "Dienst:     installiert=false laeuft=false",
  };
  if (!agent) {
    lines.push_back("Agent:      nichts veroeffentlicht");
  } else {
    // The guard keeps the unsigned subtraction from wrapping: published at 130 and read at 160
    // gives 30, but read at 100, or without a clock, gives 0.
    const std::uint64_t age = (now && *now > agent->at) ? *now - agent->at : 0;
    lines.push_back(
        fmt::format("Agent:      ID {} Passwort {} (vor {} s, Desktop {})", agent->id, agent->password, age, agent->desktop));
  }
  return lines;
}

int run_status(const StartupContext&, const Args&) {
  const std::optional<Published> agent = read_published_state();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  std::optional<std::uint64_t> now;
  // A time before 1970 is negative and would turn into a huge number in the unsigned type, so
  // `now` stays empty instead.
  if (since.count() >= 0) now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  for (const auto& line : status_lines(config_dir().string(), agent, now)) out_line(line);
  return 0;
}

int run_autostart(const StartupContext&, const Args& args) {
  const auto value = args.switch_value("--autostart", 1);
  // Only the exact words "on" and "off" count as a request to change something; other values or
  // none just get the state line.
  if (value && (*value == "on" || *value == "off")) out_line("FAIL: Autostart gibt es nur unter Windows");
  out_line("Autostart jetzt: None (zeigt hierher: false)");
  return 0;
}

// Goes from check to lock to download to replacement and stops with a FAIL line at the first step
// that fails. The release comparison comes before the lock, so an up-to-date program takes none
// and downloads nothing.
int run_update(const StartupContext&, const Args& args) {
  cleanup_update_leftovers();
  out_line(fmt::format("lokal: {}", PROGRAM_VERSION));
  auto release = release_check();
  if (!release) {
    out_line(fmt::format("FAIL: {}", release.error()));
    return 0;
  }
  out_line(fmt::format("relay: {} ({} Bytes, {}...)", release->version, release->mac_size, release->mac_sha256.substr(0, 12)));
  if (!version_newer(release->version)) {
    out_line("schon aktuell");
    return 0;
  }
  out_line("installiere...");
  auto exe = running_executable();
  if (!exe) {
    out_line(fmt::format("FAIL: {}", exe.error()));
    return 0;
  }
  // One installation at a time, from the download to the replacement.
  auto lock = InstallLock::acquire(exe->parent_path());
  if (!lock) {
    out_line(fmt::format("FAIL: {}", lock.error()));
    return 0;
  }
  // The package is placed in the executable's own directory, the one the lock covers, and the
  // replacement stays within it.
  auto package = download_update_package(*release, exe->parent_path());
  if (!package) {
    out_line(fmt::format("FAIL: {}", package.error()));
    return 0;
  }
  out_line(fmt::format("geladen + Pruefsumme ok: {}", package->string()));
  // A dry run really downloads the package, then deletes it. The error code keeps a failed
  // deletion from throwing.
  if (args.has_switch("--dry")) {
    std::error_code ec;
    fs::remove(*package, ec);
    out_line("DRY: nicht ersetzt");
    return 0;
  }
  if (auto done = replace_file(*package, *exe); !done) {
    out_line(fmt::format("FAIL: {}", done.error()));
    return 0;
  }
  out_line(fmt::format("UPDATE OK -> {}", exe->string()));
  return 0;
}

std::vector<std::string> monitor_lines(const std::vector<MonitorEntry>& monitors) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    lines.push_back(fmt::format("{}: {} {}x{}{}", i, m.name, m.width, m.height, m.primary ? "  (primaer)" : ""));
  }
  return lines;
}

int run_monitors(const StartupContext&, const Args&) {
  for (const auto& line : monitor_lines(list_shareable_monitors())) out_line(line);
  return 0;
}

}  // namespace qx
