/*
 * Creates, lists, revokes and claims setup codes, with one blocking HTTP request per call. Each
 * call builds its address with setup_url, sends a JSON body or a plain GET, and turns status and
 * reply into a result or a failure text. Create, inbox and claim publish that result in a shared
 * slot and then clear a busy flag; revoke returns it directly. The flags are only cleared here, so
 * raising them before the call is up to the caller, and each path through those three functions
 * has to end in the publishing step.
 */
#include "directory/setup_links.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "directory/http_client.h"
#include "directory/service_http.h"
#include "directory/strict_json.h"

namespace qx {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Keeps the first error: once err is set, later results are ignored and their targets stay
// untouched. This lets a reader list its fields in a row and test err once at the end. The cast
// does not check the range, so the function that produced the result has to limit it.
template <class T, class R>
void take(std::string& err, T& target, R result) {
  if (!err.empty()) return;
  if (!result) err = result.error();
  else target = static_cast<T>(*result);
}

// An object reply read into texts; anything else gives all of them empty.
template <std::size_t N>
std::array<std::string, N> texts_of(std::string_view body, const std::array<std::string_view, N>& keys) {
  std::array<std::string, N> out{};
  auto value = parse_json_strict(body);
  // An unreadable body is not an error of its own here; with all texts empty, callers fall back to
  // a message based on the status.
  if (!value || !value->is_object()) return out;
  std::array<std::string, N> read{};
  for (std::size_t i = 0; i < N; ++i) {
    auto it = value->find(std::string(keys[i]));
    if (it == value->end()) continue;
    // Returns the untouched array, not the one being filled: {"code":"a","link":5} gives an empty
    // code as well. A missing key is milder and leaves only its own text empty.
    if (!it->is_string()) return out;
    read[i] = it->template get<std::string>();
  }
  return read;
}

Result<SetupPending> read_pending(const json& v) {
  if (!v.is_object()) return fail("Objekt erwartet");
  static constexpr std::array<std::string_view, 5> keys = {"code", "name_hint", "uses", "max_uses", "at"};
  // The fields are picked by position in keys, so a change to that order must be matched in the
  // indexes below.
  auto f = record_fields(v, keys);
  if (!f) return fail(f.error());
  SetupPending p;
  std::string err;
  take(err, p.code, field_string((*f)[0], "code"));
  take(err, p.name_hint, field_string((*f)[1], "name_hint"));
  take(err, p.uses, field_u64((*f)[2], "uses", UINT32_MAX));
  // The one field tested for presence first: without it max_uses keeps its default and the entry
  // is still accepted.
  if ((*f)[3]) take(err, p.max_uses, field_u64((*f)[3], "max_uses", UINT32_MAX));
  take(err, p.at, field_u64((*f)[4], "at"));
  if (!err.empty()) return fail(err);
  return p;
}

Result<SetupClaimed> read_claimed(const json& v) {
  if (!v.is_object()) return fail("Objekt erwartet");
  static constexpr std::array<std::string_view, 4> keys = {"id", "name", "password", "at"};
  auto f = record_fields(v, keys);
  if (!f) return fail(f.error());
  SetupClaimed c;
  std::string err;
  take(err, c.id, field_string((*f)[0], "id"));
  take(err, c.name, field_string((*f)[1], "name"));
  take(err, c.password, field_string((*f)[2], "password"));
  take(err, c.at, field_u64((*f)[3], "at"));
  if (!err.empty()) return fail(err);
  return c;
}

// A null pointer stands for an absent key and gives an empty list. The first item that cannot be
// read fails the whole list, so no shortened list is passed off as complete.
template <class T, class F>
Result<std::vector<T>> read_list(const json* v, std::string_view key, F read_one) {
  std::vector<T> out;
  if (!v) return out;
  if (!v->is_array()) return fail(fmt::format("\"{}\": Liste erwartet", key));
  for (const auto& item : *v) {
    auto one = read_one(item);
    if (!one) return fail(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

// The order matters: the outcome is stored first, then the flag is cleared with release semantics.
// A thread that reads false with acquire semantics therefore finds the outcome in place. The other
// way round it could see "not busy" and an old or empty slot.
void finish(Locked<std::optional<RolloutOutcome>>& out, std::atomic<bool>& busy, RolloutOutcome outcome) {
  out.set(std::optional<RolloutOutcome>(std::move(outcome)));
  busy.store(false, std::memory_order_release);
}

}  // namespace

std::string setup_url(const std::string& relay_url, std::string_view path, const std::optional<std::string>& token) {
  std::string url = http_base_from_relay(relay_url) + "/" + std::string(path);
  if (token) url += "?token=" + percent_encode(*token);
  return url;
}

std::string setup_create_body(const std::string& password, const std::string& name_hint, std::uint32_t max_uses) {
  // ordered_json keeps the keys in the order of insertion, whereas the plain json type would sort
  // them by name.
  ordered_json o;
  o["password"] = password;
  o["name_hint"] = name_hint;
  o["max_uses"] = max_uses;
  o["brand"] = "quorvantel";
  return json_dump(o);
}

std::string setup_claim_body(const std::string& code, const std::string& id, const std::string& name) {
  ordered_json o;
  o["code"] = code;
  o["id"] = id;
  o["name"] = name;
  return json_dump(o);
}

Result<SetupInboxReply> read_setup_inbox_reply(std::string_view body) {
  auto value = parse_json_strict(body);
  if (!value) return fail(value.error());
  if (!value->is_object()) return fail("Objekt erwartet");
  static constexpr std::array<std::string_view, 3> keys = {"pending", "claimed", "error"};
  auto f = record_fields(*value, keys);
  if (!f) return fail(f.error());
  SetupInboxReply r;
  auto pending = read_list<SetupPending>((*f)[0], "pending", read_pending);
  if (!pending) return fail(pending.error());
  auto claimed = read_list<SetupClaimed>((*f)[1], "claimed", read_claimed);
  if (!claimed) return fail(claimed.error());
  // A text in "error" does not fail the read; it is handed on, and setup_inbox_thread decides what
  // it means.
  auto error = field_string((*f)[2], "error");
  if (!error) return fail(error.error());
  r.pending = std::move(*pending);
  r.claimed = std::move(*claimed);
  r.error = std::move(*error);
  return r;
}

void setup_create_thread(const std::string& relay_url, const std::string& token, const std::string& password,
                         const std::string& name_hint, std::uint32_t max_uses, Locked<std::optional<RolloutOutcome>>& out,
                         std::atomic<bool>& account_busy) {
  auto reply = http_post_json(setup_url(relay_url, "setup/create", token), setup_create_body(password, name_hint, max_uses));
  if (!reply) return finish(out, account_busy, RolloutFailed{reply.error()});
  static constexpr std::array<std::string_view, 4> keys = {"code", "link", "web", "error"};
  auto t = texts_of(reply->body, keys);
  // Success needs both the status and a code; the link and web texts may be empty.
  if (reply->status == 200 && !t[0].empty()) return finish(out, account_busy, RolloutCreated{t[0], t[1], t[2]});
  if (reply->status == 401) return finish(out, account_busy, RolloutFailed{"nicht angemeldet"});
  // Bodies of status 400 and above arrive empty from http_post_json, so this text comes from
  // replies below 400, such as a 200 that carries an error in place of a code.
  if (!t[3].empty()) return finish(out, account_busy, RolloutFailed{t[3]});
  finish(out, account_busy, RolloutFailed{fmt::format("Relay meldet Fehler {}", reply->status)});
}

void setup_inbox_thread(const std::string& relay_url, const std::string& token,
                        Locked<std::optional<RolloutOutcome>>& out, std::atomic<bool>& account_busy) {
  auto reply = http_get_reply(setup_url(relay_url, "setup/inbox", token));
  if (!reply) return finish(out, account_busy, RolloutFailed{reply.error()});
  if (reply->status == 200) {
    // Read strictly, unlike the create reply: a malformed list becomes a visible failure and is
    // not shown as an empty inbox.
    auto r = read_setup_inbox_reply(reply->body);
    if (!r) return finish(out, account_busy, RolloutFailed{reply_unparsable_text(r.error())});
    // An error text outranks the lists, even when they were read without trouble.
    if (!r->error.empty()) return finish(out, account_busy, RolloutFailed{r->error});
    return finish(out, account_busy, RolloutInbox{std::move(r->pending), std::move(r->claimed)});
  }
  if (reply->status == 401) return finish(out, account_busy, RolloutFailed{"nicht angemeldet"});
  finish(out, account_busy, RolloutFailed{fmt::format("Relay meldet Fehler {}", reply->status)});
}

// The meaning is inverted compared with a Result: nullopt is success and a text is the failure.
// With no slot or flag involved, the caller waits for the request and gets the answer directly.
std::optional<std::string> setup_revoke_thread(const std::string& relay_url, const std::string& token,
                                               const std::string& code) {
  ordered_json o;
  o["code"] = code;
  auto reply = http_post_json(setup_url(relay_url, "setup/revoke", token), json_dump(o));
  if (!reply) return reply.error();
  if (reply->status == 200) return std::nullopt;
  if (reply->status == 401) return std::string("nicht angemeldet");
  if (reply->status == 404) return std::string("Code unbekannt");
  return fmt::format("Relay meldet Fehler {}", reply->status);
}

void claim_setup_job(const std::string& relay_url, const std::string& code, const std::string& id,
                     const std::string& name, ClaimSlot& slot) {
  // Publishes in the same order as finish, result before flag. The outer optional tells whether
  // there is an answer yet, the inner Result whether the claim succeeded.
  auto done = [&](Result<SetupClaimReply> r) {
    slot.result.set(std::optional<Result<SetupClaimReply>>(std::move(r)));
    slot.working.store(false, std::memory_order_release);
  };
  // Sent without a token; the code in the body is what identifies the request.
  auto reply = http_post_json(setup_url(relay_url, "setup/claim", std::nullopt), setup_claim_body(code, id, name));
  if (!reply) return done(fail(reply.error()));
  static constexpr std::array<std::string_view, 4> keys = {"owner", "name_hint", "password", "error"};
  auto t = texts_of(reply->body, keys);
  // Any 200 is stored as a success, even with empty texts. An error text then travels inside the
  // reply, so whoever reads the slot has to look at it there.
  if (reply->status == 200) return done(SetupClaimReply{t[0], t[1], t[2], t[3]});
  if (!t[3].empty()) return done(fail(t[3]));
  // An error status comes without a body, so 404 and 410 get fixed texts that keep an unknown code
  // apart from a used one.
  if (reply->status == 404) return done(fail("Code unbekannt oder abgelaufen"));
  if (reply->status == 410) return done(fail("Code wurde schon verwendet"));
  done(fail(fmt::format("Relay meldet Fehler {}", reply->status)));
}

}  // namespace qx
