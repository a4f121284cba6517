/*
 * Installs a program update: a release package is downloaded beside the executable, checked
 * against the release info, swapped in for the program file and started. install_update runs the
 * whole chain under one InstallLock, and a failed restart puts the previous file back from its
 * "old" name. The download feeds a PackageSink, whose two threads hash and write the same buffers
 * while the transfer goes on. Errors travel upwards as German texts; for install_update an empty
 * string means success. What an interrupted run leaves behind is removed later by
 * cleanup_update_leftovers.
 */
#include "directory/installer.h"

#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>

#include "directory/release.h"

// Handed to posix_spawn in restart_program, so the new program gets this one's environment.
extern char** environ;

namespace qx {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int code) { return std::error_code(code, std::system_category()).message(); }
// Reads errno at the time of the call, so it has to run before any clean-up that could overwrite
// the value.
std::string errno_text() { return errno_text(errno); }

// Sole owner of one descriptor, with -1 for none. Copying is disabled because two owners would
// close the same number twice, and by then it could belong to another file.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes early and hands back the result, because a write error may surface as late as close.
  // The member becomes -1 whatever the result, so the destructor does not close again; without a
  // descriptor the answer is 0.
  int release_close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// write may take less than it was given: if 4096 bytes of a 10000-byte buffer are accepted, the
// loop goes on with the remaining 5904. An interrupted call is repeated. After false, errno still
// holds the reason, and the callers read it.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A rename or link is durable only once its folder is synced too. This is best effort: a folder
// that cannot be opened or synced is not reported. An empty path stands for the current folder.
void fsync_folder(const fs::path& folder) {
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.ok()) ::fsync(dir.get());
}

