/*
 * Moves files both ways over a session's message sink, with bytes counted by cumulative
 * acknowledgements. Each file sent has its own thread that reads, emits chunks and pauses when too
 * much is unacknowledged; handle_transfer_msg feeds incoming acks and ends back to it through the
 * shared OutgoingTransfer. Received files take the other path: handle_transfer_msg queues a job
 * for each offer, chunk and end, and a single writer thread does the disk work in that order. Both
 * sides report into the shared transfer list, whose rows are keyed by id and direction. At session
 * end abort_open_transfers comes first, then the destructor of TransferState joins the threads.
 */
#include "session/xfer.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/runtime.h"

namespace qx {

// State shared between the thread that queues disk work and the writer thread. Jobs hold it by
// shared_ptr and use its own copies of `shared` and `sink`, so they need no access to
// TransferState.
struct TransferWriter {
  SharedHandle shared;
  MessageSink sink;
  std::mutex mutex;
  std::condition_variable_any wake;            // a job was queued
  std::condition_variable_any idle;            // a job was done
  std::deque<std::function<void()>> jobs;      // guarded by mutex
  // A running total, like `done`: wait_transfer_writes compares the two to learn when the jobs
  // queued so far have run.
  std::uint64_t queued = 0;                    // guarded by mutex
  std::uint64_t done = 0;                      // guarded by mutex
  std::function<void()> write_seam;            // guarded by mutex
  bool running = false;                        // guarded by mutex: a writer thread runs
  // Because no lock covers the map, other threads must queue a job to touch an open file;
  // handle_transfer_msg keeps incoming_ids as its own record of offered ids.
  std::map<std::uint32_t, IncomingFile> files; // only on the writer thread
};

namespace {

constexpr std::size_t NAME_LIMIT = 255;  // bytes of one file name on Linux file systems
constexpr const char* INCOMPLETE_SUFFIX = ".unvollstaendig";
// Splits the id space so that both sides can number files independently: the viewer uses 1 to
// 0x7FFFFFFF, the host 0x80000000 to 0xFFFFFFFF.
constexpr std::uint32_t HOST_FIRST_ID = 0x80000000u;

// Takes the error number as a value, so a caller that must clean up first can save errno before
// another call overwrites it.
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// An empty clock means the steady clock; a supplied one lets the stall limits run on a different
// time.
std::chrono::steady_clock::time_point now_of(const TransferClock& clock) {
  return clock ? clock() : std::chrono::steady_clock::now();
}

// Without a sink, or with an empty function in it, the message is dropped.
void emit(const MessageSink& sink, SessionMsg message) {
  if (sink && *sink) (*sink)(std::move(message));
}

// Cuts a UTF-8 text to at most `max` bytes without splitting a character.
std::string cut_utf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // Steps back while the first byte cut off is a continuation byte. For 61 C3 A9 and max 2, the
  // byte at 2 is A9, so the cut moves to 1 and only "a" remains.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// Splits at the last full stop unless it is the first character: (stem, ".ext").
std::pair<std::string, std::string> split_extension(const std::string& name) {
  // "a.tar.gz" gives ("a.tar", ".gz"); ".profile" stays whole with an empty extension.
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// `stem + middle + ext` within 255 bytes: the stem gives way first, a too long extension too.
std::string fit_name(const std::string& stem, const std::string& middle, const std::string& ext) {
  std::string tail = middle + ext;
  // Caps the tail at 127 bytes, so at least 128 bytes stay available for the stem. With the usual
  // ".txt" the tail is 4 bytes and the stem may keep 251.
  if (tail.size() >= NAME_LIMIT / 2) tail = cut_utf8(middle + ext, NAME_LIMIT / 2);
  return cut_utf8(stem, NAME_LIMIT - tail.size()) + tail;
}

// Decodes one code point of (already lossy-cleaned) UTF-8; invalid bytes count as one unit.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length; a stray continuation byte falls through to 1.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is read as a single byte, so the loop below cannot
  // run past the end.
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // Each further byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and then 0x20AC.
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Covers the Unicode spaces as well as the ASCII ones, since an offered name may carry either at
// its ends.
bool is_white(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The reverse of next_code_point: the ranges below 0x80, 0x800 and 0x10000 take one, two and three
// bytes, the rest four.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Strips matching characters from both ends only, leaving those inside the text; a text made up of
// them entirely becomes empty.
std::string trim_code_points(const std::u32string& cps, bool (*drop)(char32_t)) {
  std::size_t b = 0, e = cps.size();
  while (b < e && drop(cps[b])) ++b;
  while (e > b && drop(cps[e - 1])) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) append_utf8(out, cps[i]);
  return out;
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) out += next_code_point(s, i);
  return out;
}

// Row helpers -------------------------------------------------------------------------------

// Applies `change` to the row (id, incoming); false when there is none.
template <class F>
bool change_row(SharedState& shared, std::uint32_t id, bool incoming, F change) {
  // `change` runs under the list lock, so it must not call anything that takes that lock again.
  // Direction is part of the key because a sent and a received file are separate rows even with
  // equal ids.
  auto list = shared.transfer_list.lock();
  for (auto& row : *list) {
    if (row.id == id && row.incoming == incoming) {
      change(row);
      return true;
    }
  }
  return false;
}

// Closes the file and keeps it as "<name>.unvollstaendig" (never replacing another file).
void keep_incomplete(IncomingFile& file) {
  // Both descriptors are set to -1 after closing, which makes a second call harmless and lets
  // on_end close the file itself beforehand.
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  if (file.dir_fd < 0) return;
  for (unsigned n = 1; n <= 9999; ++n) {
    std::string target = incomplete_name(file.name, n);
    // Names are resolved against the directory opened for the offer, so the file is still found if
    // the directory has been moved meanwhile.
    if (::renameat2(file.dir_fd, file.name.c_str(), file.dir_fd, target.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno == EINVAL || errno == ENOSYS) {  // file system without RENAME_NOREPLACE
      // A hard link also fails with EEXIST when the target exists, so nothing is replaced here
      // either; the old name goes only after the link is made.
      if (::linkat(file.dir_fd, file.name.c_str(), file.dir_fd, target.c_str(), 0) == 0) {
        ::unlinkat(file.dir_fd, file.name.c_str(), 0);
        break;
      }
    }
    // Just a taken name is worth another number. On other errors the file keeps the name it was
    // received under.
    if (errno != EEXIST) break;
  }
  ::close(file.dir_fd);
  file.dir_fd = -1;
}

void close_dir(IncomingFile& file) {
  if (file.dir_fd >= 0) ::close(file.dir_fd);
  file.dir_fd = -1;
}

// Sending -----------------------------------------------------------------------------------

struct SenderJob {
  // Everything a sender thread needs, held by value or shared ownership, so it reads nothing from
  // TransferState while that is in use elsewhere. `stop` is common to the session's senders,
  // `transfer` belongs to this file.
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t size = 0;
  std::filesystem::path path;
  SharedHandle shared;
  MessageSink sink;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<OutgoingTransfer> transfer;
  TransferClock clock;
};

void sender_failed(const SenderJob& job, const std::string& reason) {
  update_transfer_list(*job.shared, {job.name, reason, job.size, 0, job.id, false, true});
  // The exchange lets whichever comes first, this thread or abort_open_transfers, send the failing
  // FileEnd, and keeps the other from repeating it.
  if (!job.transfer->end_sent.exchange(true)) emit(job.sink, msg::FileEnd{job.id, false, reason});
}

// The receiver ended the file: its reason is the row's last word.
void sender_cancelled(const SenderJob& job, std::uint64_t sent) {
  update_transfer_list(*job.shared, {job.name, job.transfer->cancel_reason.get(), job.size, sent, job.id, false, true});
}

// Sends one file in three stages: offer, chunks within the window, then FileEnd and a wait for the
// last acknowledgements. Cancellation and session stop are polled throughout, so a join returns
// soon after either is set.
void file_sender_thread(SenderJob job) {
  using namespace std::chrono_literals;
  // Declared before the descriptor's closer and therefore destroyed after it: on every return path
  // the file is already closed when send_file sees the flag and joins this thread.
  struct Finished {
    std::atomic<bool>& flag;
    ~Finished() { flag = true; }
  } finished{job.transfer->finished};
  int fd = ::open(job.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    sender_failed(job, errno_text(errno));
    return;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // Goes out only once the file is open, so a file that cannot be read is never offered.
  emit(job.sink, msg::FileOffer{job.id, job.size, job.name});
  std::uint64_t sent = 0;
  std::uint64_t last_ack = 0;
  auto since = now_of(job.clock);
  std::vector<std::uint8_t> buffer(TRANSFER_CHUNK);
  auto& acked = job.transfer->acked;
  auto& cancelled = job.transfer->cancelled;

  for (;;) {
    if (cancelled) return sender_cancelled(job, sent);
    if (*job.stop) return sender_failed(job, "Sitzung beendet");
    for (;;) {
      std::uint64_t a = acked.load();
      // An acknowledgement comes from the other side and may exceed `sent`; testing that first
      // keeps the unsigned subtraction from wrapping round to a huge value.
      if (!(sent > a && sent - a >= TRANSFER_WINDOW)) break;
      if (cancelled) return sender_cancelled(job, sent);
      if (*job.stop) return sender_failed(job, "Sitzung beendet");
      // Each change in the acknowledged count restarts the stall clock, so a slow receiver is
      // tolerated as long as it makes progress.
      if (a != last_ack) {
        last_ack = a;
        since = now_of(job.clock);
      } else if (now_of(job.clock) - since > TRANSFER_STALL_LIMIT) {
        return sender_failed(job, "Gegenstelle antwortet nicht");
      }
      std::this_thread::sleep_for(3ms);
    }
    ssize_t n;
    // A read interrupted by a signal is repeated rather than taken for a failure.
    do n = ::read(fd, buffer.data(), buffer.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return sender_failed(job, errno_text(errno));
    if (n == 0) break;
    // The offset is the count before this chunk, so the first carries 0. Only the `n` bytes read
    // are copied, as a read may return less than the buffer holds.
    emit(job.sink, msg::FileChunk{job.id, sent, Bytes(buffer.begin(), buffer.begin() + n)});
    sent += static_cast<std::uint64_t>(n);
    update_transfer_list(*job.shared, {job.name, "", job.size, sent, job.id, false, false});
    std::this_thread::sleep_for(1ms);
  }

  // Marked before the emit, so that abort_open_transfers on another thread does not add a failing
  // FileEnd during the wait below.
  job.transfer->end_sent = true;
  emit(job.sink, msg::FileEnd{job.id, true, ""});
  last_ack = acked.load();
  since = now_of(job.clock);
  // Compares with the bytes really read, not the size offered, because the file may have changed
  // since then. An empty file has sent 0 and skips the wait.
  while (acked.load() < sent && !*job.stop && !cancelled) {
    std::uint64_t a = acked.load();
    if (a != last_ack) {
      last_ack = a;
      since = now_of(job.clock);
    } else if (now_of(job.clock) - since > TRANSFER_STALL_LIMIT) {
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (cancelled) return sender_cancelled(job, sent);
  std::uint64_t a = acked.load();
  // With 1000 bytes sent and 600 acknowledged when the wait gives up, the row ends as "nur 600 von
  // 1000 Bytes bestaetigt"; a full count leaves the status empty.
  std::string status = a >= sent ? std::string() : fmt::format("nur {} von {} Bytes bestaetigt", a, sent);
  update_transfer_list(*job.shared, {job.name, status, job.size, std::min(sent, a), job.id, false, true});
}

// Receiving ---------------------------------------------------------------------------------

// The receiver's report on a file this side sends.
void on_outgoing_end(SharedState& shared, const msg::FileEnd& end, OutgoingTransfer* outgoing) {
  if (!end.completed && outgoing) {
    // The reason is stored before the flag is raised, because the sender thread reads it as soon
    // as it sees `cancelled`.
    outgoing->cancel_reason.set(end.reason);
    outgoing->cancelled = true;
  }
  // The row is marked here too, which also covers an end whose transfer is not known and
  // `outgoing` is null.
  change_row(shared, end.id, false, [&](TransferEntry& row) {
    row.done = true;
    if (!end.completed) row.status = end.reason;
  });
}

// `count` is the total received so far, not the increase since the last acknowledgement.
void send_ack(TransferWriter& state, std::uint32_t id, std::uint64_t count) {
  emit(state.sink, msg::FileAck{id, count});
}

void on_offer(TransferWriter& state, msg::FileOffer offer) {
  std::filesystem::path dir = state.shared->download_dir.get();
  std::error_code ec;
  // The error is not examined here: if the directory is still missing, the open below fails and
  // supplies the reason for the refusal.
  std::filesystem::create_directories(dir, ec);
  std::string safe = safe_file_name(offer.name);

  // Tells the sender to stop and leaves a finished row with the reason. No entry is made in
  // `files`, so chunks already on their way are dropped by on_chunk.
  auto refuse = [&](const std::string& reason) {
    emit(state.sink, msg::FileEnd{offer.id, false, reason});
    update_transfer_list(*state.shared, {safe, reason, offer.size, 0, offer.id, true, true});
  };

  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return refuse(errno_text(errno));

  std::string chosen;
  int fd = -1;
  // O_EXCL makes creation fail if the name exists and O_NOFOLLOW rejects a symbolic link, so an
  // offer cannot overwrite a file already there.
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  for (unsigned n = 1; n <= 9999 && fd < 0; ++n) {
    // For "a.txt" the attempts are "a.txt", "a (2).txt", "a (3).txt" and so on; an error other
    // than a taken name ends the search.
    chosen = n == 1 ? safe : numbered_name(safe, n);
    fd = ::openat(dir_fd, chosen.c_str(), flags, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  // Reached with EEXIST only when all 9999 names were taken; one last attempt appends the process
  // id, as in "a.txt.1234".
  if (fd < 0 && errno == EEXIST) {
    chosen = fit_name(safe, "", fmt::format(".{}", ::getpid()));
    fd = ::openat(dir_fd, chosen.c_str(), flags, 0666);
  }
  if (fd < 0) {
    // Saved first, since close may change errno.
    int err = errno;
    ::close(dir_fd);
    return refuse(errno_text(err));
  }

  // The id may be offered again while its file is open. The earlier file is kept as incomplete,
  // and only now, so that a refused second offer leaves it untouched.
  auto old = state.files.find(offer.id);
  if (old != state.files.end()) {
    keep_incomplete(old->second);
    state.files.erase(old);
  }
  IncomingFile file;
  file.path = dir / chosen;
  file.name = chosen;
  file.total = offer.size;
  file.dir_fd = dir_fd;
  file.fd = fd;
  state.files.emplace(offer.id, std::move(file));
  update_transfer_list(*state.shared, {chosen, "", offer.size, 0, offer.id, true, false});
}

// Writes all bytes at `offset`; an error text on failure.
std::optional<std::string> write_at(int fd, std::uint64_t offset, const Bytes& data) {
  constexpr auto max_off = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  // Subtracting from the maximum instead of adding to the offset avoids overflow; the offset comes
  // from the other side and could be near the 64-bit limit.
  if (offset > max_off || data.size() > max_off - offset) return std::string("Schreibfehler");
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as a failure, otherwise the loop would repeat forever without progress.
    // Shorter writes continue from the new offset.
    if (n <= 0) return n < 0 ? errno_text(errno) : std::string("Schreibfehler");
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

void on_chunk(TransferWriter& state, msg::FileChunk chunk) {
  auto it = state.files.find(chunk.id);
  // The id stays in incoming_ids until a FileEnd, so chunks of a refused or failed file still get
  // this far.
  if (it == state.files.end()) return;
  IncomingFile& file = it->second;
  std::function<void()> seam;
  {
    std::lock_guard lock(state.mutex);
    // Copied under the lock but called outside it, so a seam that blocks holds up the writer and
    // not the threads queueing work.
    seam = state.write_seam;
  }
  if (seam) seam();
  if (auto error = write_at(file.fd, chunk.offset, chunk.data)) {
    // Copied out because erasing the entry destroys `file` before the row is updated.
    std::string name = file.name;
    std::uint64_t total = file.total, written = file.written;
    keep_incomplete(file);
    state.files.erase(it);
    emit(state.sink, msg::FileEnd{chunk.id, false, *error});
    update_transfer_list(*state.shared, {name, *error, total, written, chunk.id, true, true});
    return;
  }
  file.written = chunk.offset + chunk.data.size();
  // Acknowledges once enough new bytes have gathered rather than for each chunk; the remainder is
  // covered by the ack in on_end.
  if (file.written > file.acked && file.written - file.acked >= TRANSFER_ACK_STEP) {
    file.acked = file.written;
    send_ack(state, chunk.id, file.written);
  }
  std::uint64_t written = file.written;
  // The row may be gone, since update_transfer_list drops the oldest when the list is full; it is
  // then added anew.
  if (!change_row(*state.shared, chunk.id, true, [&](TransferEntry& row) { row.progress = written; })) {
    update_transfer_list(*state.shared, {file.name, "", file.total, written, chunk.id, true, false});
  }
}

void on_end(TransferWriter& state, msg::FileEnd end, std::shared_ptr<OutgoingTransfer> outgoing) {
  auto it = state.files.find(end.id);
  if (it != state.files.end()) {
    // Taken out of the map first, so whichever branch follows, the writer no longer counts this
    // file as open.
    IncomingFile file = std::move(it->second);
    state.files.erase(it);
    TransferEntry row{file.name, "", file.total, file.written, end.id, true, true};
    if (end.completed) {
      // Close can report a write error that surfaced late, so success is acknowledged only after
      // it returns 0. The descriptor is not closed again in either case.
      int rc = ::close(file.fd);
      file.fd = -1;
      if (rc != 0) {
        std::string reason = errno_text(errno);
        keep_incomplete(file);
        emit(state.sink, msg::FileEnd{end.id, false, reason});
        row.status = reason;
      } else {
        close_dir(file);
        // This final count releases the sender, which waits after its FileEnd until everything
        // sent is acknowledged.
        send_ack(state, end.id, file.written);
      }
    } else {
      // The sender gave the file up, so the partial file is deleted; those cut short by a write
      // error or the session's end are kept under the incomplete name.
      send_ack(state, end.id, file.written);
      row.status = end.reason.empty() ? std::string("abgebrochen") : end.reason;
      ::close(file.fd);
      file.fd = -1;
      ::unlinkat(file.dir_fd, file.name.c_str(), 0);
      close_dir(file);
    }
    update_transfer_list(*state.shared, row);
    return;
  }
  // No file is open under this id, for example because its offer was refused. If it is no transfer
  // of this side either, no row matches and nothing happens.
  on_outgoing_end(*state.shared, end, outgoing.get());
}

// Session end for the files being received.
void abort_incoming(TransferWriter& state) {
  // Remembered because `files` is emptied before the rows are updated; the disk work is thus
  // finished before the list lock is taken.
  std::vector<std::uint32_t> ids;
  for (auto& [id, file] : state.files) {
    ids.push_back(id);
    emit(state.sink, msg::FileEnd{id, false, "Sitzung beendet"});
    keep_incomplete(file);
  }
  state.files.clear();
  auto list = state.shared->transfer_list.lock();
  for (auto& row : *list) {
    if (row.incoming && !row.done && std::find(ids.begin(), ids.end(), row.id) != ids.end()) {
      row.done = true;
      row.status = "Sitzung beendet";
    }
  }
}

void run_writer(std::stop_token stop, std::shared_ptr<TransferWriter> w);

// Queues disk work for the writer thread, starting it when it is not running; the caller's
// lock is never held while the work runs.
void enqueue(TransferState& state, std::function<void()> job) {
  TransferWriter& w = *state.writer;
  bool start = false;
  {
    std::lock_guard lock(w.mutex);
    w.jobs.push_back(std::move(job));
    ++w.queued;
    // Decided under the same lock in which run_writer clears the flag: either the running writer
    // still sees this job, or a new thread is started. As writer_thread is assigned without the
    // lock, calls for one state must not overlap.
    start = !std::exchange(w.running, true);
  }
  if (start) state.writer_thread = OwnedThread(run_writer, state.writer);  // the ended one is joined
  else w.wake.notify_one();
}

// Runs the queued jobs in order and ends when nothing is queued and no file is open. Asked to
// stop, it finishes the jobs already queued and keeps files still being received as
// "<name>.unvollstaendig".
void run_writer(std::stop_token stop, std::shared_ptr<TransferWriter> w) {
  ::pthread_setname_np(::pthread_self(), "xferwrite");
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(w->mutex);
      // Sleeps only while a file is open and nothing is queued. With no file open it falls through
      // and the thread ends, to be started again by the next job.
      w->wake.wait(lock, stop, [&] { return !w->jobs.empty() || w->files.empty(); });
      if (w->jobs.empty()) {
        // Finds files here only after a stop request; in the ordinary ending the map is already
        // empty.
        for (auto& [id, file] : w->files) keep_incomplete(file);
        w->files.clear();
        w->running = false;
        break;
      }
      job = std::move(w->jobs.front());
      w->jobs.pop_front();
    }
    job();
    {
      std::lock_guard lock(w->mutex);
      // Counted after the job has run, so wait_transfer_writes returns with the work done and not
      // merely begun.
      ++w->done;
    }
    w->idle.notify_all();
  }
}

void on_ack(TransferState& state, msg::FileAck ack) {
  auto out = state.outgoing_acks.find(ack.id);
  if (out != state.outgoing_acks.end()) {
    auto& acked = out->second->acked;
    std::uint64_t current = acked.load();
    // Raises the count to the larger value and never lowers it: at 500 an ack of 300 changes
    // nothing, one of 800 sets 800. A failed exchange reloads `current` and the test is repeated.
    while (current < ack.received && !acked.compare_exchange_weak(current, ack.received)) {
    }
  }
  change_row(*state.shared, ack.id, false, [&](TransferEntry& row) {
    // A total of 0 says nothing about completion, so that row is left to the sender thread to
    // finish.
    if (row.total != 0 && ack.received >= row.total) {
      row.done = true;
      row.progress = row.total;
    }
  });
}

}  // namespace

// -------------------------------------------------------------------------------------------

std::string safe_file_name(std::string_view offered) {
  // Both separators count, so a path from either kind of system is cut to its last part:
  // "..\dir\a?.txt" becomes "a?.txt" here and "a_.txt" below.
  auto slash = offered.find_last_of("/\\");
  if (slash != std::string_view::npos) offered = offered.substr(slash + 1);
  std::u32string cps = code_points(offered);
  for (auto& c : cps) {
    bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    if (control || std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos) c = U'_';
  }
  std::string name = trim_code_points(cps, is_white);
  // Names such as "." and ".." become empty here and end as "datei"; leading dots go as well, so
  // ".profile" is stored as "profile".
  name = trim_code_points(code_points(name), [](char32_t c) { return c == U'.'; });
  if (name.empty()) return "datei";
  if (name.size() > NAME_LIMIT) {
    auto [stem, ext] = split_extension(name);
    name = fit_name(stem, "", ext);
  }
  return name;
}

// The number goes before the extension, so "a.txt" with 2 gives "a (2).txt" and keeps its file
// type.
std::string numbered_name(const std::string& name, unsigned n) {
  auto [stem, ext] = split_extension(name);
  return fit_name(stem, fmt::format(" ({})", n), ext);
}

std::string incomplete_name(const std::string& name, unsigned n) {
  return fit_name(name, n <= 1 ? std::string() : fmt::format(" ({})", n), INCOMPLETE_SUFFIX);
}

void update_transfer_list(SharedState& shared, const TransferEntry& row) {
  auto list = shared.transfer_list.lock();
  for (auto& existing : *list) {
    if (existing.id == row.id && existing.incoming == row.incoming) {
      existing = row;
      return;
    }
  }
  // A new row pushes out the one at the front, the oldest, once the limit is reached; replacing a
  // row above keeps its place.
  if (list->size() >= TRANSFER_LIST_MAX) list->erase(list->begin());
  list->push_back(row);
}

std::shared_ptr<TransferState> new_transfer_state(SharedHandle shared, MessageSink sink, TransferRole role,
                                                  TransferClock clock) {
  auto state = std::make_shared<TransferState>();
  state->shared = std::move(shared);
  state->sink = std::move(sink);
  state->role = role;
  state->next_id = role == TransferRole::Host ? HOST_FIRST_ID : 1;
  state->clock = std::move(clock);
  // Only the state is made here; its thread starts with the first queued job.
  state->writer = std::make_shared<TransferWriter>();
  state->writer->shared = state->shared;
  state->writer->sink = state->sink;
  return state;
}

TransferState::~TransferState() {
  *stop = true;
  // `stop` has to be set before this join, or a sender waiting for acknowledgements would hold it
  // up until its stall limit.
  senders.clear();  // joins
  writer_thread.release();  // finishes the queued writes, then keeps open files incomplete
}

void wait_transfer_writes(TransferState& state) {
  if (!state.writer) return;
  TransferWriter& w = *state.writer;
  std::unique_lock lock(w.mutex);
  // Fixes the goal at the jobs queued by now: with 7 queued and 5 done it returns at 7, even if
  // more arrive. Called from a job it would wait for itself.
  std::uint64_t target = w.queued;
  w.idle.wait(lock, [&] { return w.done >= target; });
}

void set_transfer_write_seam(TransferState& state, std::function<void()> seam) {
  std::lock_guard lock(state.writer->mutex);
  state.writer->write_seam = std::move(seam);
}

void send_file(TransferState& state, const std::filesystem::path& path) {
  std::uint32_t id = state.next_id;
  std::uint32_t first = state.role == TransferRole::Host ? HOST_FIRST_ID : 1;
  std::uint32_t last = state.role == TransferRole::Host ? 0xFFFFFFFFu : HOST_FIRST_ID - 1;
  // Wraps within the side's own half: the viewer goes from 0x7FFFFFFF back to 1, the host from
  // 0xFFFFFFFF to 0x80000000. The id is used up even if the file fails below, because its row
  // needs one.
  state.next_id = (id < first || id >= last) ? first : id + 1;

  std::string name;
  auto file_name = path.filename();
  if (!file_name.empty() && file_name != "." && file_name != "..") {
    const std::string& raw = file_name.native();
    // Linux file names are plain bytes and need not be valid UTF-8, while the message and the list
    // carry text.
    name = utf8_lossy({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
  } else {
    name = "datei";
  }

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    update_transfer_list(*state.shared, {name, errno_text(errno), 0, 0, id, false, true});
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    update_transfer_list(*state.shared, {name, "Ordner werden (noch) nicht uebertragen", 0, 0, id, false, true});
    return;
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  auto transfer = std::make_shared<OutgoingTransfer>();
  // Registered before the thread starts, so the first acknowledgement or cancellation already
  // finds its transfer.
  state.outgoing_acks[id] = transfer;
  update_transfer_list(*state.shared, {name, "", size, 0, id, false, false});
  SenderJob job{id, name, size, path, state.shared, state.sink, state.stop, transfer, state.clock};
  std::erase_if(state.senders, [](auto& s) { return s.first->finished.load(); });  // joins them
  // The thread does not look at the jthread's own stop token; it ends early through the shared
  // `stop` flag or `cancelled`.
  state.senders.emplace_back(transfer, std::jthread(file_sender_thread, std::move(job)));
}

void handle_transfer_msg(TransferState& state, SessionMsg message) {
  std::visit(
      [&](auto&& m) {
        using T = std::decay_t<decltype(m)>;
        // Captured by each job, which keeps the writer's state alive until the job has run.
        auto w = state.writer;
        if constexpr (std::is_same_v<T, msg::FileOffer>) {
          // Noted at once, while the file itself is opened later on the writer thread; chunks
          // arriving in between are queued behind the offer.
          state.incoming_ids.insert(m.id);
          enqueue(state, [w, offer = std::move(m)]() mutable { on_offer(*w, std::move(offer)); });
        } else if constexpr (std::is_same_v<T, msg::FileChunk>) {
          if (!state.incoming_ids.contains(m.id)) return;  // no open file: dropped
          enqueue(state, [w, chunk = std::move(m)]() mutable { on_chunk(*w, std::move(chunk)); });
        } else if constexpr (std::is_same_v<T, msg::FileEnd>) {
          auto out = state.outgoing_acks.find(m.id);
          std::shared_ptr<OutgoingTransfer> outgoing = out == state.outgoing_acks.end() ? nullptr : out->second;
          // An id not being received means the end concerns a file this side sends. That needs no
          // disk work and is handled directly.
          if (state.incoming_ids.erase(m.id) == 0) return on_outgoing_end(*state.shared, m, outgoing.get());
          // Goes through the same queue as the chunks, so the file is closed only after those
          // before it are written.
          enqueue(state, [w, end = std::move(m), outgoing]() mutable { on_end(*w, std::move(end), outgoing); });
        } else if constexpr (std::is_same_v<T, msg::FileAck>) {
          on_ack(state, m);
        }
      },
      message);
}

void abort_open_transfers(TransferState& state) {
  *state.stop = true;
  for (auto& [id, transfer] : state.outgoing_acks) {
    // In both cases the other side has its answer already: the sender finished, or the receiver
    // itself ended the file.
    if (transfer->finished || transfer->cancelled) continue;
    if (!transfer->end_sent.exchange(true)) emit(state.sink, msg::FileEnd{id, false, "Sitzung beendet"});
  }
  // Chunks that arrive from now on are dropped before they reach the queue.
  state.incoming_ids.clear();
  auto w = state.writer;
  {
    std::lock_guard lock(w->mutex);
    if (!w->running) return;  // no file open, nothing queued
  }
  enqueue(state, [w] { abort_incoming(*w); });
  // Blocking would hold up a runtime thread, so there the job finishes in the background;
  // elsewhere the files are closed on return.
  if (!on_runtime_thread()) wait_transfer_writes(state);
}

}  // namespace qx
