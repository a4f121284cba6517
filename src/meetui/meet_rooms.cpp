#include "meetui/meet_rooms.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "directory/partner_ops.h"

namespace qx::meetui {

namespace {

constexpr const char* kFileName = "meet_rooms.json";

std::filesystem::path rooms_path() { return config_dir() / kFileName; }

}  // namespace

Result<KeptRooms> load_kept_rooms() {
  KeptRooms rooms;
  const auto path = rooms_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (ec) return fail("Gemerkte Meetings nicht lesbar", ec.message());
    return rooms;
  }
  const auto text = read_text_file(path);
  if (!text) return fail("Gemerkte Meetings nicht lesbar");
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("rooms") || !doc["rooms"].is_array())
    return fail("Gemerkte Meetings beschädigt");
  for (const auto& entry : doc["rooms"]) {
    if (!entry.is_object()) continue;
    const auto id = entry.find("id");
    const auto secret = entry.find("secret");
    if (id == entry.end() || secret == entry.end() || !id->is_string() || !secret->is_string()) continue;
    auto password = open_partner_secret(secret->get<std::string>());
    if (!password) continue;
    const std::string key = id->get<std::string>();
    if (!rooms.passwords.count(key)) rooms.order.push_back(key);
    rooms.passwords[key] = std::move(*password);
  }
  return rooms;
}

Status keep_room(KeptRooms& rooms, const MeetingInfo& meeting) {
  if (meeting.id.empty()) return {};
  std::erase(rooms.order, meeting.id);
  rooms.order.push_back(meeting.id);
  rooms.passwords[meeting.id] = meeting.passwort;
  while (rooms.order.size() > kKeptRoomsMax) {
    rooms.passwords.erase(rooms.order.front());
    rooms.order.erase(rooms.order.begin());
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& id : rooms.order) {
    auto sealed = seal_partner_secret(rooms.passwords[id]);
    if (!sealed) return fail("Meeting-Passwort nicht verschlüsselt");
    list.push_back({{"id", id}, {"secret", *sealed}});
  }
  if (auto made = ensure_config_dir(); !made) return made;
  const nlohmann::json doc = {{"rooms", std::move(list)}};
  return write_file_atomic(rooms_path(), doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
}

RowJoin row_join(const MeetingInfo& listed, const KeptRooms& rooms) {
  RowJoin out;
  out.meeting.id = listed.id;
  out.meeting.titel = listed.titel;
  out.meeting.termin_text = listed.termin_text;
  if (const auto kept = rooms.passwords.find(listed.id); kept != rooms.passwords.end()) out.meeting.passwort = kept->second;
  else out.ask_password = true;
  return out;
}

}  // namespace qx::meetui