// Changes A to Z and nothing else, so the result does not depend on the locale and the bytes of
// UTF-8 names stay intact.
std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Stem and extension the way the leftovers are matched: a name without a dot, or whose only
// dot is its first character, is all stem.
std::pair<std::string, std::string> split_name(const std::string& name) {
  // Splits at the last dot: "qx.tar.gz" gives "qx.tar" and "gz", while ".qx" stays whole.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// High half of the byte first, in lower case: 0xAF becomes "af". The checksum comparison in
// download_update_package is an exact string match and relies on this form.
std::string hex(const unsigned char* data, unsigned size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// The ELF machine number this build runs on; check_package_head demands the same number in the
// package.
constexpr std::uint16_t own_machine() {
#if defined(__x86_64__)
  return EM_X86_64;
#elif defined(__aarch64__)
  return EM_AARCH64;
#elif defined(__i386__)
  return EM_386;
#elif defined(__arm__)
  return EM_ARM;
#elif defined(__riscv)
  return EM_RISCV;
#else
  return EM_NONE;
#endif
}

// Hashes and writes the package on two threads of their own, so that the transfer waits
// neither for the digest nor for the disk; at most 16 pieces of 1 MiB are in flight.
class PackageSink {
 public:
  PackageSink(int fd, EVP_MD_CTX* sha)
      : fd_(fd), sha_(sha), hasher_([this] { run(true); }), writer_([this] { run(false); }) {}
  PackageSink(const PackageSink&) = delete;
  PackageSink& operator=(const PackageSink&) = delete;
  // Joins the threads on early exits too; destroying a std::thread that is still joinable would
  // terminate the program.
  ~PackageSink() { finish(); }

  // False once a write failed.
  bool append(std::string_view chunk) {
    // Chunks of any size are gathered into 1 MiB pieces. A 1.5 MiB chunk arriving at an empty
    // buffer hands over one piece and leaves 512 KiB in current_ for the next call or for finish.
    while (!chunk.empty()) {
      // hand_over leaves a string with little capacity behind, which is the sign that a new buffer
      // is due. A partly filled buffer already has the full capacity and is kept.
      if (current_.capacity() < kPiece) take_spare();
      const std::size_t n = std::min(chunk.size(), kPiece - current_.size());
      current_.append(chunk.substr(0, n));
      chunk.remove_prefix(n);
      if (current_.size() == kPiece && !hand_over()) return false;
    }
    return true;
  }

  // Waits until everything handed over is hashed and written; the errno of a failed write, or 0.
  int finish() {
    // After the first call the threads are no longer joinable, so a second call, such as the
    // destructor's, just returns the stored error.
    if (hasher_.joinable()) {
      if (!current_.empty()) hand_over();
      {
        std::lock_guard lock(mutex_);
        // Set after the last partial piece is queued, and under the mutex, so that a worker cannot
        // test the flag and then sleep through the wake-up. The workers still empty their queues
        // before they leave.
        closed_ = true;
      }
      cv_.notify_all();
      hasher_.join();
      writer_.join();
    }
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  // With 16 pieces in flight, at most 16 MiB wait for the hasher and the writer; beyond that the
  // transfer itself is held up.
  static constexpr std::size_t kPiece = 1u << 20;
  static constexpr std::size_t kInFlight = 16;

  struct Piece {
    std::string data;
    int users = 2;  // the hasher and the writer
  };

  bool hand_over() {
    std::unique_lock lock(mutex_);
    // The error test is needed for waking up: after a failed write the writer is gone, the count
    // may never fall again, and waiting for room alone could last forever.
    cv_.wait(lock, [this] { return in_flight_ < kInFlight || error_ != 0; });
    if (error_ != 0) return false;
    // Both queues point to the same piece, so the data is moved once and not copied.
    auto piece = std::make_shared<Piece>();
    piece->data = std::move(current_);
    current_ = std::string();
    to_hash_.push_back(piece);
    to_write_.push_back(std::move(piece));
    ++in_flight_;
    // The transfer's thread and both workers sleep on this one condition variable; waking a single
    // sleeper could pick one that has nothing to do.
    cv_.notify_all();
    return true;
  }

  // A finished piece's buffer again (no fresh pages for every MiB), else a new one.
  void take_spare() {
    {
      std::lock_guard lock(mutex_);
      if (!spares_.empty()) {
        current_ = std::move(spares_.back());
        spares_.pop_back();
      }
    }
    current_.clear();
    current_.reserve(kPiece);
  }

  // The body of both threads. The slow work runs outside the mutex, which is sound because the
  // hasher and the writer merely read the piece, and its buffer is reused only after both are
  // done.
  void run(bool hashing) {
    auto& queue = hashing ? to_hash_ : to_write_;
    for (;;) {
      std::shared_ptr<Piece> piece;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue.empty() || closed_; });
        // Reached with an empty queue only when closed_ is set, so pieces queued before the close
        // are still processed.
        if (queue.empty()) return;
        piece = std::move(queue.front());
        queue.pop_front();
      }
      bool ok = true;
      if (hashing) EVP_DigestUpdate(sha_, piece->data.data(), piece->data.size());
      else ok = write_all(fd_, piece->data);
      // Saved before the mutex is taken, since locking may change errno. The value counts only if
      // the write failed.
      const int code = errno;
      std::lock_guard lock(mutex_);
      if (!ok) {
        // A failed write ends the writer for good: its queue is dropped and hand_over refuses new
        // pieces. The hasher carries on with its own queue until finish closes it.
        error_ = code;
        to_write_.clear();
        cv_.notify_all();
        return;
      }
      // Whichever thread finishes second takes the piece out of flight and returns its buffer to
      // the spares.
      if (--piece->users == 0) {
        --in_flight_;
        if (spares_.size() < kInFlight) spares_.push_back(std::move(piece->data));
        cv_.notify_all();
      }
    }
  }

  int fd_;
  EVP_MD_CTX* sha_;      // only the hasher while it runs
  std::string current_;  // only the transfer's thread
  std::mutex mutex_;     // guards the queue record below: both queues, spares, counts, flags
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Piece>> to_hash_;
  std::deque<std::shared_ptr<Piece>> to_write_;
  std::vector<std::string> spares_;
  std::size_t in_flight_ = 0;
  bool closed_ = false;
  int error_ = 0;
  // The threads stay the last members: they start during construction and at once use the mutex,
  // queues and flags declared above.
  std::thread hasher_;
  std::thread writer_;
};

