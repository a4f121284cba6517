/*
 * Handles sign-in, address book sync and setup codes as JSON over HTTP, with all state in maps in
 * memory. A login trades a password for a random token; the sync and the owner's setup calls turn
 * that token back into an account name, while a claim needs only the code. Tokens, failures, books
 * and codes each have their own mutex, and none of the four is taken while another is held.
 * Replies leave through the fault board's answer along with their request.
 */
#include "account_api.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "core/config.h"

namespace qx::server {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Wall-clock seconds, used to stamp codes and claims. Token expiry and the failure window use now_
// instead, which by default is a steady clock that clock changes do not move.
std::uint64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

std::string random_text(std::size_t bytes, const char* alphabet, std::size_t alphabet_len) {
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  std::string out;
  // 256 is a multiple of both alphabet sizes used here, 16 and 32, so the remainder favours no
  // character. Byte 200 with 32 characters gives index 8, the letter J. A length such as 30 would
  // make the first 16 characters more likely.
  for (auto b : raw) out += alphabet[b % alphabet_len];
  return out;
}

std::string new_token() {
  static constexpr char hex[] = "0123456789abcdef";
  return random_text(32, hex, 16);
}

// Ten characters out of 32 carry 5 bits each, 50 bits in all. The alphabet leaves out I, O, 0 and
// 1, which are easily misread; its length must stay equal to the 32 passed below.
std::string new_code() {
  static constexpr char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  return random_text(10, alphabet, 32);
}

// Without a '?' find returns npos and the whole target is kept; "/a?token=x" becomes "/a".
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// Oversized, malformed and non-object bodies all give nullopt, so callers can look up keys in the
// result without checking its type again.
std::optional<json> parse_body(const std::string& body) {
  if (body.size() > 1024 * 1024) return std::nullopt;
  try {
    json v = json::parse(body);
    if (!v.is_object()) return std::nullopt;
    return v;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// A missing key and a value of another type both read as empty text, so callers cannot tell them
// apart.
std::string text_of(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The parser stores non-negative whole numbers as unsigned, so 5 is taken, while -1, 1.5 and "5"
// yield the fallback.
std::uint64_t number_of(const json& o, const char* key, std::uint64_t fallback = 0) {
  auto it = o.find(key);
  return it != o.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : fallback;
}

bool flag_of(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would throw
// in the middle of a request.
std::string dump(const ordered_json& v) { return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// What a device's texts take in the stored book.
std::uint64_t device_bytes(const AccountApi::Device& d) {
  // The fixed 64 makes even a device with hardly any text count against the book's limit: texts of
  // 10 and 5 bytes count as 79. Adding and replacing must both use this function, or Book::bytes
  // drifts.
  return d.id.size() + d.name.size() + d.group.size() + d.note.size() + 64;
}

ordered_json device_json(const AccountApi::Device& d) {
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
  return o;
}

}  // namespace

// One malformed line fails the whole text, and a repeated name keeps its last password. Only line
// ends are trimmed, so a leading space becomes part of the name.
Result<std::map<std::string, std::string>> parse_account_lines(std::string_view text) {
  std::map<std::string, std::string> users;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string line(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Splitting at the first colon lets passwords contain colons: "ann:a:b" gives user "ann" with
    // password "a:b".
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0)
      return fail("Konto erwartet als NAME:PASSWORT");
    users[line.substr(0, colon)] = line.substr(colon + 1);
  }
  return users;
}

// Unknown arguments go to `rest` in their order. The word after either switch is taken as its
// value whatever it looks like, and a later switch overrides an earlier one for the same name.
Result<AccountSwitches> take_account_switches(const std::vector<std::string_view>& args) {
  AccountSwitches out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--account" && args[i] != "--accounts") {
      out.rest.push_back(args[i]);
      continue;
    }
    if (i + 1 >= args.size()) return fail(std::string(args[i]) + ": Wert fehlt");
    std::string text;
    if (args[i] == "--accounts") {
      auto content = read_text_file(std::filesystem::path(std::string(args[i + 1])));
      if (!content) return fail("--accounts: Datei nicht lesbar");
      text = *content;
    } else {
      text = std::string(args[i + 1]);
    }
    auto users = parse_account_lines(text);
    if (!users) return fail(std::string(args[i]) + ": " + users.error());
    for (auto& [k, v] : *users) out.users[k] = v;
    ++i;
  }
  return out;
}

AccountApi::AccountApi(std::map<std::string, std::string> users, std::shared_ptr<FaultBoard> faults,
                       AccountLimits limits, Now now)
    : faults_(std::move(faults)), limits_(limits), now_(std::move(now)), passwords_(std::move(users)) {}

// The handlers capture `this`, so this object must outlive any server holding the routes. The four
// setup paths share one handler, which reads the path again to tell them apart.
std::vector<HttpRoute> AccountApi::routes() {
  auto setup_route = [this](const HttpRequest& r) { return setup(r); };
  return {HttpRoute{"/qx/account/login", [this](const HttpRequest& r) { return login(r); }},
          HttpRoute{"/qx/account/data", [this](const HttpRequest& r) { return data(r); }},
          HttpRoute{"/qx/setup/create", setup_route}, HttpRoute{"/qx/setup/inbox", setup_route},
          HttpRoute{"/qx/setup/revoke", setup_route}, HttpRoute{"/qx/setup/claim", setup_route}};
}

std::optional<std::string> AccountApi::user_of_token(const std::string& target) {
  auto token = query_param(target, "token");
  if (!token) return std::nullopt;
  const auto now = now_();
  std::lock_guard lock(tokens_mutex_);
  auto it = tokens_.find(*token);
  if (it == tokens_.end()) return std::nullopt;
  // A token is already dead at the exact moment of expiry. It is removed here only when someone
  // presents it; unused ones wait for the sweep in login.
  if (it->second.expires <= now) {
    tokens_.erase(it);
    return std::nullopt;
  }
  it->second.expires = now + limits_.token_lifetime;  // refreshed by use
  return it->second.user;
}

// Only checks; count_failure does the recording. New times go to the back, so old ones are dropped
// from the front until one is under a minute old. With a limit of 5, four remaining failures pass
// and five do not.
bool AccountApi::failures_below_limit(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(failures_mutex_);
  auto it = failures_.find(key);
  if (it == failures_.end()) return true;
  auto& times = it->second;
  while (!times.empty() && now - times.front() >= std::chrono::minutes(1)) times.pop_front();
  if (times.empty()) {
    failures_.erase(it);
    return true;
  }
  return times.size() < limits_.failures_per_minute;
}

void AccountApi::count_failure(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(failures_mutex_);
  // Past 100000 keys, those whose latest failure is at least a minute old are dropped; they no
  // longer affect the limit.
  if (failures_.size() > 100000)
    std::erase_if(failures_, [&](const auto& kv) { return kv.second.empty() || now - kv.second.back() >= std::chrono::minutes(1); });
  failures_[key].push_back(now);
}

HttpReply AccountApi::login(const HttpRequest& request) {
  auto answer = [&](HttpReply own) { return faults_->answer("login", request, std::move(own)); };
  if (path_of(request.target) != "/qx/account/login") return answer(not_found());
  if (request.method != "POST") return answer(HttpReply{405, "text/plain; charset=utf-8", "nur POST\n"});
  auto body = parse_body(request.body);
  if (!body) return answer(bad_request("JSON-Objekt erwartet"));
  const std::string user = text_of(*body, "username"), password = text_of(*body, "password");
  const auto now = now_();
  auto it = passwords_.find(user);
  const std::string user_key = "u:" + user, address_key = "a:" + request.peer;
  // Checked before the password, so even the right one gets 429 while the limit is reached. The
  // account key is used only for existing accounts, so invented names add no entries; the address
  // key covers those attempts.
  if ((it != passwords_.end() && !failures_below_limit(user_key, now)) || !failures_below_limit(address_key, now))
    return answer(json_reply(429, R"({"error":"Zu viele Versuche"})"));
  // The order matters: the iterator is tested before it is used, and the sizes must match because
  // CRYPTO_memcmp reads the same number of bytes from both. Its running time does not depend on
  // where the texts differ.
  const bool ok = it != passwords_.end() && it->second.size() == password.size() &&
                  CRYPTO_memcmp(it->second.data(), password.data(), password.size()) == 0;
  if (!ok) {
    if (it != passwords_.end()) count_failure(user_key, now);
    count_failure(address_key, now);
    return answer(json_reply(401, R"({"error":"Benutzername oder Passwort stimmt nicht"})"));
  }
  std::string token = new_token();
  {
    std::lock_guard lock(tokens_mutex_);
    if (tokens_.size() > 10000) std::erase_if(tokens_, [&](const auto& kv) { return kv.second.expires <= now; });
    tokens_[token] = Session{user, now + limits_.token_lifetime};
  }
  ordered_json reply;
  reply["username"] = user;
  reply["token"] = token;
  return answer(json_reply(200, dump(reply)));
}

HttpReply AccountApi::data(const HttpRequest& request) {
  auto answer = [&](HttpReply own) { return faults_->answer("data", request, std::move(own)); };
  if (path_of(request.target) != "/qx/account/data") return answer(not_found());
  if (request.method != "POST") return answer(HttpReply{405, "text/plain; charset=utf-8", "nur POST\n"});
  auto name = user_of_token(request.target);
  if (!name) return answer(json_reply(401, R"({"error":"nicht angemeldet"})"));
  // Parsed and checked before any lock.
  auto body = parse_body(request.body);
  if (!body || !body->contains("devices") || !(*body)["devices"].is_array())
    return answer(bad_request("\"devices\" erwartet"));
  const json& list = (*body)["devices"];
  if (list.size() > kMaxDevices) return answer(bad_request("zu viele Geraete"));
  std::vector<Device> incoming;
  incoming.reserve(list.size());
  for (const auto& item : list) {
    if (!item.is_object()) return answer(bad_request("Geraet als Objekt erwartet"));
    Device d{text_of(item, "id"), text_of(item, "name"), text_of(item, "group"), text_of(item, "note"),
             flag_of(item, "favorite"), number_of(item, "last"), number_of(item, "count"),
             number_of(item, "seconds"), number_of(item, "at"), flag_of(item, "deleted")};
    // Entries without an id are dropped without an error, since the id is the key for merging.
    if (!d.id.empty()) incoming.push_back(std::move(d));
  }
  // Frees the parsed tree before the merge. `list` refers into it and must not be used after this
  // line.
  body.reset();

  // The merge holds the books' lock only: sign-ins go on meanwhile.
  std::vector<Device> merged;
  std::uint64_t rev = 0;
  {
    std::lock_guard lock(books_mutex_);
    Book& book = books_[*name];
    bool changed = false;
    for (auto& d : incoming) {
      const std::uint64_t size = device_bytes(d);
      auto have = book.index.find(d.id);
      if (have == book.index.end()) {
        // A device that does not fit is skipped and the request still succeeds; the client can
        // tell only by its absence from the returned list.
        if (book.devices.size() >= kMaxDevices || book.bytes + size > limits_.book_bytes) continue;
        // Must come before the push_back: the current size is the new device's position, and d.id
        // is gone once d is moved. Entries are never erased from the vector, so stored positions
        // stay valid.
        book.index.emplace(d.id, book.devices.size());
        book.bytes += size;
        book.devices.push_back(std::move(d));
        changed = true;
      } else if (Device& old = book.devices[have->second]; old.at < d.at) {
        // Reached only if the incoming `at` is strictly greater: against a stored 100, another 100
        // is ignored and 101 replaces it.
        const std::uint64_t old_size = device_bytes(old);
        // The old size is taken off first. With a limit of 1000, 950 in use and an entry growing
        // from 100 to 140, the result is 990 and fits.
        if (book.bytes - old_size + size > limits_.book_bytes) continue;
        book.bytes = book.bytes - old_size + size;
        old = std::move(d);  // newer change wins; tombstones are kept like any entry
        changed = true;
      }
    }
    // Rises once per request however many devices changed, so a sync that changes nothing returns
    // the same number.
    if (changed) ++book.rev;
    // Copied so that the JSON is built after the lock is released.
    merged = book.devices;
    rev = book.rev;
  }
  ordered_json reply;
  reply["devices"] = ordered_json::array();
  for (const auto& d : merged) reply["devices"].push_back(device_json(d));
  reply["username"] = *name;
  reply["rev"] = rev;
  return answer(json_reply(200, dump(reply)));
}

HttpReply AccountApi::setup(const HttpRequest& request) {
  const std::string path = path_of(request.target);
  // The prefix is 10 characters long, so "/qx/setup/claim" gives "claim".
  const std::string kind = path.starts_with("/qx/setup/") ? path.substr(10) : std::string();
  auto answer = [&](HttpReply own) { return faults_->answer("setup-" + kind, request, std::move(own)); };
  const bool get = request.method == "GET";
  // Unknown kinds count as POST routes here, so a GET to one gets 405 and a POST gets 404 further
  // down.
  if (kind == "inbox" ? !get : request.method != "POST")
    return answer(HttpReply{405, "text/plain; charset=utf-8", "falsche Methode\n"});
  std::optional<json> body;
  // Only the inbox is a GET, so the create, revoke and claim branches can dereference the body.
  if (!get) {
    body = parse_body(request.body);
    if (!body) return answer(bad_request("JSON-Objekt erwartet"));
  }
  const std::uint64_t now = now_seconds();

  if (kind == "claim") {
    const std::string code = text_of(*body, "code");
    std::lock_guard lock(codes_mutex_);
    auto it = setup_.codes.find(code);
    if (it == setup_.codes.end() || it->second.revoked)
      return answer(json_reply(404, R"({"error":"Code unbekannt oder abgelaufen"})"));
    SetupCode& c = it->second;
    // A max_uses of 0 sets no limit of its own, but claims_per_code still applies. With max_uses 1
    // the first claim raises uses to 1 and the second gets 410. Check and increment share one
    // lock, so two simultaneous claims cannot both take the last use.
    if ((c.max_uses != 0 && c.uses >= c.max_uses) || c.uses >= limits_.claims_per_code)
      return answer(json_reply(410, R"({"error":"Code wurde schon verwendet"})"));
    ++c.uses;
    setup_.claims[c.owner].push_back(Claim{code, text_of(*body, "id"), text_of(*body, "name"), c.password, now});
    ordered_json reply;
    reply["owner"] = c.owner;
    reply["name_hint"] = c.name_hint;
    reply["password"] = c.password;
    return answer(json_reply(200, dump(reply)));
  }

  if (kind != "create" && kind != "inbox" && kind != "revoke") return answer(not_found());
  // Resolved before codes_mutex_ is taken, which keeps the token lock from nesting inside it.
  auto owner_of = user_of_token(request.target);
  if (!owner_of) return answer(json_reply(401, R"({"error":"nicht angemeldet"})"));
  const std::string& owner = *owner_of;
  std::lock_guard lock(codes_mutex_);

  if (kind == "create") {
    std::string code = new_code();
    // A missing, negative or fractional max_uses falls back to a single use; only an explicit 0
    // lifts the limit.
    setup_.codes[code] = SetupCode{owner, text_of(*body, "password"), text_of(*body, "name_hint"),
                                   number_of(*body, "max_uses", 1), 0, now, false};
    ordered_json reply;
    reply["code"] = code;
    reply["link"] = "quorvantel://setup/" + code;
    reply["web"] = "";
    return answer(json_reply(200, dump(reply)));
  }
  if (kind == "revoke") {
    auto it = setup_.codes.find(text_of(*body, "code"));
    // A code of another account gets the same answer as one that does not exist, so the reply does
    // not reveal it.
    if (it == setup_.codes.end() || it->second.owner != owner) return answer(json_reply(404, R"({"error":"Code unbekannt"})"));
    it->second.revoked = true;
    return answer(json_reply(200, "{}"));
  }
  ordered_json reply;
  reply["pending"] = ordered_json::array();
  for (const auto& [code, c] : setup_.codes) {
    if (c.owner != owner || c.revoked || (c.max_uses != 0 && c.uses >= c.max_uses)) continue;
    ordered_json p;
    p["code"] = code;
    p["name_hint"] = c.name_hint;
    p["uses"] = c.uses;
    p["max_uses"] = c.max_uses;
    p["at"] = c.at;
    reply["pending"].push_back(std::move(p));
  }
  reply["claimed"] = ordered_json::array();
  // Claims are filed by owner, so they remain listed after their code is revoked or used up.
  for (const auto& claim : setup_.claims[owner]) {
    ordered_json o;
    o["id"] = claim.id;
    o["name"] = claim.name;
    o["password"] = claim.password;
    o["at"] = claim.at;
    reply["claimed"].push_back(std::move(o));
  }
  return answer(json_reply(200, dump(reply)));
}

}  // namespace qx::server
