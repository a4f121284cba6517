// Files to the other side and the list of transfers, without drawing: sending dropped or
// chosen files, the rows of the transfer panel, pruning the list, the download folder, and
// the open panel that runs on a worker so that the window never waits for it.
//
//   send_dropped_files      hands paths to the running session; the status text
//   TransferRowView, transfer_row_view, prune_transfer_list
//   open_download_folder    creates the download folder (errors ignored)
//   FilePanel               the native open panel (zenity, no shell) on its own thread
#ifndef QX_UI_SESSION_FILE_DROP_MODEL_H
#define QX_UI_SESSION_FILE_DROP_MODEL_H

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/locked.h"
#include "core/shared.h"

namespace qx {

inline constexpr const char* TRANSFER_PANEL_TITLE = "Dateien";
inline constexpr const char* TRANSFER_OPEN_FOLDER = "Ordner oeffnen";
inline constexpr const char* TRANSFER_CLEAR = "Liste leeren";
inline constexpr const char* TRANSFER_DONE = "fertig";

// What a drop or a choice of files did.
enum class FilesOutcome { NothingToSend, Sent, NoSession };

// Paths without text are skipped. With a transfer state each path is handed to send_file in
// order (under the state's lock); without one nothing is sent.
FilesOutcome send_dropped_files(SharedState& shared, const std::vector<std::string>& paths, std::size_t& sent);

struct TransferRowView {
  std::string arrow;          // "->" outgoing, "<-" incoming
  std::string name;
  enum class Kind { Status, Done, Progress } kind = Kind::Progress;
  std::string status;         // Kind::Status
  float fraction = 0;         // Kind::Progress: 0..1
  std::string percent;        // "37%"
  std::string megabytes;      // "1.5/4.0 MB"
};
TransferRowView transfer_row_view(const TransferEntry& entry);

// Removes the rows that are done or carry a status text; running ones stay in order.
void prune_transfer_list(std::vector<TransferEntry>& rows);

// Creates the download folder with its missing parents; an error is ignored.
void open_download_folder(SharedState& shared);

// The open panel for several files on a thread of its own. start() does nothing while a
// panel is open; take() gives the chosen paths once (empty when cancelled). Releasing the
// panel ends a dialog still open and joins the thread.
class FilePanel {
 public:
  FilePanel() = default;
  ~FilePanel();
  FilePanel(const FilePanel&) = delete;
  FilePanel& operator=(const FilePanel&) = delete;

  // `program` is the panel program and its arguments (tests pass their own).
  bool start(std::vector<std::string> program);
  bool busy() const { return busy_.load(); }
  std::optional<std::vector<std::string>> take();

  // zenity's multiple-file panel with the given title.
  static std::vector<std::string> zenity_command(const std::string& title);

 private:
  std::atomic<bool> busy_{false};
  std::atomic<int> child_{-1};
  std::shared_ptr<Locked<std::optional<std::vector<std::string>>>> slot_ =
      std::make_shared<Locked<std::optional<std::vector<std::string>>>>();
  std::jthread worker_;
};

// Splits the panel's output (one path per line) into paths; empty lines are dropped.
std::vector<std::string> panel_paths(const std::string& output);

}  // namespace qx

#endif
