/*
 * Finds the configuration folder and reads, creates and replaces the small text files in it. The
 * loaders ask config_dir() again on each call, fetch text through read_text_file() and then trim
 * or sanitise it. Changes first go to a randomly named temporary file beside the target, which is
 * renamed over it or, for the identity, linked to the name so that a file already there is kept.
 * capture.log is appended to directly. Where a value cannot be read, the callers fall back to a
 * default, a fresh value or nothing.
 */
#include "core/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/session_msg.h"

namespace qx {

namespace fs = std::filesystem;

namespace {

// Exactly 32 symbols, which random_code() relies on when it masks a byte with 31. The letters l
// and o and the digits 0 and 1 are absent.
constexpr std::string_view PASSWORD_ALPHABET = "abcdefghijkmnpqrstuvwxyz23456789";

// Lets config_dir() treat a QX_CONFIG made up of spaces as if it were not set.
bool has_non_blank(std::string_view s) {
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

// Fills n bytes or ends the process, so callers have no error to check.
void random_bytes(unsigned char* out, int n) {
  if (RAND_bytes(out, n) != 1) {
    // The secure random source failing is not something to go on from.
    std::fprintf(stderr, "Zufallsquelle nicht verfuegbar\n");
    std::abort();
  }
}

// Accepts both letter cases, although load_identity() writes lower case itself. The length must be
// exactly 64, so the text has to be trimmed first.
bool is_hex_identity(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string errno_text(int err) { return std::strerror(err); }

// A temporary name beside `path` that no other process or thread uses.
fs::path temp_beside(const fs::path& path) {
  // Eight random bytes become 16 hex digits: name.txt gives name.txt.<16 digits>.tmp. The name
  // stays in the target's folder because rename() and link() do not work across file systems.
  unsigned char r[8];
  random_bytes(r, sizeof r);
  std::string suffix;
  for (unsigned char b : r) suffix += fmt::format("{:02x}", b);
  fs::path tmp = path;
  tmp += "." + suffix + ".tmp";
  return tmp;
}

// A file that is already gone counts as success, so clearing a value twice is no error.
Status remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(fmt::format("{} nicht entfernt: {}", path.filename().string(), errno_text(errno)));
}

// Writes a new file exclusively: the content lands in a temporary file first and is
// then linked to `path`, which fails when the name is already taken.
enum class Exclusive { Created, Exists, Failed };
Exclusive create_file_exclusive(const fs::path& path, std::string_view content, unsigned mode) {
  fs::path tmp = temp_beside(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Exclusive::Failed;
  // fchmod() sets the exact mode, since open() lets the umask take bits away. A short write counts
  // as failure, so a partial file is never linked to the final name.
  bool ok = ::fchmod(fd, mode) == 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
            ::fsync(fd) == 0;
  // close() stands first so that the descriptor is released even when an earlier step failed.
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    return Exclusive::Failed;
  }
  Exclusive result = Exclusive::Created;
  // link() refuses an existing name, where rename() would replace it. Of two processes racing
  // here, one gets Created and the other Exists. The temporary name is dropped either way; after
  // success the content lives on under `path`.
  if (::link(tmp.c_str(), path.c_str()) != 0) result = errno == EEXIST ? Exclusive::Exists : Exclusive::Failed;
  ::unlink(tmp.c_str());
  return result;
}

// Runs the hostname program and gives its raw output, including any line end. Gives nothing when
// the pipe or fork fails or the program could not be started.
std::optional<std::string> run_hostname() {
  int fds[2];
  // With O_CLOEXEC both pipe ends vanish from the child at exec; the copy that dup2() puts on
  // standard output does not inherit the flag and stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, STDIN_FILENO);
      ::dup2(devnull, STDERR_FILENO);
    }
    char* const argv[] = {const_cast<char*>("hostname"), nullptr};
    ::execvp("hostname", argv);
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has closed its own write end by now. Otherwise read() would never report the end of
  // the output.
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      // Past 64 KiB the output is still read but dropped, so the child does not block on a full
      // pipe and waitpid() can return.
      if (out.size() < 65536) out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  int status = 0;
  // Collects the child so that it does not remain as a zombie; a signal merely restarts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && out.empty()) return std::nullopt;  // not started
  return out;
}

bool is_ipv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    size_t len = i - start;
    if (len == 0 || len > 3) return false;
    if (len > 1 && s[start] == '0') return false;
    int v = 0;
    for (size_t k = start; k < i; ++k) v = v * 10 + (s[k] - '0');
    if (v > 255) return false;
    ++parts;
    if (parts == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

bool is_ipv6(std::string_view s) {
  // 45 characters is the longest text form of an IPv6 address. inet_pton() needs a terminated
  // string, hence the copy.
  if (s.empty() || s.size() > 45) return false;
  std::string z(s);
  in6_addr addr{};
  return ::inet_pton(AF_INET6, z.c_str(), &addr) == 1;
}

// The address check runs on the sanitised name, because dropping characters can itself leave
// something that reads as an address.
std::optional<std::string> name_candidate(std::string_view raw) {
  std::string name = sanitize_device_name(raw);
  if (name.empty() || looks_like_address(name)) return std::nullopt;
  return name;
}

}  // namespace

// The result is a view into the argument, so the caller must keep that text alive or copy the
// view, as load_identity() does.
std::string_view trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

bool is_valid_utf8(std::string_view s) {
  // U8_NEXT moves i past one character and sets c negative for an ill-formed sequence. Its offsets
  // are 32-bit, so the text must be shorter than 2 GiB.
  int32_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  // A value that is not valid UTF-8 is treated like an unset variable, so callers go on to their
  // next choice.
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

fs::path default_config_dir() {
  if (auto appdata = env_text("APPDATA")) return fs::path(*appdata) / "Quorvantel";
  if (auto home = env_text("HOME")) return fs::path(*home) / ".config" / "quorvantel";
  return fs::path(".quorvantel");
}

fs::path config_dir() {
  if (const char* v = std::getenv("QX_CONFIG"); v && has_non_blank(v)) return fs::path(v);
  if (auto pd = env_text("ProgramData")) {
    fs::path shared = fs::path(*pd) / "Quorvantel";
    // With an error code, exists() does not throw; a folder that cannot be examined simply counts
    // as not holding an identity.
    std::error_code ec;
    if (fs::exists(shared / "identity.txt", ec)) return shared;
  }
  return default_config_dir();
}

Status ensure_config_dir() {
  fs::path dir = config_dir();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // Missing parents get the default permissions; mode 0700 applies to the last folder alone. It is
  // passed to mkdir() so that the folder is never open to others, not even briefly. EEXIST covers
  // another process creating it in between.
  fs::path parent = dir.parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("Konfigurationsordner {} nicht angelegt: {}", dir.string(), errno_text(errno)));
  }
  return {};
}

std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // An empty file sets the fail bit on ss, not on in, so the result is an empty text rather than
  // nothing.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string s = ss.str();
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

// Readers of `path` see either the old content or the complete new one, because rename() swaps the
// name in one step. On failure the old file stays and the temporary one is removed.
Status write_file_atomic(const fs::path& path, std::string_view content, unsigned mode) {
  fs::path tmp = temp_beside(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(fmt::format("{} nicht geschrieben: {}", path.filename().string(), errno_text(errno)));
  bool ok = ::fchmod(fd, mode) == 0;
  size_t done = 0;
  // write() may take fewer bytes than asked, so the loop goes on from `done`. An interrupted call
  // is repeated; a result of zero ends the loop as a failure.
  while (ok && done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // Saved at once, because close() and unlink() may overwrite errno before the message is built.
  // If all went well up to the rename, the rename's own error replaces it.
  int err = errno;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return {};
  if (ok) err = errno;
  ::unlink(tmp.c_str());
  return fail(fmt::format("{} nicht geschrieben: {}", path.filename().string(), errno_text(err)));
}

std::string load_identity() {
  fs::path dir = config_dir();
  fs::path file = dir / "identity.txt";
  struct stat st {};
  // lstat() also notices a symbolic link that leads nowhere. Together with the failed read this
  // tells "there but unusable" from "not there", and only the former is set aside.
  bool exists = ::lstat(file.c_str(), &st) == 0;
  if (exists) {
    if (auto text = read_text_file(file)) {
      std::string_view t = trim(*text);
      if (is_hex_identity(t)) return std::string(t);
    }
    // Never lose an identity silently: keep what was there for a person to look at.
    fs::path bad = dir / "identity.txt.bad";
    if (::rename(file.c_str(), bad.c_str()) == 0) {
      append_capture_log("identity.txt enthielt keine gueltige Identitaet; als identity.txt.bad aufbewahrt, neue Identitaet erzeugt");
    } else {
      append_capture_log(fmt::format("identity.txt unlesbar und nicht umbenannt ({}); Identitaet gilt nur fuer diesen Lauf",
                                     errno_text(errno)));
    }
  }
  // 32 random bytes give the 64 hex digits that is_hex_identity() asks for on the next start.
  std::array<unsigned char, 32> raw{};
  random_bytes(raw.data(), static_cast<int>(raw.size()));
  std::string fresh;
  fresh.reserve(64);
  for (unsigned char b : raw) fresh += fmt::format("{:02x}", b);
  (void)ensure_config_dir();
  switch (create_file_exclusive(file, fresh, 0600)) {
    case Exclusive::Created:
    case Exclusive::Failed:  // used for this run only
      return fresh;
    case Exclusive::Exists:
      // Another process made one at the same moment: both use that one.
      if (auto text = read_text_file(file)) {
        std::string_view t = trim(*text);
        if (is_hex_identity(t)) return std::string(t);
      }
      // Reached when the file under that name still holds no identity, for example after the
      // rename above failed. The fresh one then lasts for this run.
      return fresh;
  }
  return fresh;
}

std::optional<std::string> load_kept_password() {
  auto text = read_text_file(config_dir() / "password.txt");
  if (!text) return std::nullopt;
  std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Status store_kept_password(const std::optional<std::string>& password) {
  fs::path file = config_dir() / "password.txt";
  // t points into the caller's password, so nothing is copied. No password and a blank one both
  // give an empty view, which removes the file.
  std::string_view t = password ? trim(*password) : std::string_view();
  if (t.empty()) return remove_if_present(file);
  (void)ensure_config_dir();
  return write_file_atomic(file, t, 0600);
}

std::string random_code() {
  std::array<unsigned char, 8> raw{};
  random_bytes(raw.data(), static_cast<int>(raw.size()));
  std::string out;
  // 256 is a multiple of 32, so masking favours no symbol. A byte of 35 gives index 3, the letter
  // d. Eight symbols of 5 bits make 40 random bits.
  for (unsigned char b : raw) out += PASSWORD_ALPHABET[b & 31];
  return out;
}

// Works on code points, so the limit of 40 may take up to 160 bytes. Dropped characters do not
// count towards it, but leading spaces do, as trimming comes last. "PC/7" becomes "PC7".
std::string sanitize_device_name(std::string_view text) {
  std::string kept;
  int count = 0;
  int32_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  int32_t n = static_cast<int32_t>(text.size());
  while (i < n && count < 40) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT has already moved past the ill-formed bytes, so skipping them cannot loop forever.
    if (c < 0) continue;
    int8_t type = u_charType(c);
    bool alnum = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                 type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (!(alnum || c == ' ' || c == '-' || c == '.' || c == '_')) continue;
    char enc[4];
    int32_t len = 0;
    U8_APPEND_UNSAFE(enc, len, c);
    kept.append(enc, static_cast<size_t>(len));
    ++count;
  }
  return std::string(trim(kept));
}

bool looks_like_address(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return false;
  if (is_ipv4(t) || is_ipv6(t)) return true;
  size_t cut = t.find_first_of(" /:");
  std::string_view head = cut == std::string_view::npos ? t : t.substr(0, cut);
  return head.size() < 16 && is_ipv4(head);
}

std::string default_device_name() {
  for (const char* var : {"QX_NAME", "COMPUTERNAME", "HOSTNAME"}) {
    if (auto v = env_text(var)) {
      if (auto name = name_candidate(*v)) return *name;
    }
  }
  if (auto out = run_hostname()) {
    // Unlike the variables, which are skipped when they are not UTF-8, the program's output is
    // converted so that its usable part can still give a name.
    std::string text = utf8_lossy({reinterpret_cast<const std::uint8_t*>(out->data()), out->size()});
    if (auto name = name_candidate(trim(text))) return *name;
  }
  return "";
}

std::string load_device_name() {
  if (auto text = read_text_file(config_dir() / "name.txt")) {
    // Sanitised again on reading, so a file edited by hand keeps to the same rules. A name that
    // looks like an address is accepted here; only the defaults are checked for that.
    std::string name = sanitize_device_name(*text);
    if (!name.empty()) return name;
  }
  return default_device_name();
}

Status save_device_name(std::string_view name) {
  std::string clean = sanitize_device_name(name);
  fs::path file = config_dir() / "name.txt";
  // Removing the file makes load_device_name() return to the default name.
  if (clean.empty()) return remove_if_present(file);
  (void)ensure_config_dir();
  return write_file_atomic(file, clean, 0644);
}

void append_capture_log(std::string_view text) {
  fs::path file = config_dir() / "capture.log";
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  // A log that cannot be opened, say because the folder is missing, is passed over silently:
  // logging must not disturb the caller.
  if (fd < 0) return;
  std::string line(text);
  line += '\n';
  // One write per line: with O_APPEND, lines from many threads never interleave.
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

}  // namespace qx