// The lock file stays in the folder after use. Deleting it would let two processes hold locks on
// two different files of the same name.
constexpr const char* kLockName = ".qx-update.lock";
// replace_file builds its temporary names with this marker and cleanup_update_leftovers finds them
// by it, so both must use the same form.
constexpr const char* kTempMarker = ".qx-tmp-";

}  // namespace

Result<fs::path> running_executable() {
  // Read once: after a replacement the link names the old file as "(deleted)".
  static const Result<fs::path> path = []() -> Result<fs::path> {
    std::error_code ec;
    std::string text = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec) return fail(ec.message());
    const std::string deleted = " (deleted)";
    // The kernel appends this suffix when the file behind the link was removed or replaced:
    // "/opt/qx (deleted)" becomes "/opt/qx".
    if (text.size() > deleted.size() && text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0)
      text.resize(text.size() - deleted.size());
    return fs::path(text);
  }();
  return path;
}

// Replaces what follows the last dot of the file name, or adds an extension if there is none: with
// "old", both "qx.bin" and "qx" become "qx.old".
fs::path path_with_extension(const fs::path& path, std::string_view extension) {
  fs::path out = path;
  out.replace_extension(std::string(extension));
  return out;
}

// The version becomes part of a path, so download_update_package has valid_release_version check
// it first.
std::string package_file_name(std::string_view version) { return "quorvantel-" + std::string(version) + ".exe"; }

Status check_package_head(std::string_view head, std::uint64_t total_size) {
  // Tested first to give a Windows program its own message; the ELF test below would also refuse
  // it, but with the general text.
  if (total_size > 1 && head.substr(0, 2) == "MZ") return fail("Windows-Paket auf einem Mac - Update abgebrochen");
  const char* not_ours = "Paket ist kein Programm fuer diesen Rechner - Update abgebrochen";
  // Twenty bytes are the least needed: 16 of identification, then the type at offset 16 and the
  // machine at 18, two bytes each.
  if (head.size() < EI_NIDENT + 4 || head.substr(0, 4) != std::string_view(ELFMAG, SELFMAG)) return fail(not_ours);
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
  const unsigned char want_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  const bool little = std::endian::native == std::endian::little;
  if (byte(EI_CLASS) != want_class || byte(EI_DATA) != (little ? ELFDATA2LSB : ELFDATA2MSB)) return fail(not_ours);
  // Reads two bytes in the machine's own order, which the test above has matched with the file's.
  // On a little-endian machine the bytes 3E 00 give 0x003E, or 62, the number of x86-64.
  const auto half = [&](std::size_t i) -> std::uint16_t {
    return little ? static_cast<std::uint16_t>(byte(i) | (byte(i + 1) << 8))
                  : static_cast<std::uint16_t>((byte(i) << 8) | byte(i + 1));
  };
  // ET_DYN is accepted beside ET_EXEC because position-independent executables carry that type.
  const std::uint16_t type = half(16);
  if ((type != ET_EXEC && type != ET_DYN) || half(18) != own_machine()) return fail(not_ours);
  return {};
}

