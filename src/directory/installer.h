// Self-update installer: download and check the package, put it in place of the executable,
// restart, and remove what an earlier update left behind.
//
//   running_executable         the path of this process's executable
//   path_with_extension        "a/b.ext" -> "a/b.old"; "a/b" -> "a/b.old"
//   check_package_head         "MZ" and the ELF header of this machine
//   download_update_package    streams the package into the executable's folder, verified
//   replace_file               atomic replacement keeping the previous file as target.old
//   replace_running_executable replace_file with the running executable as the target
//   InstallLock                one installation at a time across threads and processes
//   restart_program            start the executable again with our arguments, then end
//   install_update             all of the above; returns only with a failure text
//   cleanup_update_leftovers   removes .old/.new files beside the executable
#ifndef QX_DIRECTORY_INSTALLER_H
#define QX_DIRECTORY_INSTALLER_H

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/shared.h"

namespace qx {

// Read on the first call and kept, so that it still names the program after a replacement.
Result<std::filesystem::path> running_executable();

std::filesystem::path path_with_extension(const std::filesystem::path& path, std::string_view extension);

// "Windows-Paket auf einem Mac - Update abgebrochen" for a head starting with "MZ" (and
// longer than one byte); a failure for anything but an executable of this machine.
Status check_package_head(std::string_view head, std::uint64_t total_size);

// The package file name for a release version: "quorvantel-{version}.exe".
std::string package_file_name(std::string_view version);

// Downloads `info.mac_url` into "quorvantel-{version}.exe" in `folder` (created 0600, never
// following a link), hashing while writing; the file stays only when size, digest and
// header are right.
Result<std::filesystem::path> download_update_package(const ReleaseInfo& info, const std::filesystem::path& folder,
                                                      const std::atomic<bool>* cancel = nullptr);
// The same into the running executable's folder.
Result<std::filesystem::path> download_update_package(const ReleaseInfo& info);

// Puts a copy of `fresh` in place of `target` with target's mode; the previous target stays
// as target.old. The target path never names a missing or partial file; `fresh` is removed
// after success.
Status replace_file(const std::filesystem::path& fresh, const std::filesystem::path& target);

// Puts target.old back in place of target (after a failed restart).
Status restore_previous(const std::filesystem::path& target);

Result<std::filesystem::path> replace_running_executable(const std::filesystem::path& fresh);

// An exclusive lock on ".qx-update.lock" in `folder`, held while the object lives.
class InstallLock {
 public:
  static Result<InstallLock> acquire(const std::filesystem::path& folder);
  InstallLock(InstallLock&& other) noexcept;
  InstallLock& operator=(InstallLock&&) = delete;
  ~InstallLock();

 private:
  explicit InstallLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The arguments this process was started with (element 0 the program name).
std::vector<std::string> saved_arguments();

// Starts `executable` with the arguments after element 0 of `args`, the standard streams
// inherited and every other descriptor closed; waits 200 ms, flushes and ends with status 0.
// Returns only when the start failed.
Status restart_program(const std::filesystem::path& executable, const std::vector<std::string>& args);
Status restart_program(const std::filesystem::path& executable);

// Download, replace, restart. Returns only on failure, with its text; a failed restart puts
// the previous executable back. `restart` is the seam for tests.
std::string install_update(const ReleaseInfo& info, const std::filesystem::path& executable,
                           const std::function<Status(const std::filesystem::path&)>& restart,
                           const std::atomic<bool>* cancel = nullptr);
std::string install_update(const ReleaseInfo& info, const std::atomic<bool>* cancel = nullptr);

// Removes target.old, target.new and every "{stem}.new" / "{stem}.old*" (any case) beside
// `executable`; failures are ignored.
void cleanup_update_leftovers(const std::filesystem::path& executable);
void cleanup_update_leftovers();

}  // namespace qx

#endif
