// The rollout tab without drawing: the text of an open link's row and what an inbox reply
// announces.
#ifndef QX_UI_PAGES_ROLLOUT_TAB_MODEL_H
#define QX_UI_PAGES_ROLLOUT_TAB_MODEL_H

#include <set>
#include <string>
#include <vector>

#include "directory/setup_links.h"

namespace qx {

// "Wohnzimmer (abc) - wartet auf das andere Gerät - noch 3 (2 von 5) frei" and its kin.
std::string pending_row_label(const SetupPending& entry);

// Records the claimed devices; returns the names of those not seen before. The first reply
// only records (nothing is announced) and sets `inbox_seen`.
std::vector<std::string> newly_claimed(const std::vector<SetupClaimed>& claimed, std::set<std::string>& known_ids,
                                       bool& inbox_seen);

// The pending rows' link: the service's web address, "/setup/", the code.
std::string setup_web_link(const std::string& code);

}  // namespace qx

#endif
