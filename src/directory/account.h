// The optional account: "account.json" in the per-user folder, the sign-in worker, the
// address-book sync with the service, and the window's account state (result slot, busy
// flag, next automatic sync) that both workers report through.
//
//   Session / load_account / save_account / delete_account
//   LoginReply, login_job                    POST {base}/account/login
//   SyncDevice, to_sync_devices, sync_address_book, read_sync_device_list
//   SyncOutcome, AccountSlot                 what a worker hands to the window
//   AccountState, start_login, start_account_sync, account_status_poll, merge_sync_devices
#ifndef QX_DIRECTORY_ACCOUNT_H
#define QX_DIRECTORY_ACCOUNT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/locked.h"
#include "core/result.h"
#include "directory/address_book.h"

namespace qx {

struct Session {
  std::string user;
  std::string token;
  std::uint64_t synced = 0;
  bool operator==(const Session&) const = default;
};

std::filesystem::path account_path();
std::optional<Session> parse_account(std::string_view text);
std::string account_text(const Session& session);
std::optional<Session> load_account();
Status save_account(const Session& session);
void delete_account();

struct LoginReply {
  std::string username;
  std::string token;
  std::string error;
};
LoginReply read_login_reply(std::string_view body);

struct SyncDevice {
  std::string id;
  std::string name;
  std::string group;
  std::string note;
  bool favorite = false;
  std::uint64_t last = 0;
  std::uint32_t count = 0;
  std::uint64_t seconds = 0;
  std::uint64_t at = 0;
  bool deleted = false;
  bool operator==(const SyncDevice&) const = default;
};

struct SyncReply {
  std::vector<SyncDevice> devices;
  std::string username;
  std::uint64_t rev = 0;
  std::string error;
};

std::vector<SyncDevice> to_sync_devices(const std::vector<Partner>& entries);
std::string sync_request_body(const std::vector<SyncDevice>& devices);
Result<std::vector<SyncDevice>> read_sync_device_list(const nlohmann::json& list);
Result<SyncReply> read_sync_reply(std::string_view body);
Result<SyncReply> sync_address_book(const std::string& relay_url, const std::string& token,
                                    const std::vector<SyncDevice>& devices);

// What an account worker hands to the window.
struct SignedIn {
  std::string user;
};
struct NotSignedIn {};
struct AccountFailed {
  std::string text;
};
struct Synced {
  std::vector<SyncDevice> devices;
  std::uint64_t time = 0;
};
using SyncOutcome = std::variant<SignedIn, NotSignedIn, AccountFailed, Synced>;

// The slot and busy flag shared by the window and the account workers (sign-in, sync, setup
// create and inbox): at most one of them runs.
struct AccountSlot {
  Locked<std::optional<SyncOutcome>> result;
  std::atomic<bool> busy{false};
};
using AccountSlotHandle = std::shared_ptr<AccountSlot>;

// The workers' bodies (they store one outcome, then clear the busy flag).
void login_job(const std::string& relay_url, const std::string& user, std::string password, AccountSlot& slot);
void account_sync_thread(const std::string& relay_url, const std::string& token, const std::vector<SyncDevice>& devices,
                         AccountSlot& slot);

// The account status line: a text key with its argument, or a text of its own.
struct AccountStatus {
  std::string key;   // "acc.hello", "acc.syncing", ... ; empty: `text` is shown as it is
  std::string text;  // the argument of the key, or the whole line
  bool operator==(const AccountStatus&) const = default;
};

// The window's account state.
struct AccountState {
  std::optional<Session> session;
  AccountStatus status;
  std::string user_input;
  AccountSlotHandle slot = std::make_shared<AccountSlot>();
  std::chrono::steady_clock::time_point sync_deadline = std::chrono::steady_clock::now();
  std::jthread worker;  // the running account worker, joined when replaced or released
};

inline constexpr std::chrono::seconds ACCOUNT_SYNC_PERIOD{120};

// Starts the sign-in worker unless an account worker runs; the password is moved in.
bool start_login(AccountState& state, const std::string& relay_url, const std::string& user, std::string password);
// The automatic (manual false) or requested sync of the book.
void start_account_sync(AccountState& state, const Book& book, const std::string& relay_url, bool manual);
// Applies a waiting outcome; may start a sync (after a sign-in). True when the book changed.
bool account_status_poll(AccountState& state, Book& book, const std::string& relay_url);
// Whether the frame should start the automatic sync now.
bool account_sync_due(const AccountState& state, std::chrono::steady_clock::time_point now);

// Merges a reply into the book, newest change winning; true when anything was taken.
bool merge_sync_devices(Book& book, const std::vector<SyncDevice>& devices);

}  // namespace qx

#endif