Result<fs::path> download_update_package(const ReleaseInfo& info, const fs::path& folder, const std::atomic<bool>* cancel) {
  if (!valid_release_version(info.version)) return fail("unvollstaendige Release-Info");
  if (folder.empty()) return fail("Programmordner unbekannt");
  const fs::path path = folder / package_file_name(info.version);

  // An older file of the same name goes first; the new one is ours alone (no link followed).
  ::unlink(path.c_str());
  // Mode 0600 has no execute bit; the installed copy gets the target's mode in replace_file.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return fail("Paket nicht schreibbar: " + errno_text());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    ::unlink(path.c_str());
    return fail("SHA-256 nicht verfuegbar");
  }
  std::string head;
  std::uint64_t total = 0;
  // Declared after fd and sha, so it is destroyed before them and its threads have ended by the
  // time the file and the digest context go.
  PackageSink writer(fd.get(), sha.get());
  auto got = http_stream(info.mac_url, [&](std::string_view chunk) {
    // The first 64 bytes are collected across chunks, as the first chunk may be shorter than the
    // header check needs.
    if (head.size() < 64) head.append(chunk.substr(0, 64 - head.size()));
    total += chunk.size();
    return writer.append(chunk);
  }, cancel);
  // Must come before the digest is finalised and the file closed, since the two threads use both
  // until they are joined.
  const int write_error = writer.finish();

  auto discard = [&](std::string text) -> Result<fs::path> {
    fd.reset();
    ::unlink(path.c_str());
    return fail(std::move(text));
  };
  // Reported ahead of the transfer's own failure: a failed write makes append refuse further data,
  // so the transfer may fail as a mere consequence.
  if (write_error) return discard("Paket nicht schreibbar: " + errno_text(write_error));
  if (!got) return discard(got.error());
  if (total > 1 && head.substr(0, 2) == "MZ") return discard("Windows-Paket auf einem Mac - Update abgebrochen");
  // A size of 0 in the release info means no size to compare.
  if (info.mac_size != 0 && info.mac_size != total)
    return discard("Groesse passt nicht (" + std::to_string(total) + " statt " + std::to_string(info.mac_size) + ")");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digest_size = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &digest_size);
  // hex yields lower case, so a checksum in upper-case letters would not match.
  if (hex(digest, digest_size) != info.mac_sha256) return discard("Pruefsumme falsch");
  if (auto ok = check_package_head(head, total); !ok) return discard(ok.error());
  // No fsync here: the package is never installed as it lies, replace_file makes and syncs a copy.
  if (fd.release_close() != 0) return discard("Paket nicht schreibbar: " + errno_text());
  return path;
}

Result<fs::path> download_update_package(const ReleaseInfo& info) {
  auto exe = running_executable();
  if (!exe) return fail(exe.error());
  return download_update_package(info, exe->parent_path());
}

// Copies the package into the target's folder and renames the copy over the target, so fresh may
// lie on another file system. The target's name exists throughout and leads to either the complete
// old file or the complete new one. fresh is deleted on success and kept on failure.
Status replace_file(const fs::path& fresh, const fs::path& target) {
  if (fresh.empty() || target.empty() || !fresh.has_filename() || !target.has_filename())
    return fail("Umbenennen fehlgeschlagen: leerer Pfad");
  const fs::path old = path_with_extension(target, "old");
  if (fresh.lexically_normal() == old.lexically_normal()) return fail("Umbenennen fehlgeschlagen: neue Datei ist die alte");

  struct stat target_stat {};
  if (::stat(target.c_str(), &target_stat) != 0) return fail("Umbenennen fehlgeschlagen: " + errno_text());
  if (!S_ISREG(target_stat.st_mode)) return fail("Umbenennen fehlgeschlagen: keine Datei");

  Fd in(::open(fresh.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return fail("Ersetzen fehlgeschlagen: " + errno_text());
  struct stat fresh_stat {};
  if (::fstat(in.get(), &fresh_stat) != 0) return fail("Ersetzen fehlgeschlagen: " + errno_text());
  // Device and inode reveal the same file behind different paths, such as a hard link. Without
  // this test the final unlink of fresh could delete the target or its backup.
  if (fresh_stat.st_dev == target_stat.st_dev && fresh_stat.st_ino == target_stat.st_ino)
    return fail("Ersetzen fehlgeschlagen: neue Datei ist das Ziel");
  struct stat old_stat {};
  if (::stat(old.c_str(), &old_stat) == 0 && old_stat.st_dev == fresh_stat.st_dev && old_stat.st_ino == fresh_stat.st_ino)
    return fail("Umbenennen fehlgeschlagen: neue Datei ist die alte");

  // The copy is complete, has the target's mode and is on disk before any name changes.
  const fs::path folder = target.parent_path();
  // Lies in the target's folder because rename cannot cross file systems. For "/opt/qx" the name
  // looks like "/opt/.qx.qx-tmp-a1B2c3", the last six characters being filled in by mkostemp.
  std::string tmp = (folder / ("." + target.filename().string() + kTempMarker + "XXXXXX")).string();
  Fd out(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!out.ok()) return fail("Umbenennen fehlgeschlagen: " + errno_text());
  // The message is built before this runs, so closing and unlinking cannot change the errno it
  // reports.
  auto drop_tmp = [&](std::string text) -> Status {
    out.reset();
    ::unlink(tmp.c_str());
    return fail(std::move(text));
  };
  std::string buffer(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return drop_tmp("Ersetzen fehlgeschlagen: " + errno_text());
    if (n == 0) break;
    if (!write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))))
      return drop_tmp("Ersetzen fehlgeschlagen: " + errno_text());
  }
  // mkostemp creates the file with mode 0600, so without fchmod the new program could not be
  // executed. The mask drops the file type: 0100755 becomes 0755. Sync and close are checked
  // because delayed write errors show up there.
  if (::fchmod(out.get(), target_stat.st_mode & 07777) != 0 || ::fsync(out.get()) != 0 || out.release_close() != 0)
    return drop_tmp("Ersetzen fehlgeschlagen: " + errno_text());

  // The previous file keeps its name and gains target.old; then the copy takes the name.
  ::unlink(old.c_str());
  // A hard link rather than a rename, so that the target's name does not vanish in between. If it
  // fails, the target is still untouched.
  if (::link(target.c_str(), old.c_str()) != 0) return drop_tmp("Umbenennen fehlgeschlagen: " + errno_text());
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Kept before the unlink can change errno. The target is still the previous file here, so its
    // extra name is dropped.
    const std::string text = errno_text();
    ::unlink(old.c_str());
    return drop_tmp("Ersetzen fehlgeschlagen: " + text);
  }
  fsync_folder(folder);
  ::unlink(fresh.c_str());
  return {};
}

