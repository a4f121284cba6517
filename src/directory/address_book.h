// The address book: partner devices this installation knows, kept in "partners.json" in the
// configuration folder with "partners.bak.json" as the copy before the last save.
//
//   Partner, Book            the records, in the file's key order
//   parse_book / book_text   bytes <-> book (strict reader, pretty-printed writer)
//   load_partners            the file, else the backup, else an empty book
//   read_partners_file       "partners.json" alone
//   save_partners            backup, then an atomic rewrite; an empty book never replaces entries
//   prune_partners           old tombstones out, at most 200 entries
#ifndef QX_DIRECTORY_ADDRESS_BOOK_H
#define QX_DIRECTORY_ADDRESS_BOOK_H

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qx {

struct Partner {
  std::string id;
  std::string name;
  std::uint64_t last = 0;
  std::uint32_t count = 0;
  std::uint64_t seconds = 0;
  bool favorite = false;
  std::optional<std::string> secret;
  std::string group;
  std::string note;
  std::uint64_t at = 0;
  bool deleted = false;

  bool operator==(const Partner&) const = default;
};

struct Book {
  std::uint32_t version = 0;
  std::vector<Partner> entries;

  bool operator==(const Book&) const = default;
};

inline constexpr std::uint64_t TOMBSTONE_KEEP_SECONDS = 5184000;  // 60 days
inline constexpr std::size_t BOOK_MAX_ENTRIES = 200;

// Unix seconds of the system clock; 0 before 1970.
std::uint64_t unix_now();

Result<Book> parse_book(std::string_view text);
// The entries list alone (a JSON array of entries).
Result<std::vector<Partner>> read_partner_list(std::string_view text);
// The file's text: two-blank indentation, keys in table order, no final line end.
std::string book_text(const Book& book);

std::filesystem::path partners_path();
std::filesystem::path partners_backup_path();

Result<Book> read_partners_file();
Book load_partners();
void save_partners(const Book& book);
void prune_partners(Book& book);
// Pruning against a given clock (tests).
void prune_partners_at(Book& book, std::uint64_t now);

}  // namespace qx

#endif
