/*
 * Tests the update path from download to restart. A local update server announces a real
 * executable of this machine and can add one chosen fault. download_update_package must leave
 * either a verified file or nothing, replace_file swaps it in and keeps the previous program as
 * .old, and install_update joins both and undoes the swap when the restart callback fails. The
 * lock, the restart itself and the removal of leftovers have their own tests. Most checks compare
 * file contents, modes and the names left in a temporary folder.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "directory/installer.h"
#include "directory/release.h"
#include "server/releases/update_routes.h"
#include "support/env_guard.h"
#include "support/unprivileged.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A missing file gives "" as well, which the restart test relies on while it waits for its report.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mode is set after writing, so it does not depend on the umask or on the mode of an existing
// file.
void write(const fs::path& path, std::string_view content, unsigned mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, static_cast<fs::perms>(mode));
}

// Drops the file type but keeps the set-user-ID, set-group-ID and sticky bits, so a stray one
// would be noticed.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A set makes comparisons independent of the order in which the folder is read.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// A small executable of this machine.
fs::path sample_program() { return fs::exists("/usr/bin/true") ? fs::path("/usr/bin/true") : fs::path("/bin/true"); }

// The package listener of the local server with one fault, and the release it announces.
struct Served {
  // Travels with the release info because the package can be fetched just as long as this server
  // lives.
  std::unique_ptr<server::UpdateServer> server;
  ReleaseInfo info;
};

Served serve(const fs::path& package, server::UpdateFault fault = server::UpdateFault::None) {
  server::UpdateServeOptions options;
  options.package = package;
  options.version = "0.27.0";
  options.fault = fault;
  options.stall_ms = 300;
  auto started = server::UpdateServer::start("127.0.0.1", options);
  EXPECT_TRUE(started) << started.error();
  Served s{std::move(*started), {}};
  auto routes = s.server->routes();
  // Calls the handler directly, without a connection. This relies on the version document being
  // the first route.
  auto doc = parse_release_document(routes.at(0).handler({"GET", "/qx/version", ""}).body);
  EXPECT_TRUE(doc) << doc.error();
  s.info = *doc;
  return s;
}

TEST(PackageHead, RefusesWindowsPackagesAndForeignFiles) {
  // 64 bytes are a full ELF header on 64-bit systems. The variants below change one byte each: 18
  // is the low byte of the machine, 16 that of the file type on little-endian machines, and 4
  // tells 32-bit from 64-bit.
  const std::string elf = read_all(sample_program()).substr(0, 64);
  std::string other_machine = elf;
  // The XOR changes the byte whatever this machine's value is.
  other_machine[18] = static_cast<char>(other_machine[18] ^ 0x55);
  std::string not_executable = elf;
  not_executable[16] = 1;  // ET_REL
  std::string other_class = elf;
  other_class[4] = static_cast<char>(other_class[4] == 2 ? 1 : 2);
  struct Case {
    std::string head;
    std::uint64_t size;
    const char* error;  // nullptr: accepted
  };
  // "MZ" alone is enough for the Windows message, at any size. A lone "M", a shell script, an
  // empty head and a header cut off after 10 bytes get the general one.
  const Case cases[] = {
      {elf, 40000, nullptr},
      {"MZ\x90\x00", 4, "Windows-Paket"},
      {"MZ" + elf, 40000, "Windows-Paket"},
      {"M", 1, "kein Programm"},
      {"#!/bin/sh\necho new\n", 19, "kein Programm"},
      {"", 0, "kein Programm"},
      {elf.substr(0, 10), 10, "kein Programm"},
      {other_machine, 40000, "kein Programm"},
      {not_executable, 40000, "kein Programm"},
      {other_class, 40000, "kein Programm"},
  };
  for (const auto& c : cases) {
    auto got = check_package_head(c.head, c.size);
    if (!c.error) EXPECT_TRUE(got) << got.error();
    else {
      ASSERT_FALSE(got) << c.error;
      EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    }
  }
}

TEST(PathWithExtension, ReplacesOrAppends) {
  // Just the last extension is replaced. The dot in front of ".hidden" starts the name and not an
  // extension, so "new" is appended there.
  EXPECT_EQ(path_with_extension("/a/quorvantel", "old"), fs::path("/a/quorvantel.old"));
  EXPECT_EQ(path_with_extension("/a/q.exe", "old"), fs::path("/a/q.old"));
  EXPECT_EQ(path_with_extension("/a/.hidden", "new"), fs::path("/a/.hidden.new"));
}

TEST(DownloadUpdatePackage, KeepsOnlyAVerifiedPackage) {
  TempDir dir;
  const fs::path program = sample_program();
  const std::string program_bytes = read_all(program);
  const fs::path script = dir / "script.sh";
  // Executable for the system, but still not a native program, so the installer must refuse it.
  write(script, "#!/bin/sh\necho new\n", 0755);
  const fs::path folder = dir / "bin";
  fs::create_directory(folder);

  using F = server::UpdateFault;
  struct Case {
    fs::path package;
    F fault;
    const char* error;  // nullptr: success
  };
  // The script is served without a fault, so its size and checksum are right and the check of its
  // first bytes has to refuse it. Rows with just the start of a message leave the rest open, since
  // it depends on sizes or on the network error.
  const Case cases[] = {
      {program, F::None, nullptr},
      {program, F::Mz, "Windows-Paket auf einem Mac - Update abgebrochen"},
      {program, F::WrongSize, "Groesse passt nicht ("},
      {program, F::WrongDigest, "Pruefsumme falsch"},
      {program, F::NotFound, "http status: 404"},
      {program, F::Stall, "Download: "},
      {program, F::Oversized, "Download: "},
      {script, F::None, "kein Programm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    Served s = serve(c.package, c.fault);
    auto got = download_update_package(s.info, folder);
    // The name comes from the version and ends in .exe on this platform too.
    const fs::path expected_path = folder / "quorvantel-0.27.0.exe";
    if (!c.error) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, expected_path);
      EXPECT_EQ(read_all(*got), program_bytes);
      // The package is not executable yet; it gets its final mode when it replaces the program.
      EXPECT_EQ(mode_of(*got), 0600u);
      // Clears the folder for the next row, where a file left over would look like a refused
      // package.
      fs::remove(*got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
      EXPECT_FALSE(fs::exists(expected_path)) << "a refused package stays behind";
    }
  }
  // The size text names the actual length first.
  Served s = serve(program, F::WrongSize);
  auto got = download_update_package(s.info, folder);
  ASSERT_FALSE(got);
  // The server announces one byte more than it sends. The first number is what arrived, the second
  // what was announced.
  EXPECT_EQ(got.error(), "Groesse passt nicht (" + std::to_string(program_bytes.size()) + " statt " +
                             std::to_string(program_bytes.size() + 1) + ")");
}

TEST(DownloadUpdatePackage, SizeZeroPassesAndAnEarlierFileOrLinkIsReplaced) {
  TempDir dir;
  const fs::path program = sample_program();
  Served s = serve(program);
  // Zero means that no size is known, so the real length is not compared with it.
  s.info.mac_size = 0;
  // An earlier package, and a link planted under the package's name, never followed.
  const fs::path victim = dir / "victim";
  write(victim, "keep me");
  // Opening this name for writing would follow the link and overwrite the victim. The link itself
  // has to be replaced by a regular file.
  fs::create_symlink(victim, dir / "quorvantel-0.27.0.exe");
  auto got = download_update_package(s.info, dir.path());
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(fs::is_symlink(*got));
  EXPECT_EQ(read_all(*got), read_all(program));
  EXPECT_EQ(read_all(victim), "keep me");
  // A second download of the same version replaces the first file.
  write(*got, "older");
  got = download_update_package(s.info, dir.path());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read_all(*got), read_all(program));
}

TEST(DownloadUpdatePackage, RefusesAVersionUnfitForAFileName) {
  TempDir dir;
  Served s = serve(sample_program());
  // The version becomes part of the file name, so one with a slash could lead out of the folder.
  // It gets the same message as an incomplete release document.
  s.info.version = "../escape";
  auto got = download_update_package(s.info, dir / "sub");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "unvollstaendige Release-Info");
  EXPECT_FALSE(fs::exists(dir / "escape.exe"));
}

TEST(DownloadUpdatePackage, ReadOnlyFolderFailsWithoutLeavingFiles) {
  // Root may write despite the folder's mode, so the test means something just without root
  // rights. When the helper returns true, there is nothing left to do here.
  if (testing::ran_unprivileged()) return;
  TempDir dir;
  Served s = serve(sample_program());
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto got = download_update_package(s.info, dir.path());
  // Restored before the first ASSERT, which leaves the function at once and would otherwise leave
  // a read-only folder to clean up.
  fs::permissions(dir.path(), fs::perms::owner_all);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("nicht schreibbar"), std::string::npos) << got.error();
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// dir comes first because the two paths are built from it. The unusual mode 0751 shows whether the
// target's own mode is carried over and not a default one; 0600 is what a download has.
struct ReplaceFixture {
  TempDir dir;
  fs::path target = dir / "quorvantel";
  fs::path fresh = dir / "quorvantel-0.27.0.exe";
  ReplaceFixture() {
    write(target, "old program", 0751);
    write(fresh, "new program", 0600);
  }
};

TEST(ReplaceFile, PutsACopyInPlaceWithTheTargetsMode) {
  ReplaceFixture f;
  ASSERT_TRUE(replace_file(f.fresh, f.target));
  EXPECT_EQ(read_all(f.target), "new program");
  EXPECT_EQ(mode_of(f.target), 0751u);
  EXPECT_EQ(read_all(f.dir / "quorvantel.old"), "old program");
  EXPECT_FALSE(fs::exists(f.fresh));
  // Nothing else may remain, neither the package nor a temporary copy.
  EXPECT_EQ(names_in(f.dir.path()), (std::set<std::string>{"quorvantel", "quorvantel.old"}));
  // Again: the earlier .old gives way.
  write(f.fresh, "newer program", 0600);
  ASSERT_TRUE(replace_file(f.fresh, f.target));
  EXPECT_EQ(read_all(f.target), "newer program");
  // One earlier version is kept: "old program" is gone after the second swap.
  EXPECT_EQ(read_all(f.dir / "quorvantel.old"), "new program");
}

TEST(ReplaceFile, FailuresLeaveTheTargetAsItWas) {
  struct Case {
    const char* name;
    // Gets the fixture so that it can rearrange the folder first, then returns the new file and
    // the target to pass to replace_file.
    std::function<std::pair<fs::path, fs::path>(ReplaceFixture&)> paths;
    const char* error;
  };
  // A missing or unusable new file fails as "Ersetzen", a missing target as "Umbenennen". The rows
  // with the bare "fehlgeschlagen" leave open which step refuses.
  const Case cases[] = {
      {"copy fails (new is a folder)",
       [](ReplaceFixture& f) {
         fs::remove(f.fresh);
         fs::create_directory(f.fresh);
         return std::pair{f.fresh, f.target};
       },
       "Ersetzen fehlgeschlagen: "},
      {"new missing", [](ReplaceFixture& f) { return std::pair{f.dir / "none", f.target}; }, "Ersetzen fehlgeschlagen: "},
      {"target missing", [](ReplaceFixture& f) { return std::pair{f.fresh, f.dir / "none"}; }, "Umbenennen fehlgeschlagen: "},
      {"empty new", [](ReplaceFixture& f) { return std::pair{fs::path(), f.target}; }, "fehlgeschlagen"},
      {"empty target", [](ReplaceFixture& f) { return std::pair{f.fresh, fs::path()}; }, "fehlgeschlagen"},
      {"target without name", [](ReplaceFixture& f) { return std::pair{f.fresh, f.dir.path() / ""}; }, "fehlgeschlagen"},
      {"new is target.old",
       [](ReplaceFixture& f) {
         // The swap moves the target to this very name, which would destroy the new file before it
         // is used.
         fs::rename(f.fresh, f.dir / "quorvantel.old");
         return std::pair{f.dir / "quorvantel.old", f.target};
       },
       "fehlgeschlagen"},
      {"new is the target itself",
       [](ReplaceFixture& f) {
         fs::remove(f.fresh);
         // Two names for one file: comparing the paths would not notice it, so the files
         // themselves must be compared.
         fs::create_hard_link(f.target, f.fresh);
         return std::pair{f.fresh, f.target};
       },
       "fehlgeschlagen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplaceFixture f;
    auto [fresh, target] = c.paths(f);
    // Taken after paths(), because that call may already have changed the folder.
    const auto before = names_in(f.dir.path());
    auto got = replace_file(fresh, target);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    EXPECT_EQ(read_all(f.target), "old program");
    EXPECT_EQ(mode_of(f.target), 0751u);
    // Also proves that a swap given up halfway leaves no .old or temporary file behind.
    EXPECT_EQ(names_in(f.dir.path()), before);
  }
}

TEST(ReplaceFile, ReadOnlyFolderIsRefused) {
  if (testing::ran_unprivileged()) return;
  ReplaceFixture f;
  // Renaming needs write permission on the folder, not on the file, so this blocks the swap
  // although the target itself is writable.
  fs::permissions(f.dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto got = replace_file(f.fresh, f.target);
  fs::permissions(f.dir.path(), fs::perms::owner_all);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("Umbenennen fehlgeschlagen"), std::string::npos);
  EXPECT_EQ(read_all(f.target), "old program");
}

TEST(InstallLock, OneHolderAtATime) {
  TempDir dir;
  {
    auto first = InstallLock::acquire(dir.path());
    ASSERT_TRUE(first) << first.error();
    std::string from_thread;
    // The lock also holds between threads of one process, not just between processes. The thread
    // is joined at once, so its text is complete before it is compared.
    std::thread([&] {
      auto second = InstallLock::acquire(dir.path());
      from_thread = second ? "acquired" : second.error();
    }).join();
    EXPECT_EQ(from_thread, "Ein anderes Update laeuft gerade");
  }
  // The first lock ended with its block, so the folder is free again.
  EXPECT_TRUE(InstallLock::acquire(dir.path()));
}

TEST(InstallUpdate, ReplacesTheExecutableAndRestoresItWhenTheRestartFails) {
  TempDir dir;
  const fs::path program = sample_program();
  const fs::path exe = dir / "quorvantel";
  write(exe, "old program", 0755);
  Served s = serve(program);

  fs::path restarted;
  // Stands in for the real restart, which would end the test process. It notes the path it gets
  // and reports success.
  std::string failure = install_update(s.info, exe, [&](const fs::path& p) -> Status {
    restarted = p;
    return {};
  });
  // An empty text means success; otherwise it is the message for the user.
  EXPECT_EQ(failure, "");
  EXPECT_EQ(restarted, exe);
  EXPECT_EQ(read_all(exe), read_all(program));
  // The download had mode 0600, so 0755 must come from the replaced program.
  EXPECT_EQ(mode_of(exe), 0755u);
  EXPECT_EQ(read_all(dir / "quorvantel.old"), "old program");
  EXPECT_FALSE(fs::exists(dir / "quorvantel-0.27.0.exe"));

  // A restart that fails puts the previous program back and says so.
  write(exe, "old program", 0755);
  // The swap itself succeeds here, so the old program has to come back from its .old copy. The
  // callback's text is appended to the message.
  failure = install_update(s.info, exe, [](const fs::path&) -> Status { return fail("kein Start"); });
  EXPECT_EQ(failure, "Neustart fehlgeschlagen: kein Start");
  EXPECT_EQ(read_all(exe), "old program");
  EXPECT_EQ(mode_of(exe), 0755u);
}

TEST(InstallUpdate, AFailedDownloadChangesNothing) {
  TempDir dir;
  const fs::path exe = dir / "quorvantel";
  write(exe, "old program", 0755);
  Served s = serve(sample_program(), server::UpdateFault::WrongDigest);
  EXPECT_EQ(install_update(s.info, exe, [](const fs::path&) -> Status { return {}; }), "Pruefsumme falsch");
  EXPECT_EQ(read_all(exe), "old program");
  // The lock file stays behind by design of the lock, but there is no package and no .old, so the
  // swap was not begun.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"quorvantel", ".qx-update.lock"}));
}

TEST(RestartProgram, AProgramThatCannotStartIsReported) {
  TempDir dir;
  // On success the call does not come back, so getting an error here also shows that the running
  // program goes on.
  auto got = restart_program(dir / "missing", {"x", "--flag"});
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().empty());
}

TEST(RestartProgram, StartsTheProgramWithOurArgumentsAndOnlyTheStandardStreams) {
  TempDir dir;
  const fs::path report = dir / "report";
  // A successful restart ends the calling process, so it happens in a child. The child leaves
  // through _exit, which keeps it from removing the shared folder or going on with other tests.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int inherited = ::open("/dev/null", O_RDONLY);  // no close-on-exec
    // The shell looks in /proc for its own copy of the descriptor. It reports "zu" if the
    // descriptor was closed and "offen" if it was handed on.
    const std::string script = "if [ -e /proc/$$/fd/" + std::to_string(inherited) + " ]; then echo \"$1 offen\"; else echo \"$1 zu\"; fi > " +
                               report.string();
    // The first element is the program's own name and is not passed on as an argument. The shell
    // takes "sh" as $0 and "neu" as $1, so "neu" in the report shows that the arguments arrived.
    auto failed = restart_program("/bin/sh", {"alt", "-c", script, "sh", "neu"});
    ::_exit(failed ? 3 : 4);  // restart_program ends the process itself on success
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 3 or 4 would mean that restart_program came back; 0 means that it ended the child itself.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The report can come after the child has ended, so it is awaited for up to 100 times 50 ms,
  // five seconds.
  for (int i = 0; i < 100 && read_all(report).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_all(report), "neu zu\n");
}

TEST(CleanupUpdateLeftovers, RemovesOnlyNewAndOldCopies) {
  TempDir dir;
  const fs::path exe = dir / "quorvantel";
  // The part before the last dot must be the program's name and the ending "new" or "old", in any
  // case; "old2" counts too. "quorvantel.older.txt" stays because its last ending is "txt", and
  // "quorvantelx.old" because the name differs.
  const char* removed[] = {"quorvantel.new", "quorvantel.old", "quorvantel.old2", "QUORVANTEL.OLD", "Quorvantel.New",
                           ".quorvantel.qx-tmp-Ab12Cd"};
  const char* kept[] = {"quorvantel", "quorvantel-0.27.0.exe", "quorvantel.bak", "quorvantelx.old", "other.old",
                        "quorvantel.older.txt"};
  for (const char* n : removed) write(dir / n, "x");
  for (const char* n : kept) write(dir / n, "x");
  cleanup_update_leftovers(exe);
  auto left = names_in(dir.path());
  // The lock file may or may not be there and is not what this test is about; erasing a missing
  // name does nothing.
  left.erase(".qx-update.lock");
  EXPECT_EQ(left, std::set<std::string>(std::begin(kept), std::end(kept)));
}

TEST(CleanupUpdateLeftovers, AnExecutableWithAnExtensionMatchesByStem) {
  TempDir dir;
  // The program's own ending does not count: "q.exe" has the stem "q", so "q.old", "q.new" and
  // "Q.OLD7" are its leftovers.
  for (const char* n : {"q.exe", "q.old", "q.new", "q.exe.old", "Q.OLD7"}) write(dir / n, "x");
  cleanup_update_leftovers(dir / "q.exe");
  auto left = names_in(dir.path());
  left.erase(".qx-update.lock");
  // "q.exe.old" has the stem "q.exe", not "q".
  EXPECT_EQ(left, (std::set<std::string>{"q.exe", "q.exe.old"}));
}

}  // namespace
}  // namespace qx
