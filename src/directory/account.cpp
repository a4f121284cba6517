/*
 * Signs the user in to an account and keeps the partner list in step with the copy held there.
 * Requests run on a worker thread that gets copies of its input and leaves one outcome in the
 * AccountSlot. account_status_poll takes that outcome on the caller's side and is where session,
 * status and book are changed. The slot's `busy` flag admits one job at a time, so login and sync
 * exclude each other. A successful login leads to a first sync, and later ones follow when
 * account_sync_due says so.
 */
#include "directory/account.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/crypto.h"
#include "core/text.h"
#include "directory/service_http.h"
#include "directory/strict_json.h"

namespace qx {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The position of a key in these arrays is the index its field is read at further down, so
// reordering one means changing its reader too.
constexpr std::array<std::string_view, 3> kSessionKeys = {"user", "token", "synced"};
constexpr std::array<std::string_view, 10> kDeviceKeys = {"id", "name", "group", "note", "favorite",
                                                          "last", "count", "seconds", "at", "deleted"};
constexpr std::array<std::string_view, 4> kSyncReplyKeys = {"devices", "username", "rev", "error"};

// Keeps the first error and skips every later assignment, so a reader can list its fields in a row
// and test `err` once at the end. The cast does not check the range; a limit has to be given to
// the field reader, as is done for "count".
template <class T, class R>
void take(std::string& err, T& target, R result) {
  if (!err.empty()) return;
  if (!result) err = result.error();
  else target = static_cast<T>(*result);
}

Result<SyncDevice> read_sync_device(const json& value) {
  auto f = record_fields(value, kDeviceKeys);
  if (!f) return fail(f.error());
  const auto& v = *f;
  if (!v[0]) return fail("Geraet ohne \"id\"");
  SyncDevice d;
  std::string err;
  take(err, d.id, field_string(v[0], "id"));
  take(err, d.name, field_string(v[1], "name"));
  take(err, d.group, field_string(v[2], "group"));
  take(err, d.note, field_string(v[3], "note"));
  take(err, d.favorite, field_bool(v[4], "favorite"));
  take(err, d.last, field_u64(v[5], "last"));
  take(err, d.count, field_u64(v[6], "count", UINT32_MAX));
  take(err, d.seconds, field_u64(v[7], "seconds"));
  take(err, d.at, field_u64(v[8], "at"));
  take(err, d.deleted, field_bool(v[9], "deleted"));
  if (!err.empty()) return fail(err);
  return d;
}

// Reads the string fields of an object reply; anything else gives all fields empty.
std::vector<std::string> lenient_texts(std::string_view body, std::span<const std::string_view> keys) {
  std::vector<std::string> out(keys.size());
  auto value = parse_json_strict(body);
  if (!value || !value->is_object()) return out;
  auto f = record_fields(*value, keys);
  if (!f) return out;
  // Filled separately so that a bad field late in the list cannot leave the earlier ones set: the
  // caller gets all the texts or only empty ones.
  std::vector<std::string> read(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto t = field_string((*f)[i], keys[i]);
    if (!t) return out;
    read[i] = *t;
  }
  return read;
}

// The result must be in place before `busy` is released. The other way round, a new job could
// start and store its outcome before this one. The release pairs with the acquire in
// account_sync_due.
void store(AccountSlot& slot, SyncOutcome outcome) {
  slot.result.set(std::optional<SyncOutcome>(std::move(outcome)));
  slot.busy.store(false, std::memory_order_release);
}

}  // namespace

std::filesystem::path account_path() { return default_config_dir() / "account.json"; }

std::optional<Session> parse_account(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return std::nullopt;
  auto f = record_fields(*value, kSessionKeys);
  if (!f || !(*f)[0] || !(*f)[1]) return std::nullopt;
  Session s;
  std::string err;
  take(err, s.user, field_string((*f)[0], "user"));
  take(err, s.token, field_string((*f)[1], "token"));
  take(err, s.synced, field_u64((*f)[2], "synced"));
  // A session without a token cannot authenticate a sync, so it counts as not signed in. An empty
  // user name is accepted.
  if (!err.empty() || s.token.empty()) return std::nullopt;
  return s;
}