// Undoes the last replace_file with a single rename over the target. The "old" name is used up by
// it, so a second call fails unless another replacement came first.
Status restore_previous(const fs::path& target) {
  const fs::path old = path_with_extension(target, "old");
  if (::rename(old.c_str(), target.c_str()) != 0) return fail("Zuruecksetzen fehlgeschlagen: " + errno_text());
  fsync_folder(target.parent_path());
  return {};
}

Result<fs::path> replace_running_executable(const fs::path& fresh) {
  auto exe = running_executable();
  if (!exe) return fail(exe.error());
  // Takes the lock itself, so the caller must not hold it: flock refuses a second open of the same
  // file even within one process.
  auto lock = InstallLock::acquire(exe->parent_path());
  if (!lock) return fail(lock.error());
  auto done = replace_file(fresh, *exe);
  if (!done) return fail(done.error());
  return *exe;
}

Result<InstallLock> InstallLock::acquire(const fs::path& folder) {
  const fs::path path = (folder.empty() ? fs::path(".") : folder) / kLockName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Programmordner nicht beschreibbar: " + errno_text());
  // Does not wait: a lock held elsewhere is an immediate error. The kernel drops the lock when the
  // descriptor closes, so a crashed update does not block the next one.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return fail("Ein anderes Update laeuft gerade");
  }
  return InstallLock(fd);
}

// The source gives up its descriptor; otherwise its destructor would close it and release the lock
// under the new owner.
InstallLock::InstallLock(InstallLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

InstallLock::~InstallLock() {
  if (fd_ >= 0) ::close(fd_);
}

// The kernel ends each argument with a zero byte, so empty arguments survive: "qx", "-v" and ""
// come back as three items. The program name is item 0. If the file cannot be read, the list is
// empty.
std::vector<std::string> saved_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string item;
  while (std::getline(in, item, '\0')) args.push_back(item);
  return args;
}

