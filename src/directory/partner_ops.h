// What the window does with the address book: lookups, the views the pages show, the changes
// that follow a connection or an edit, and stored passwords sealed under a key derived from
// this installation's identity. Every changing operation saves the book at once.
#ifndef QX_DIRECTORY_PARTNER_OPS_H
#define QX_DIRECTORY_PARTNER_OPS_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/address_book.h"

namespace qx {

// "123 456 789" for nine bytes, "1 234 567 890" for ten, anything else unchanged.
std::string format_partner_id(std::string_view id);

const Partner* find_partner(const std::vector<Partner>& entries, std::string_view id);
Partner& upsert_partner(Book& book, std::string_view id);
void rename_partner(Book& book, std::string_view id, std::string_view name);
void set_partner_group(Book& book, std::string_view id, std::string_view group);
void set_partner_password(Book& book, std::string_view id, const std::optional<std::string>& password);
void record_connection(Book& book, std::string_view id, std::string_view password, bool remember);
std::vector<std::string> partner_groups(const std::vector<Partner>& entries);
std::vector<Partner> visible_partners(const std::vector<Partner>& entries);
// The entries of `visible` that a connection was ever made to, in their order.
std::vector<Partner> connected_partners(const std::vector<Partner>& visible);
std::optional<std::string> partner_password(const std::vector<Partner>& entries, std::string_view id);
std::array<std::uint8_t, 32> partner_key();
std::optional<std::string> seal_partner_secret(std::string_view password);
// The password a seal_partner_secret text holds; none when it is damaged or sealed elsewhere.
std::optional<std::string> open_partner_secret(std::string_view sealed);
Partner clone_partner(const Partner& entry);

// A connection attempt waits here until it is settled: only a connection that was made is
// recorded (count, last use, stored password); an attempt that ends without one, such as a
// mistyped password, leaves the address book as it was.
struct PendingConnection {
  std::string id;
  std::string password;
  bool remember = false;
};
enum class AttemptOutcome { Running, Connected, Ended };
// Connected: record_connection, then the slot empties. Ended: the slot empties. Running: nothing.
void settle_connection(Book& book, std::optional<PendingConnection>& slot, AttemptOutcome outcome);

// Clocked forms for tests; the plain forms use unix_now().
Partner& upsert_partner_at(Book& book, std::string_view id, std::uint64_t now);

}  // namespace qx

#endif
