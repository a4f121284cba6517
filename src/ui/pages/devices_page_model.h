// What the Devices page computes without drawing: search keys, the filter, the grouped list,
// the shown label of an entry, the time since the last connection, and the changes the page,
// the edit form and the add-device dialog make to the address book.
//
//   search_key, partner_matches         the search field's filter
//   DeviceGroup, device_groups          recent, favourite, online and offline sections
//   partner_display_name                the label shown for an entry
//   last_connection_text                "gerade eben", "vor 3 Min.", ... ("noch nie" for 0)
//   DeviceActions, DeviceEditForm       requests of one frame and the open edit form
//   AddDeviceDialog, add_device_confirm the add-device dialog's fields and its confirmation
//   toggle_favourite, remove_device, save_device_edit, clear_device_password
#ifndef QX_UI_PAGES_DEVICES_PAGE_MODEL_H
#define QX_UI_PAGES_DEVICES_PAGE_MODEL_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/address_book.h"

namespace qx {

std::string search_key(std::string_view text);
bool partner_matches(std::string_view query, std::string_view folder, const Partner& entry);

struct DeviceGroup {
  std::string title_key;  // "dev.group_recent", "dev.group_fav", "dev.group_online", "dev.group_offline"
  std::vector<Partner> members;
};

using OnlineLookup = std::function<bool(const std::string& id)>;

// Groups in display order; a group without members is left out.
std::vector<DeviceGroup> device_groups(const std::vector<Partner>& visible, std::string_view query,
                                       std::string_view folder, const OnlineLookup& online);

// The entry's name when not blank (untrimmed); else the announced name, trimmed, when not
// blank; else the grouped device number.
std::string partner_display_name(const Partner& entry, const std::optional<std::string>& announced_name);

std::string last_connection_text(std::uint64_t last, std::uint64_t now);

std::string trimmed(std::string_view text);

struct DeviceActions {
  std::optional<std::string> connect;
  std::optional<std::string> ask;
  std::optional<std::string> edit;
  std::optional<std::string> favourite;
  std::optional<std::string> remove;
};

struct DeviceEditForm {
  std::string id;
  std::string name;
  std::string password;
  std::string note;
  std::string folder;
};

// A form filled from the first live entry with the number (all empty when there is none).
DeviceEditForm edit_form_for(const Book& book, const std::string& id);

struct AddDeviceDialog {
  std::string id;
  std::string name;
  std::string folder;
  std::string password;
  std::string error;
};

// The dialog as the add button opens it: the digits of the search text.
AddDeviceDialog add_dialog_from_search(std::string_view search_text);

// Adds the device when the input is sound and returns its number; otherwise sets `error`
// to the translated message and returns nothing.
std::optional<std::string> add_device_confirm(Book& book, AddDeviceDialog& dialog, std::string_view own_id);

void toggle_favourite(Book& book, const std::string& id);
// The first entry with the number (tombstones included) becomes a tombstone.
void remove_device(Book& book, const std::string& id, std::uint64_t now);
void save_device_edit(Book& book, const DeviceEditForm& form);
void clear_device_password(Book& book, const std::string& id);

}  // namespace qx

#endif
