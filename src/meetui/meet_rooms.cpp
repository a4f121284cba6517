/*
 * Keeps meetings and their passwords in a JSON file between runs, and works out what a row click,
 * an ended meeting or a server failure leads to. Loading fills one KeptRooms; keep_room changes
 * that object and rewrites the whole file from it, so it has to start from what loading returned
 * or entries on disk are lost. An ID in the order list sits in exactly one of the two maps. Ended
 * meetings are compared by normalized ID.
 */
#include "meetui/meet_rooms.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/text.h"
#include "directory/partner_ops.h"
#include "meetclient/meet_client.h"
#include "ui/common/texts.h"

namespace qx::meetui {

namespace {

constexpr const char* kFileName = "meet_rooms.json";

std::filesystem::path rooms_path() { return config_dir() / kFileName; }

// The file's bytes when it is a regular file of at most kKeptRoomsFileMax bytes; none when
// there is no file. A link is not followed and a FIFO or device is never waited on.
Result<std::optional<std::string>> read_rooms_file(const std::filesystem::path& path) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once; the type check below then
  // refuses it. Checks and reads share this descriptor, so they concern the same file even if the
  // path is replaced meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A missing file is a success without text. An existing but empty file returns an empty string
    // instead, which the JSON parser then rejects as damaged.
    if (err == ENOENT) return std::optional<std::string>();
    if (err == ELOOP) return fail(fmt::format("{} ist eine Verknüpfung", kFileName));
    return fail(fmt::format("{} lässt sich nicht öffnen", kFileName), std::strerror(err));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(fmt::format("{} lässt sich nicht prüfen", kFileName), std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} ist keine gewöhnliche Datei", kFileName));
  // The sign is tested before the cast, which would turn a negative size into a huge one. 131072
  // bytes pass, 131073 do not.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kKeptRoomsFileMax)
    return fail(fmt::format("{} ist größer als {} KiB", kFileName, kKeptRoomsFileMax / 1024));
  // Read one byte beyond the bound: a file that grew after fstat is too large as well.
  std::string text(kKeptRoomsFileMax + 1, '\0');
  std::size_t got = 0;
  // One read may deliver less than asked, so reading goes on until the end of the file or a full
  // buffer; an interrupted call is repeated.
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("{} lässt sich nicht lesen", kFileName), std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kKeptRoomsFileMax) return fail(fmt::format("{} ist größer als {} KiB", kFileName, kKeptRoomsFileMax / 1024));
  text.resize(got);
  return std::optional<std::string>(std::move(text));
}

// Has to run before the ID enters either map: afterwards it would count as known, never reach the
// order list, and keep_room would not write it.
void add_entry(KeptRooms& rooms, const std::string& id) {
  if (!rooms.passwords.count(id) && !rooms.sealed_elsewhere.count(id)) rooms.order.push_back(id);
}

}  // namespace

Result<KeptRooms> load_kept_rooms() {
  KeptRooms rooms;
  auto text = read_rooms_file(rooms_path());
  if (!text) return fail(text.error());
  if (!*text) return rooms;
  // With exceptions off, broken JSON gives a discarded value. The key is checked with contains
  // first because operator[] on a const object must not be given a missing key.
  const auto doc = nlohmann::json::parse(**text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("rooms") || !doc["rooms"].is_array())
    return fail(fmt::format("{} ist beschädigt", kFileName));
  for (const auto& entry : doc["rooms"]) {
    if (!entry.is_object()) continue;
    const auto id = entry.find("id");
    const auto secret = entry.find("secret");
    if (id == entry.end() || secret == entry.end() || !id->is_string() || !secret->is_string()) continue;
    const std::string key = id->get<std::string>();
    const std::string sealed = secret->get<std::string>();
    if (key.empty() || key.size() > kKeptRoomIdMax || sealed.size() > kKeptRoomSecretMax) continue;
    auto password = open_partner_secret(sealed);
    add_entry(rooms, key);
    // For a duplicate ID, an entry that opens wins over one that does not, whichever comes first;
    // of two that open, the later one counts. The place in the order stays that of the first.
    if (password) {
      rooms.sealed_elsewhere.erase(key);
      rooms.passwords[key] = std::move(*password);
    } else if (!rooms.passwords.count(key)) {
      // Sealed by another installation (or under another identity): not ours to open, but
      // not ours to drop either.
      rooms.sealed_elsewhere[key] = sealed;
    }
  }
  return rooms;
}

