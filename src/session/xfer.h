// File transfer during a remote session: either side offers a file, streams it in 64 KiB
// chunks and ends it; the receiver writes it under a safe, unique name into the download
// folder and acknowledges what it wrote, which paces the sender. Every transfer is one row of
// the shared transfer list.
//
//   State:        TransferState, TransferRole, TransferClock, new_transfer_state
//   Sending:      send_file (starts one sender thread per file)
//   Receiving:    handle_transfer_msg (FileOffer, FileChunk, FileEnd, FileAck)
//   Session end:  abort_open_transfers
//   Disk writes:  one writer thread per state (wait_transfer_writes, set_transfer_write_seam)
//   Rows:         update_transfer_list
//   Names:        safe_file_name, numbered_name, incomplete_name
//
// Callers hold the lock of the field that keeps the state (`transfer_state` on the viewer,
// `host_transfer_state` on the host) while they call send_file or handle_transfer_msg, and
// call abort_open_transfers on a state they took out of that field, outside its lock; inside, `transfer_list` and `download_dir` are taken, never the other
// way round. Received files are opened, written, closed and renamed on the state's own writer
// thread, in the order the messages came, so the caller's lock (and a runtime thread that
// handles session messages) never waits for the disk.
#ifndef QX_SESSION_XFER_H
#define QX_SESSION_XFER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/owned_thread.h"
#include "core/shared.h"

namespace qx {

inline constexpr std::size_t TRANSFER_CHUNK = 65536;
inline constexpr std::uint64_t TRANSFER_WINDOW = 4194304;   // bytes in flight per file
inline constexpr std::uint64_t TRANSFER_ACK_STEP = 524288;  // receiver acknowledges this often
inline constexpr std::size_t TRANSFER_LIST_MAX = 41;
inline constexpr std::chrono::seconds TRANSFER_STALL_LIMIT{90};

// Ids a side gives its own outgoing files. The peer only echoes ids back, so the two sides
// of a session of this system never use the same id, and a FileEnd can always be told apart.
enum class TransferRole { Viewer, Host };

// The clock of the 90-second stall limits; tests move it forward.
using TransferClock = std::function<std::chrono::steady_clock::time_point()>;

// One file being received.
struct IncomingFile {
  std::filesystem::path path;  // full path of the file being written
  std::string name;            // its file name in the folder
  std::uint64_t total = 0;     // size as offered (for rows written again after eviction)
  std::uint64_t written = 0;   // end offset of the last chunk written
  std::uint64_t acked = 0;     // byte count last sent in a FileAck
  int dir_fd = -1;             // the download folder, for renames relative to it
  int fd = -1;
};

// What a file's sender thread shares with the receive side.
struct OutgoingTransfer {
  std::atomic<std::uint64_t> acked{0};   // highest count the receiver acknowledged
  std::atomic<bool> cancelled{false};    // the receiver ended the file as not completed
  Locked<std::string> cancel_reason;     // its reason, set before `cancelled`
  std::atomic<bool> end_sent{false};     // this side's FileEnd already went out
  std::atomic<bool> finished{false};     // the sender thread has ended
};

// The receive side's disk work: its queue and the files it has open (in xfer.cpp).
struct TransferWriter;

struct TransferState {
  SharedHandle shared;
  MessageSink sink;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::set<std::uint32_t> incoming_ids;  // offered files the peer has not ended yet
  std::map<std::uint32_t, std::shared_ptr<OutgoingTransfer>> outgoing_acks;
  std::uint32_t next_id = 1;
  TransferRole role = TransferRole::Viewer;
  TransferClock clock;
  // One thread per file sent; finished ones are joined at the next send, the rest when the
  // state is released.
  std::vector<std::pair<std::shared_ptr<OutgoingTransfer>, std::jthread>> senders;
  std::shared_ptr<TransferWriter> writer;
  OwnedThread writer_thread;  // ends after the writes already queued

  TransferState() = default;
  TransferState(const TransferState&) = delete;
  TransferState& operator=(const TransferState&) = delete;
  // Raises stop, joins the sender threads, and keeps files still being received as
  // "<name>.unvollstaendig".
  ~TransferState();
};

// An empty state; ids of outgoing files start in the role's own range. An empty clock is
// the steady clock.
std::shared_ptr<TransferState> new_transfer_state(SharedHandle shared, MessageSink sink, TransferRole role,
                                                  TransferClock clock);

// Replaces the row with the same (id, incoming) in place, or appends it, first removing the
// oldest row when the list already holds 41.
void update_transfer_list(SharedState& shared, const TransferEntry& row);

// Starts sending one file (row at once; the file itself on a thread of its own).
void send_file(TransferState& state, const std::filesystem::path& path);

// The receive side of FileOffer, FileChunk, FileEnd and FileAck; other kinds are ignored.
void handle_transfer_msg(TransferState& state, SessionMsg message);

// Waits until every write queued so far is done (for callers off the runtime threads).
void wait_transfer_writes(TransferState& state);

// Test seam: called on the writer thread before each chunk is written.
void set_transfer_write_seam(TransferState& state, std::function<void()> seam);

// Session end: raises stop, tells the peer about every open file (FileEnd, not completed,
// "Sitzung beendet"), keeps partial received files as "<name>.unvollstaendig" and marks
// their rows. Off the runtime threads it returns when that is done; on a runtime thread the
// writer thread does it right after the writes already queued.
void abort_open_transfers(TransferState& state);

// The name an offered file is stored under: no folders, no control or reserved characters,
// no surrounding blanks or dots, at most 255 bytes (cut on a character boundary, extension
// kept); "datei" when nothing is left.
std::string safe_file_name(std::string_view offered);

// "stem (n).ext" for n >= 2, cut to fit 255 bytes.
std::string numbered_name(const std::string& name, unsigned n);

// "<name>.unvollstaendig", or "<name> (n).unvollstaendig" for n >= 2, cut to fit 255 bytes.
std::string incomplete_name(const std::string& name, unsigned n);

}  // namespace qx

#endif
