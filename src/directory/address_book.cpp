/*
 * Turns the partner list into JSON text and back, and keeps it on disk as a main file with a
 * backup. Text passes through the strict parser, then the field checks of the book and its
 * entries, and the first problem ends the reading with an error, not a partial book. A save holds
 * a file lock while it judges the current file, copies it to the backup and rewrites it. Pruning
 * changes only the book in memory, so its effect reaches the disk with a later save.
 */
#include "directory/address_book.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "directory/strict_json.h"

namespace qx {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The order is a contract with read_partner, which picks fields by position: v[3] is "count". A
// key inserted in the middle shifts the indexes after it.
constexpr std::array<std::string_view, 11> kPartnerKeys = {
    "id", "name", "last", "count", "seconds", "favorite", "secret", "group", "note", "at", "deleted"};
constexpr std::array<std::string_view, 2> kBookKeys = {"version", "entries"};

Result<Partner> read_partner(const json& value) {
  auto f = record_fields(value, kPartnerKeys);
  if (!f) return fail(f.error());
  const auto& v = *f;
  if (!v[0]) return fail("Eintrag ohne \"id\"");
  Partner p;
  auto id = field_string(v[0], "id");
  if (!id) return fail(id.error());
  p.id = *id;
  std::string err;
  // Keeps the first error only: once err is set, later calls leave their targets alone, although
  // their field readers still run as arguments. The cast narrows "count" to 32 bits, which is why
  // its reader is given UINT32_MAX as limit.
  auto take = [&err](auto& target, auto result) {
    if (!err.empty()) return;
    if (!result) err = result.error();
    else target = static_cast<std::remove_reference_t<decltype(target)>>(*result);
  };
  take(p.name, field_string(v[1], "name"));
  take(p.last, field_u64(v[2], "last"));
  take(p.count, field_u64(v[3], "count", UINT32_MAX));
  take(p.seconds, field_u64(v[4], "seconds"));
  take(p.favorite, field_bool(v[5], "favorite"));
  take(p.secret, field_optional_string(v[6], "secret"));
  take(p.group, field_string(v[7], "group"));
  take(p.note, field_string(v[8], "note"));
  take(p.at, field_u64(v[9], "at"));
  take(p.deleted, field_bool(v[10], "deleted"));
  if (!err.empty()) return fail(err);
  return p;
}

// A single bad entry rejects the whole list, so a damaged file is not mistaken for a shorter one.
Result<std::vector<Partner>> read_entries(const json& value) {
  if (!value.is_array()) return fail("\"entries\": Liste erwartet");
  std::vector<Partner> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto p = read_partner(item);
    if (!p) return fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

ordered_json partner_json(const Partner& p) {
  ordered_json o;
  o["id"] = p.id;
  o["name"] = p.name;
  o["last"] = p.last;
  o["count"] = p.count;
  o["seconds"] = p.seconds;
  o["favorite"] = p.favorite;
  // A partner without a secret is written as null, so the key is present either way. Both branches
  // need the same type, hence the explicit wrapping.
  o["secret"] = p.secret ? ordered_json(*p.secret) : ordered_json(nullptr);
  o["group"] = p.group;
  o["note"] = p.note;
  o["at"] = p.at;
  o["deleted"] = p.deleted;
  return o;
}

// One writer at a time across processes: an advisory lock on a file beside the book.
class BookLock {
 public:
  BookLock() {
    fd_ = ::open((config_dir() / "partners.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Blocks until another holder lets go. The lock is on a file of its own because the book's
    // file is itself rewritten during a save.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~BookLock() {
    // Closing the descriptor also releases the lock. A copied BookLock would close the same
    // descriptor twice and end the lock early, so copying is deleted.
    if (fd_ >= 0) ::close(fd_);
  }
  BookLock(const BookLock&) = delete;
  BookLock& operator=(const BookLock&) = delete;

 private:
  int fd_ = -1;
};

Result<Book> read_book_at(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return fail(path.filename().string() + " nicht lesbar");
  return parse_book(*text);
}

}  // namespace

std::uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock before 1970 gives a negative count, which would turn into a huge number as unsigned.
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

Result<std::vector<Partner>> read_partner_list(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return fail(value.error());
  return read_entries(*value);
}

Result<Book> parse_book(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return fail(value.error());
  auto f = record_fields(*value, kBookKeys);
  if (!f) return fail(f.error());
  Book book;
  auto version = field_u64((*f)[0], "version", UINT32_MAX);
  if (!version) return fail(version.error());
  book.version = static_cast<std::uint32_t>(*version);
  // A book without "entries" is valid and stays empty.
  if ((*f)[1]) {
    auto entries = read_entries(*(*f)[1]);
    if (!entries) return fail(entries.error());
    book.entries = std::move(*entries);
  }
  return book;
}

std::string book_text(const Book& book) {
  ordered_json root;
  root["version"] = book.version;
  // Set up front so that an empty book is written as [] and not as null.
  root["entries"] = ordered_json::array();
  for (const auto& p : book.entries) root["entries"].push_back(partner_json(p));
  // Invalid UTF-8 in a string is replaced in the output; with the default handler dump would
  // throw.
  return root.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

fs::path partners_path() { return config_dir() / "partners.json"; }
fs::path partners_backup_path() { return config_dir() / "partners.bak.json"; }

Result<Book> read_partners_file() { return read_book_at(partners_path()); }

Book load_partners() {
  auto main = read_partners_file();
  // An empty but readable main file does not win yet: a backup with entries goes first. Only when
  // the backup has none is the empty main book returned, which keeps its version number.
  if (main && !main->entries.empty()) return *main;
  auto backup = read_book_at(partners_backup_path());
  if (backup && !backup->entries.empty()) return *backup;
  if (main) return *main;
  return Book{};
}

void save_partners(const Book& book) {
  if (!ensure_config_dir()) return;
  // Taken before the current file is read, so that the check, the backup and the rewrite all
  // belong to one turn among the processes.
  BookLock lock;
  const fs::path file = partners_path();
  // The current file becomes the backup only when it holds a readable, non-empty book, so a
  // damaged file never replaces a good backup.
  if (auto text = read_text_file(file)) {
    auto current = parse_book(*text);
    if (current && !current->entries.empty()) {
      if (book.entries.empty()) return;  // an empty list never replaces entries
      (void)write_file_atomic(partners_backup_path(), *text, 0600);
    }
  }
  (void)write_file_atomic(file, book_text(book), 0600);
}

void prune_partners_at(Book& book, std::uint64_t now) {
  // With now at 10,000,000 the cutoff is 4,816,000: a tombstone from that second is dropped, one
  // from 4,816,001 stays. The comparison avoids unsigned wrap-around when now is smaller than the
  // period.
  const std::uint64_t cutoff = now > TOMBSTONE_KEEP_SECONDS ? now - TOMBSTONE_KEEP_SECONDS : 0;
  std::erase_if(book.entries, [&](const Partner& p) { return p.deleted && p.at <= cutoff; });
  if (book.entries.size() <= BOOK_MAX_ENTRIES) return;
  // Puts what is worth keeping first, since the resize below cuts from the end: tombstones go
  // before live entries, then non-favorites, then those with the oldest last. 190 live entries and
  // 20 tombstones thus lose 10 tombstones. A book within the limit keeps its order.
  std::stable_sort(book.entries.begin(), book.entries.end(), [](const Partner& a, const Partner& b) {
    if (a.deleted != b.deleted) return !a.deleted;
    if (a.favorite != b.favorite) return a.favorite;
    return a.last > b.last;
  });
  book.entries.resize(BOOK_MAX_ENTRIES);
}

void prune_partners(Book& book) { prune_partners_at(book, unix_now()); }

}  // namespace qx