// The room is changed in memory first, so it stays kept for this run even when sealing or writing
// fails. An empty ID is a success that writes nothing.
Status keep_room(KeptRooms& rooms, const MeetingInfo& meeting) {
  if (meeting.id.empty()) return {};
  std::erase(rooms.order, meeting.id);
  rooms.order.push_back(meeting.id);
  rooms.sealed_elsewhere.erase(meeting.id);
  rooms.passwords[meeting.id] = meeting.passwort;
  // With 50 rooms kept, a new one makes 51 and the front one goes; a renewed one was taken out
  // first, so nothing is dropped. The loop also trims a file that held more.
  while (rooms.order.size() > kKeptRoomsMax) {
    rooms.passwords.erase(rooms.order.front());
    rooms.sealed_elsewhere.erase(rooms.order.front());
    rooms.order.erase(rooms.order.begin());
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& id : rooms.order) {
    if (const auto other = rooms.sealed_elsewhere.find(id); other != rooms.sealed_elsewhere.end()) {
      list.push_back({{"id", id}, {"secret", other->second}});
      continue;
    }
    auto sealed = seal_partner_secret(rooms.passwords[id]);
    // Returning here, before any write, leaves the previous file as it was.
    if (!sealed) return fail("Meeting-Passwort nicht verschlüsselt");
    list.push_back({{"id", id}, {"secret", *sealed}});
  }
  if (auto made = ensure_config_dir(); !made) return made;
  const nlohmann::json doc = {{"rooms", std::move(list)}};
  // The replace handler substitutes invalid UTF-8 in an ID; the default handler would throw.
  return write_file_atomic(rooms_path(), doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
}

RowJoin row_join(const MeetingInfo& listed, const KeptRooms& rooms) {
  RowJoin out;
  out.meeting.id = listed.id;
  out.meeting.titel = listed.titel;
  out.meeting.termin_text = listed.termin_text;
  // Presence in the map decides, not the text: a room kept with an empty password joins without
  // asking. One sealed elsewhere is not in this map, so it asks.
  if (const auto kept = rooms.passwords.find(listed.id); kept != rooms.passwords.end()) out.meeting.passwort = kept->second;
  else out.ask_password = true;
  return out;
}

void meeting_ended(MeetListState& list, const std::string& id, std::string& room_input, std::string& password_input) {
  const std::string key = normalize_meeting_id(id);
  // Without this return, an ID that normalizes to nothing would match every other such ID in the
  // comparisons below.
  if (key.empty()) return;
  list.ended.insert(key);
  if (normalize_meeting_id(room_input) == key) {
    room_input.clear();
    password_input.clear();
  }
  if (normalize_meeting_id(list.ask_password_for) == key) list.ask_password_for.clear();
}

bool has_ended(const MeetListState& list, const std::string& id) {
  return list.ended.count(normalize_meeting_id(id)) > 0;
}

namespace {

bool contains_folded(std::string_view text, std::string_view part) {
  // Folds ASCII letters only, so the bytes of multi-byte UTF-8 characters are compared unchanged.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

}  // namespace

std::string meet_failure_sentence(std::string_view raw) {
  // What the HTTP library and the service layer say, by the words that mark it; the first
  // row that matches decides.
  struct Row {
    std::initializer_list<std::string_view> marks;
    const char* key;
  };
  static const Row rows[] = {
      {{"resolve"}, "meet.fail_resolve"},
      {{"timed out", "timeout"}, "meet.fail_timeout"},
      {{"ssl", "tls", "certificate"}, "meet.fail_secure"},
      {{"failed to connect", "couldn't connect", "could not connect", "connection refused", "nicht erreichbar"},
       "meet.fail_connect"},
      {{"empty reply", "recv failure", "send failure", "connection reset", "connection was reset", "abgebrochen",
        "partial file", "transfer closed"},
       "meet.fail_broken"},
      {{"antwort unlesbar", "antwort unverstaendlich", "antwort groesser", "utf-8", "json", "parse error",
        "keine meeting-id"},
       "meet.fail_reply"},
  };
  static constexpr std::string_view kStatus = "http status: ";
  const std::string_view text = raw.substr(0, std::min<std::size_t>(raw.size(), 4096));
  // Tested before the table, so "http status: 504 gateway timeout" reports the status "504 gateway
  // timeout" and not the timeout sentence.
  if (text.starts_with(kStatus)) return ui_text_fmt("meet.fail_status", trim_unicode(text.substr(kStatus.size())));
  for (const Row& row : rows)
    for (std::string_view mark : row.marks)
      if (contains_folded(text, mark)) return std::string(ui_text(row.key));
  const std::string own = trim_unicode(text);
  return own.empty() ? std::string(ui_text("meet.fail_connect")) : own;
}

}  // namespace qx::meetui
