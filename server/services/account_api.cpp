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

std::uint64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

std::string random_text(std::size_t bytes, const char* alphabet, std::size_t alphabet_len) {
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  std::string out;
  for (auto b : raw) out += alphabet[b % alphabet_len];
  return out;
}

std::string new_token() {
  static constexpr char hex[] = "0123456789abcdef";
  return random_text(32, hex, 16);
}

std::string new_code() {
  static constexpr char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  return random_text(10, alphabet, 32);
}

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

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

std::string text_of(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint64_t number_of(const json& o, const char* key, std::uint64_t fallback = 0) {
  auto it = o.find(key);
  return it != o.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : fallback;
}

bool flag_of(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

std::string dump(const ordered_json& v) { return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// A copy of the request whose body keeps only its keys: no password reaches the log.
HttpRequest redacted(const HttpRequest& r, std::initializer_list<const char*> secret_keys) {
  HttpRequest copy = r;
  if (auto body = parse_body(r.body)) {
    for (const char* k : secret_keys)
      if (body->contains(k)) (*body)[k] = "***";
    copy.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
  } else {
    copy.body = "(unlesbar)";
  }
  return copy;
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

Result<std::map<std::string, std::string>> parse_account_lines(std::string_view text) {
  std::map<std::string, std::string> users;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string line(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0)
      return fail("Konto erwartet als NAME:PASSWORT");
    users[line.substr(0, colon)] = line.substr(colon + 1);
  }
  return users;
}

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

AccountApi::AccountApi(std::map<std::string, std::string> users, std::shared_ptr<FaultBoard> faults)
    : faults_(std::move(faults)) {
  for (auto& [name, password] : users) accounts_[name].password = std::move(password);
}

std::vector<HttpRoute> AccountApi::routes() {
  return {HttpRoute{"/qx/account/login", [this](const HttpRequest& r) { return login(r); }},
          HttpRoute{"/qx/account/data", [this](const HttpRequest& r) { return data(r); }},
          HttpRoute{"/qx/setup/", [this](const HttpRequest& r) { return setup(r); }}};
}

AccountApi::Account* AccountApi::account_of_token(const std::string& target, std::string* name) {
  auto token = query_param(target, "token");
  if (!token) return nullptr;
  auto it = tokens_.find(*token);
  if (it == tokens_.end()) return nullptr;
  if (name) *name = it->second;
  return &accounts_[it->second];
}

HttpReply AccountApi::login(const HttpRequest& request) {
  auto answer = [&](HttpReply own) { return faults_->answer("login", redacted(request, {"password"}), std::move(own)); };
  if (path_of(request.target) != "/qx/account/login") return answer(not_found());
  if (request.method != "POST") return answer(HttpReply{405, "text/plain; charset=utf-8", "nur POST\n"});
  auto body = parse_body(request.body);
  if (!body) return answer(bad_request("JSON-Objekt erwartet"));
  const std::string user = text_of(*body, "username"), password = text_of(*body, "password");
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(user);
  const std::uint64_t now = now_seconds();
  if (it != accounts_.end()) {
    auto& f = it->second.failures;
    std::erase_if(f, [&](std::uint64_t t) { return t + 60 <= now; });
    if (static_cast<int>(f.size()) >= kLoginFailuresPerMinute)
      return answer(json_reply(429, R"({"error":"Zu viele Versuche"})"));
  }
  const bool ok = it != accounts_.end() && it->second.password.size() == password.size() &&
                  CRYPTO_memcmp(it->second.password.data(), password.data(), password.size()) == 0;
  if (!ok) {
    if (it != accounts_.end()) it->second.failures.push_back(now);
    return answer(json_reply(401, R"({"error":"Benutzername oder Passwort stimmt nicht"})"));
  }
  std::string token = new_token();
  tokens_[token] = user;
  ordered_json reply;
  reply["username"] = user;
  reply["token"] = token;
  return answer(json_reply(200, dump(reply)));
}

HttpReply AccountApi::data(const HttpRequest& request) {
  auto answer = [&](HttpReply own) { return faults_->answer("data", request, std::move(own)); };
  if (path_of(request.target) != "/qx/account/data") return answer(not_found());
  if (request.method != "POST") return answer(HttpReply{405, "text/plain; charset=utf-8", "nur POST\n"});
  std::lock_guard lock(mutex_);
  std::string name;
  Account* account = account_of_token(request.target, &name);
  if (!account) return answer(json_reply(401, R"({"error":"nicht angemeldet"})"));
  auto body = parse_body(request.body);
  if (!body || !body->contains("devices") || !(*body)["devices"].is_array())
    return answer(bad_request("\"devices\" erwartet"));
  const json& list = (*body)["devices"];
  if (list.size() > kMaxDevices) return answer(bad_request("zu viele Geraete"));
  bool changed = false;
  for (const auto& item : list) {
    if (!item.is_object()) return answer(bad_request("Geraet als Objekt erwartet"));
    Device d{text_of(item, "id"), text_of(item, "name"), text_of(item, "group"), text_of(item, "note"),
             flag_of(item, "favorite"), number_of(item, "last"), number_of(item, "count"),
             number_of(item, "seconds"), number_of(item, "at"), flag_of(item, "deleted")};
    if (d.id.empty()) continue;
    auto have = std::find_if(account->devices.begin(), account->devices.end(),
                             [&](const Device& x) { return x.id == d.id; });
    if (have == account->devices.end()) {
      if (account->devices.size() >= kMaxDevices) continue;
      account->devices.push_back(std::move(d));
      changed = true;
    } else if (have->at < d.at) {
      *have = std::move(d);  // newer change wins; tombstones are kept like any entry
      changed = true;
    }
  }
  if (changed) ++account->rev;
  ordered_json reply;
  reply["devices"] = ordered_json::array();
  for (const auto& d : account->devices) reply["devices"].push_back(device_json(d));
  reply["username"] = name;
  reply["rev"] = account->rev;
  return answer(json_reply(200, dump(reply)));
}

HttpReply AccountApi::setup(const HttpRequest& request) {
  const std::string path = path_of(request.target);
  const std::string kind = path.starts_with("/qx/setup/") ? path.substr(10) : std::string();
  auto answer = [&](HttpReply own) {
    return faults_->answer("setup-" + kind, redacted(request, {"password"}), std::move(own));
  };
  const bool get = request.method == "GET";
  if (kind == "inbox" ? !get : request.method != "POST")
    return answer(HttpReply{405, "text/plain; charset=utf-8", "falsche Methode\n"});
  std::optional<json> body;
  if (!get) {
    body = parse_body(request.body);
    if (!body) return answer(bad_request("JSON-Objekt erwartet"));
  }
  std::lock_guard lock(mutex_);
  const std::uint64_t now = now_seconds();

  if (kind == "claim") {
    const std::string code = text_of(*body, "code");
    auto it = codes_.find(code);
    if (it == codes_.end() || it->second.revoked)
      return answer(json_reply(404, R"({"error":"Code unbekannt oder abgelaufen"})"));
    SetupCode& c = it->second;
    if (c.max_uses != 0 && c.uses >= c.max_uses)
      return answer(json_reply(410, R"({"error":"Code wurde schon verwendet"})"));
    ++c.uses;
    accounts_[c.owner].claims.push_back(Claim{code, text_of(*body, "id"), text_of(*body, "name"), c.password, now});
    ordered_json reply;
    reply["owner"] = c.owner;
    reply["name_hint"] = c.name_hint;
    reply["password"] = c.password;
    return answer(json_reply(200, dump(reply)));
  }

  std::string owner;
  Account* account = account_of_token(request.target, &owner);
  if (kind != "create" && kind != "inbox" && kind != "revoke") return answer(not_found());
  if (!account) return answer(json_reply(401, R"({"error":"nicht angemeldet"})"));

  if (kind == "create") {
    std::string code = new_code();
    codes_[code] = SetupCode{owner, text_of(*body, "password"), text_of(*body, "name_hint"),
                             number_of(*body, "max_uses", 1), 0, now, false};
    ordered_json reply;
    reply["code"] = code;
    reply["link"] = "quorvantel://setup/" + code;
    reply["web"] = "";
    return answer(json_reply(200, dump(reply)));
  }
  if (kind == "revoke") {
    auto it = codes_.find(text_of(*body, "code"));
    if (it == codes_.end() || it->second.owner != owner) return answer(json_reply(404, R"({"error":"Code unbekannt"})"));
    it->second.revoked = true;
    return answer(json_reply(200, "{}"));
  }
  ordered_json reply;
  reply["pending"] = ordered_json::array();
  for (const auto& [code, c] : codes_) {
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
  for (const auto& claim : account->claims) {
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
