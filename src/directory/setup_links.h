// One-time setup links of an account: create, list (inbox), revoke, and claim on a new device.
// Each request runs on a worker owned by its caller and hands its result through a slot.
#ifndef QX_DIRECTORY_SETUP_LINKS_H
#define QX_DIRECTORY_SETUP_LINKS_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/locked.h"
#include "core/result.h"
#include "directory/account.h"

namespace qx {

struct SetupCreateReply {
  std::string code, link, web, error;
};
struct SetupPending {
  std::string code;
  std::string name_hint;
  std::uint32_t uses = 0;
  std::uint32_t max_uses = 1;
  std::uint64_t at = 0;
  bool operator==(const SetupPending&) const = default;
};
struct SetupClaimed {
  std::string id, name, password;
  std::uint64_t at = 0;
  bool operator==(const SetupClaimed&) const = default;
};
struct SetupInboxReply {
  std::vector<SetupPending> pending;
  std::vector<SetupClaimed> claimed;
  std::string error;
};
struct SetupClaimReply {
  std::string owner, name_hint, password, error;
};

struct RolloutCreated {
  std::string code, link, web;
};
struct RolloutInbox {
  std::vector<SetupPending> pending;
  std::vector<SetupClaimed> claimed;
};
struct RolloutFailed {
  std::string text;
};
using RolloutOutcome = std::variant<RolloutCreated, RolloutInbox, RolloutFailed>;
using RolloutSlot = std::shared_ptr<Locked<std::optional<RolloutOutcome>>>;

// The claim dialog's slot and working flag.
struct ClaimSlot {
  Locked<std::optional<Result<SetupClaimReply>>> result;
  std::atomic<bool> working{false};
};

std::string setup_url(const std::string& relay_url, std::string_view path, const std::optional<std::string>& token);
std::string setup_create_body(const std::string& password, const std::string& name_hint, std::uint32_t max_uses);
std::string setup_claim_body(const std::string& code, const std::string& id, const std::string& name);

Result<SetupInboxReply> read_setup_inbox_reply(std::string_view body);

// The workers' bodies. Create and inbox clear the account's busy flag after writing the slot;
// the claim clears its working flag.
void setup_create_thread(const std::string& relay_url, const std::string& token, const std::string& password,
                         const std::string& name_hint, std::uint32_t max_uses, Locked<std::optional<RolloutOutcome>>& out,
                         std::atomic<bool>& account_busy);
void setup_inbox_thread(const std::string& relay_url, const std::string& token,
                        Locked<std::optional<RolloutOutcome>>& out, std::atomic<bool>& account_busy);
// Failure texts are formed and discarded; returned for tests.
std::optional<std::string> setup_revoke_thread(const std::string& relay_url, const std::string& token,
                                               const std::string& code);
void claim_setup_job(const std::string& relay_url, const std::string& code, const std::string& id,
                     const std::string& name, ClaimSlot& slot);

}  // namespace qx

#endif