Status restart_program(const fs::path& executable, const std::vector<std::string>& args) {
  std::vector<std::string> items;
  items.push_back(executable.string());
  // Item 0 is the old program name and is replaced by the path being started.
  for (std::size_t i = 1; i < args.size(); ++i) items.push_back(args[i]);
  std::vector<char*> argv;
  // The pointers are taken once items is complete, because a growing vector would move its strings
  // and leave them dangling.
  for (auto& s : items) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Leaves the new program standard input, output and error; other open files and sockets do not
  // pass to it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  std::fflush(nullptr);
  const int rc = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error code directly, so errno is not consulted.
  if (rc != 0) return fail(errno_text(rc));

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status = 0;
  // After 200 ms, waitpid gives 0 for a child still running, which counts as started, and so does
  // one that already ended with status 0. Another exit status or a signal is a failure, and this
  // process lives on to restore the old file.
  if (::waitpid(pid, &status, WNOHANG) == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    return fail("neues Programm endete sofort");
  // _exit skips both destructors and the flushing of stdio, hence the explicit flush. On success
  // the function does not return; the install lock goes when the process ends.
  std::fflush(nullptr);
  ::_exit(0);
}

Status restart_program(const fs::path& executable) { return restart_program(executable, saved_arguments()); }

std::string install_update(const ReleaseInfo& info, const fs::path& executable,
                           const std::function<Status(const fs::path&)>& restart, const std::atomic<bool>* cancel) {
  // Taken before the download, which already deletes and recreates the package file in this
  // folder, and held until the restart has succeeded or been undone.
  auto lock = InstallLock::acquire(executable.parent_path());
  if (!lock) return lock.error();
  auto package = download_update_package(info, executable.parent_path(), cancel);
  if (!package) return package.error();
  if (auto done = replace_file(*package, executable); !done) {
    const std::string& text = done.error();
    for (const char* denied : {"os error 5", "Zugriff verweigert", "Access is denied"})
      if (text.find(denied) != std::string::npos) return "nur unter Windows";
    return text;
  }
  auto restarted = restart(executable);
  if (restarted) return {};
  // The new file is already in place here, so the previous one is put back. If that fails as well,
  // its error follows in brackets.
  auto back = restore_previous(executable);
  std::string text = "Neustart fehlgeschlagen: " + restarted.error();
  if (!back) text += " (" + back.error() + ")";
  return text;
}

std::string install_update(const ReleaseInfo& info, const std::atomic<bool>* cancel) {
  auto exe = running_executable();
  if (!exe) return exe.error();
  // The lambda picks the overload that passes on this process's own arguments.
  return install_update(info, *exe, [](const fs::path& path) { return restart_program(path); }, cancel);
}

void cleanup_update_leftovers(const fs::path& executable) {
  if (executable.empty()) return;
  ::unlink(path_with_extension(executable, "old").c_str());
  ::unlink(path_with_extension(executable, "new").c_str());
  const fs::path folder = executable.parent_path().empty() ? fs::path(".") : executable.parent_path();
  const std::string own_name = executable.filename().string();
  const std::string stem = ascii_lower(split_name(own_name).first);
  const std::string temp_prefix = "." + own_name + kTempMarker;
  // Copies of an installation that did not finish are removed only when none runs now.
  auto lock = InstallLock::acquire(folder);
  std::error_code ec;
  // The error-code forms do not throw; a folder that cannot be read just ends the loop.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    if (entry.filename() == executable.filename()) continue;
    const std::string name = entry.filename().string();
    // Without the lock such a copy may belong to a running installation. It then falls through to
    // the test below, which does not match it: the extension of ".qx.qx-tmp-a1B2c3" is
    // "qx-tmp-a1B2c3".
    if (lock && name.rfind(temp_prefix, 0) == 0) {
      ::unlink(entry.c_str());
      continue;
    }
    auto [entry_stem, ext] = split_name(name);
    ext = ascii_lower(ext);
    // Case is ignored and "old" is matched as a prefix: for the program "qx", files such as
    // "QX.OLD" and "qx.old2" go, while "qx2.old" stays.
    if (ascii_lower(entry_stem) == stem && (ext == "new" || ext.rfind("old", 0) == 0)) ::unlink(entry.c_str());
  }
}

void cleanup_update_leftovers() {
  auto exe = running_executable();
  if (exe) cleanup_update_leftovers(*exe);
}

}  // namespace qx