std::string account_text(const Session& s) {
  ordered_json o;
  o["user"] = s.user;
  o["token"] = s.token;
  o["synced"] = s.synced;
  // With the `replace` handler, invalid UTF-8 in a name becomes a replacement character; the
  // default handler would throw.
  return o.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<Session> load_account() {
  auto text = read_text_file(account_path());
  if (!text) return std::nullopt;
  return parse_account(*text);
}

Status save_account(const Session& session) {
  // The error code is not looked at here, since a directory that could not be made shows up as a
  // failed write below. Mode 0600 limits the file to its owner because it holds the token.
  std::error_code ec;
  std::filesystem::create_directories(default_config_dir(), ec);
  return write_file_atomic(account_path(), account_text(session), 0600);
}

void delete_account() {
  // The overload with an error code does not throw, and a file that is already gone is no error.
  std::error_code ec;
  std::filesystem::remove(account_path(), ec);
}

LoginReply read_login_reply(std::string_view body) {
  static constexpr std::array<std::string_view, 3> keys = {"username", "token", "error"};
  auto t = lenient_texts(body, keys);
  return LoginReply{t[0], t[1], t[2]};
}

void login_job(const std::string& relay_url, const std::string& user_input, std::string password, AccountSlot& slot) {
  const std::string user = trim_unicode(user_input);
  ordered_json body;
  body["username"] = user;
  body["password"] = password;
  std::string text = json_dump(body);
  auto reply = http_post_json(fmt::format("{}/account/{}", http_base_from_relay(relay_url), "login"), text);
  wipe({reinterpret_cast<std::uint8_t*>(password.data()), password.size()});
  wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  if (!reply) return store(slot, AccountFailed{reply.error()});
  const LoginReply r = read_login_reply(reply->body);
  // Both conditions are needed: a 200 without a token falls through to the error texts, where the
  // server's own message goes before the ones chosen by status.
  if (reply->status == 200 && !r.token.empty()) {
    // The outcome carries just the name; the token reaches the session through the file, which
    // account_status_poll loads on SignedIn. The save therefore has to come before the store.
    const std::string name = r.username.empty() ? user : r.username;
    (void)save_account(Session{name, r.token, 0});
    return store(slot, SignedIn{name});
  }
  if (!r.error.empty()) return store(slot, AccountFailed{r.error});
  if (reply->status == 401) return store(slot, AccountFailed{"Benutzername oder Passwort stimmt nicht"});
  if (reply->status == 429) return store(slot, AccountFailed{"Zu viele Versuche - bitte kurz warten"});
  store(slot, AccountFailed{fmt::format("Anmeldung fehlgeschlagen ({})", reply->status)});
}

// An entry without a change time is sent with its last use instead: at 0 and last 500 go out as at
// 500. merge_sync_devices applies the same fallback, so both sides compare like values. Deleted
// entries are sent as well, which is how a deletion reaches other devices.
std::vector<SyncDevice> to_sync_devices(const std::vector<Partner>& entries) {
  std::vector<SyncDevice> out;
  out.reserve(entries.size());
  for (const auto& p : entries)
    out.push_back(SyncDevice{p.id, p.name, p.group, p.note, p.favorite, p.last, p.count, p.seconds,
                             p.at != 0 ? p.at : p.last, p.deleted});
  return out;
}

std::string sync_request_body(const std::vector<SyncDevice>& devices) {
  ordered_json list = ordered_json::array();
  for (const auto& d : devices) {
    ordered_json o;
    o["id"] = d.id;
    o["name"] = d.name;
    o["group"] = d.group;
    o["note"] = d.note;
    o["favorite"] = d.favorite;
    o["last"] = d.last;
    o["count"] = d.count;
    o["seconds"] = d.seconds;
    o["at"] = d.at;
    o["deleted"] = d.deleted;
    list.push_back(std::move(o));
  }
  ordered_json body;
  body["devices"] = std::move(list);
  return json_dump(body);
}

// One unreadable entry refuses the whole list, so a merge does not start from half a reply.
Result<std::vector<SyncDevice>> read_sync_device_list(const json& list) {
  if (!list.is_array()) return fail("\"devices\": Liste erwartet");
  std::vector<SyncDevice> out;
  for (const auto& item : list) {
    auto d = read_sync_device(item);
    if (!d) return fail(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

Result<SyncReply> read_sync_reply(std::string_view body) {
  auto value = parse_json_strict(body);
  if (!value) return fail(value.error());
  auto f = record_fields(*value, kSyncReplyKeys);
  if (!f) return fail(f.error());
  SyncReply r;
  // "devices" may be missing, as in a reply that holds just an error; the list then keeps its
  // initial value.
  if ((*f)[0]) {
    auto devices = read_sync_device_list(*(*f)[0]);
    if (!devices) return fail(devices.error());
    r.devices = std::move(*devices);
  }
  std::string err;
  take(err, r.username, field_string((*f)[1], "username"));
  take(err, r.rev, field_u64((*f)[2], "rev"));
  take(err, r.error, field_string((*f)[3], "error"));
  if (!err.empty()) return fail(err);
  return r;
}

Result<SyncReply> sync_address_book(const std::string& relay_url, const std::string& token,
                                    const std::vector<SyncDevice>& devices) {
  const std::string url = fmt::format("{}?token={}", fmt::format("{}/account/{}", http_base_from_relay(relay_url), "data"),
                                      percent_encode(token));
  auto reply = http_post_json(url, sync_request_body(devices));
  if (!reply) return fail(reply.error());
  if (reply->status == 200) {
    auto r = read_sync_reply(reply->body);
    if (!r) return fail(reply_unparsable_text(r.error()));
    // A reply with status 200 can still report an error, and its devices are then dropped.
    if (!r->error.empty()) return fail(r->error);
    return r;
  }
  // account_sync_thread recognises an expired login by searching for this text, so the two must be
  // changed together.
  if (reply->status == 401) return fail("nicht angemeldet");
  return fail(fmt::format("Konto meldet Fehler {}", reply->status));
}

void account_sync_thread(const std::string& relay_url, const std::string& token, const std::vector<SyncDevice>& devices,
                         AccountSlot& slot) {
  auto r = sync_address_book(relay_url, token, devices);
  if (!r) {
    // This outcome deletes the stored account when polled, whereas the other failures just show a
    // text and keep the session.
    if (r.error().find("nicht angemeldet") != std::string::npos) return store(slot, NotSignedIn{});
    return store(slot, AccountFailed{r.error()});
  }
  store(slot, Synced{std::move(r->devices), unix_now()});
}

bool start_login(AccountState& state, const std::string& relay_url, const std::string& user, std::string password) {
  // exchange tests and claims the slot in one step; an old value of true means a job is still
  // running, and nothing is changed.
  if (state.slot->busy.exchange(true)) return false;
  // Assigning to the jthread joins the previous one. That wait is short, because `busy` was false
  // and the old job had thus already stored its outcome. The lambda is `mutable` so that the
  // password can be moved out of it.
  state.worker = std::jthread([slot = state.slot, relay_url, user, password = std::move(password)]() mutable {
    login_job(relay_url, user, std::move(password), *slot);
  });
  return true;
}

void start_account_sync(AccountState& state, const Book& book, const std::string& relay_url, bool manual) {
  if (!state.session) return;
  if (manual) state.status = AccountStatus{"acc.syncing", {}};
  // Set before the busy check, so an attempt that finds a job running also waits a full period
  // before it is due again.
  state.sync_deadline = std::chrono::steady_clock::now() + ACCOUNT_SYNC_PERIOD;
  std::string token = state.session->token;
  // The worker gets a snapshot, so the book may be edited during the request; the merge compares
  // times when the reply arrives.
  auto devices = to_sync_devices(book.entries);
  if (state.slot->busy.exchange(true)) return;
  state.worker = std::jthread([slot = state.slot, relay_url, token = std::move(token), devices = std::move(devices)] {
    account_sync_thread(relay_url, token, devices, *slot);
  });
}

bool account_sync_due(const AccountState& state, std::chrono::steady_clock::time_point now) {
  return state.session && !state.slot->busy.load(std::memory_order_acquire) && now >= state.sync_deadline;
}

// The newer change wins for each id, judged by its time alone. If an id occurs twice in the list,
// the second one meets the entry the first just added or updated and needs a later time to replace
// it.
bool merge_sync_devices(Book& book, const std::vector<SyncDevice>& devices) {
  bool changed = false;
  for (const auto& d : devices) {
    if (d.id.empty()) continue;
    auto it = std::find_if(book.entries.begin(), book.entries.end(), [&](const Partner& p) { return p.id == d.id; });
    if (it == book.entries.end()) {
      // An unknown entry is taken over even when it is marked deleted. It starts without a secret,
      // since synced devices carry none.
      book.entries.push_back(Partner{.id = d.id, .name = d.name, .last = d.last, .count = d.count, .seconds = d.seconds,
                                     .favorite = d.favorite, .group = d.group, .note = d.note, .at = d.at,
                                     .deleted = d.deleted});
      changed = true;
      continue;
    }
    Partner& p = *it;
    const std::uint64_t local = p.at != 0 ? p.at : p.last;
    // Equal times keep the local entry: with at 0 and last 100 locally, a device with at 100 is
    // skipped and one with 101 is applied. This also keeps our own entries, coming back unchanged,
    // from counting as a change.
    if (!(local < d.at)) continue;
    p.name = d.name;
    p.group = d.group;
    p.note = d.note;
    p.favorite = d.favorite;
    // The maximum, not the sum, because both sides may have counted the same sessions: 5 and 7
    // give 7, and a repeated sync adds nothing.
    p.count = std::max(p.count, d.count);
    p.last = std::max(p.last, d.last);
    p.seconds = std::max(p.seconds, d.seconds);
    p.at = d.at;
    // Must run before `deleted` is overwritten, as it acts on the step from present to deleted.
    if (!p.deleted && d.deleted) p.secret.reset();
    p.deleted = d.deleted;
    changed = true;
  }
  return changed;
}

bool account_status_poll(AccountState& state, Book& book, const std::string& relay_url) {
  auto outcome = state.slot->result.take();
  if (!outcome) return false;
  bool changed = false;
  std::visit(
      [&](auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, SignedIn>) {
          // The session has to be loaded first, because start_account_sync returns at once without
          // one. Passing false for `manual` leaves the greeting in place instead of the syncing
          // status.
          state.session = load_account();
          state.status = AccountStatus{"acc.hello", o.user};
          state.user_input.clear();
          start_account_sync(state, book, relay_url, false);
        } else if constexpr (std::is_same_v<T, NotSignedIn>) {
          delete_account();
          state.session.reset();
          state.status = AccountStatus{"acc.expired", {}};
        } else if constexpr (std::is_same_v<T, AccountFailed>) {
          state.status = AccountStatus{{}, o.text};
        } else {
          changed = merge_sync_devices(book, o.devices);
          // The book is pruned and written just when the merge altered it, so a sync without news
          // does not touch its file.
          if (changed) {
            prune_partners(book);
            save_partners(book);
          }
          // The time of the sync is recorded even if no entry changed, provided there is still a
          // session to store it in.
          if (state.session) {
            state.session->synced = o.time;
            (void)save_account(*state.session);
          }
          state.status = AccountStatus{changed ? "acc.updated" : "acc.uptodate", {}};
        }
      },
      *outcome);
  // True just after a merge that altered the book; login outcomes and failures give false even
  // though they change the status.
  return changed;
}

}  // namespace qx
