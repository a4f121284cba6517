// File transfer: safe names, the files a receiver creates, pacing and ends of both sides.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/runtime.h"
#include "session/xfer.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests the transfer state from its two ends, each held by a Side that owns a temporary folder, a
// SharedState and a record of the messages sent. Receiver tests feed messages by hand to one Side;
// the sending tests mostly join two Sides, through a Link or a forward callback, so offers, chunks
// and acknowledgements cross threads. Outcomes are read from the disk, the transfer list rows and
// the recorded messages. Sending goes on in the background, so tests poll with eventually. A state
// must be installed before anything is sent, and released before its Side goes away.
fs::path make_temp_dir() {
  std::string templ = (fs::temp_directory_path() / "qx-xfer-XXXXXX").string();
  return fs::path(::mkdtemp(templ.data()));
}

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The i / 251 term keeps the bytes from repeating every 256, so a chunk stored at the wrong offset
// shows up in a comparison. Byte 0 is 0, byte 256 is 1 and byte 65536 is 5 (65536 / 251 = 261, and
// 261 & 0xFF = 5).
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

// Waits up to 10 s for a condition that other threads make true.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check, for a condition that came true during the final sleep.
  return cond();
}

// One side: its shared state, download folder, and every message its transfer state sent.
struct Side {
  fs::path dir = make_temp_dir();
  SharedHandle shared = std::make_shared<SharedState>();
  std::mutex mutex;
  std::vector<SessionMsg> sent;  // guarded by mutex
  std::function<void(SessionMsg)> forward;  // set by Link

  // Only the path is set here. The folder itself is not created, so tests can check when the
  // receiver makes it, or put something else in its place first.
  Side() { shared->download_dir.set(dir / "downloads"); }
  ~Side() {
    // The state goes first: its sink points to this Side and its open files lie in dir, so both
    // must still exist while it shuts down.
    shared->transfer_state.set(nullptr);
    fs::remove_all(dir);
  }
  // The sink captures this, so the Side must outlive every state installed with it.
  MessageSink sink() {
    return std::make_shared<const std::function<void(SessionMsg)>>([this](SessionMsg m) {
      std::function<void(SessionMsg)> f;
      {
        // The message is recorded before it is forwarded, so whoever sees its effect on the peer
        // also finds it in sent. forward is copied under the lock but called after it, because the
        // call may run the peer's whole handling, and messages() would block for that time.
        std::lock_guard lock(mutex);
        sent.push_back(m);
        f = forward;
      }
      if (f) f(std::move(m));
    });
  }
  void install(TransferRole role, TransferClock clock = {}) {
    shared->transfer_state.set(new_transfer_state(shared, sink(), role, std::move(clock)));
  }
  // Hands the message over and waits for the writes it queued, so checks see the disk.
  void handle(SessionMsg m) {
    auto st = shared->transfer_state.lock();
    // Without a state, before install or after a release, the message is dropped.
    if (!*st) return;
    handle_transfer_msg(**st, std::move(m));
    wait_transfer_writes(**st);
  }
  // Needs an installed state: unlike handle, this does not check for one.
  void send(const fs::path& p) {
    auto st = shared->transfer_state.lock();
    send_file(**st, p);
  }
  // Returns a copy, so callers can loop over it while other threads still append to sent.
  std::vector<SessionMsg> messages() {
    std::lock_guard lock(mutex);
    return sent;
  }
  template <class T>
  std::vector<T> of_kind() {
    std::vector<T> out;
    for (auto& m : messages())
      if (auto* p = std::get_if<T>(&m)) out.push_back(*p);
    return out;
  }
  // The id alone does not name a row, as an incoming and an outgoing transfer may share one; the
  // direction is part of the key. Gives a copy, or nullopt when no row matches.
  std::optional<TransferEntry> row(std::uint32_t id, bool incoming) {
    for (auto& r : shared->transfer_list.get())
      if (r.id == id && r.incoming == incoming) return r;
    return std::nullopt;
  }
  fs::path downloads() { return dir / "downloads"; }
};

// Two sides wired back to back: each side's messages reach the other through a queue and a
// pump thread, the way the session queues decouple them.
struct Link {
  Side& a;
  Side& b;
  Sender<SessionMsg> to_b, to_a;
  std::jthread pump_b, pump_a;

  Link(Side& a_, Side& b_) : a(a_), b(b_) {
    auto [sb, rb] = make_queue<SessionMsg>();
    auto [sa, ra] = make_queue<SessionMsg>();
    to_b = sb;
    to_a = sa;
    // Set without taking the mutex, so a Link has to be built before either side starts to send.
    a.forward = [q = to_b](SessionMsg m) { q.send(std::move(m)); };
    b.forward = [q = to_a](SessionMsg m) { q.send(std::move(m)); };
    pump_b = std::jthread([this, r = std::move(rb)]() mutable {
      while (auto m = r.recv()) b.handle(std::move(*m));
    });
    pump_a = std::jthread([this, r = std::move(ra)]() mutable {
      while (auto m = r.recv()) a.handle(std::move(*m));
    });
  }
  ~Link() {
    {
      // The sink reads forward under this mutex on other threads, so it is cleared under it too.
      // This also drops the copy of the sender that the lambda holds.
      std::lock_guard la(a.mutex);
      a.forward = nullptr;
    }
    {
      std::lock_guard lb(b.mutex);
      b.forward = nullptr;
    }
    // With the last senders gone, recv returns nothing and the pump loops end. It must happen
    // here: members are destroyed in reverse order, so the jthreads would otherwise be joined
    // while to_a and to_b still kept the queues open.
    to_a = {};
    to_b = {};
  }
};

// Names ---------------------------------------------------------------------------------------

TEST(XferNames, OfferedNamesBecomeSafeNamesInTheFolder) {
  struct Case {
    std::string offered, stored;
  };
  std::string long_stem(300, 'a');
  std::string umlaut_stem;
  for (int i = 0; i < 130; ++i) umlaut_stem += "\xC3\xA4";  // 260 bytes of 'ä'
  // Only the part after the last slash or backslash counts, forbidden and control characters each
  // become one underscore, and spaces and dots at the ends go. If nothing is left, the name is
  // "datei". The limit is 255 bytes with the extension: 4 bytes for ".pdf" leave 251 for the stem,
  // which two-byte characters can fill only up to 250.
  const Case cases[] = {
      {"../../briefe/brief.txt", "brief.txt"},
      {"C:\\Daten\\bericht.pdf", "bericht.pdf"},
      {"a:b*c?.txt", "a_b_c_.txt"},
      {" ..hidden.. ", "hidden"},
      {"...", "datei"},
      {"", "datei"},
      {"../x", "x"},
      {"C:\\x", "x"},
      {"..", "datei"},
      {"a/", "datei"},
      {std::string("a\x01" "b\x1f" "c\x7f" ".txt"), "a_b_c_.txt"},
      {"x\xC2\x85y", "x_y"},  // U+0085 is a C1 control
      {"<>|\".txt", "____.txt"},
      {long_stem + ".pdf", std::string(251, 'a') + ".pdf"},
      {umlaut_stem + ".txt", umlaut_stem.substr(0, 250) + ".txt"},  // 251 would split a character
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.offered), c.stored) << "offered: " << c.offered;
}

// The number goes before the last dot, so "archiv.tar.gz" keeps only ".gz" behind it, and the
// leading dot of ".profile" does not start an extension.
TEST(XferNames, NumberedAndIncompleteNamesStayWithin255Bytes) {
  EXPECT_EQ(numbered_name("bild.jpg", 2), "bild (2).jpg");
  EXPECT_EQ(numbered_name("Makefile", 2), "Makefile (2)");
  EXPECT_EQ(numbered_name("archiv.tar.gz", 2), "archiv.tar (2).gz");
  EXPECT_EQ(numbered_name(".profile", 3), ".profile (3)");
  EXPECT_EQ(incomplete_name("a.txt", 1), "a.txt.unvollstaendig");
  EXPECT_EQ(incomplete_name("a.txt", 2), "a.txt (2).unvollstaendig");
  // 251 + 4 bytes is already the limit. " (9999)" needs 7 more, so the stem shrinks to 244: 244 +
  // 7 + 4 = 255. The suffix ".unvollstaendig" takes 15 bytes and leaves 240 for the name.
  std::string longest(251, 'b');
  longest += ".txt";
  EXPECT_EQ(numbered_name(longest, 9999).size(), 255u);
  EXPECT_EQ(numbered_name(longest, 9999).substr(numbered_name(longest, 9999).size() - 11), " (9999).txt");
  EXPECT_EQ(incomplete_name(longest, 1).size(), 255u);
}

// Receiving -----------------------------------------------------------------------------------

TEST(XferReceive, RepeatedOffersGetNumberedNames) {
  Side s;
  s.install(TransferRole::Host);
  const char* offers[] = {"bild.jpg", "bild.jpg", "bild.jpg", "Makefile", "Makefile", "archiv.tar.gz",
                          "archiv.tar.gz"};
  std::uint32_t id = 1;
  // No FileEnd follows. The file is created under its final name as soon as it is offered, so the
  // next offer of that name already finds it taken.
  for (auto* name : offers) s.handle(msg::FileOffer{id++, 0, name});
  for (auto* stored : {"bild.jpg", "bild (2).jpg", "bild (3).jpg", "Makefile", "Makefile (2)", "archiv.tar.gz",
                       "archiv.tar (2).gz"}) {
    EXPECT_TRUE(fs::is_regular_file(s.downloads() / stored)) << stored;
  }
  EXPECT_EQ(s.row(2, true)->name, "bild (2).jpg");
}

TEST(XferReceive, PlantedSymlinkAndExistingFilesAreNeverWrittenThrough) {
  Side s;
  fs::create_directories(s.downloads());
  fs::path outside = s.dir / "outside.txt";
  write_file(outside, "geheim");
  fs::create_symlink(outside, s.downloads() / "brief.txt");
  // A check that follows links, such as fs::exists, would call this name free, and a plain open
  // for writing would then create the link's target. The receiver has to pass over both links and
  // the old file, which leads it to "brief (4).txt".
  fs::create_symlink(s.dir / "nowhere", s.downloads() / "brief (2).txt");  // dangling
  write_file(s.downloads() / "brief (3).txt", "alt");
  s.install(TransferRole::Host);

  s.handle(msg::FileOffer{7, 3, "brief.txt"});
  s.handle(msg::FileChunk{7, 0, Bytes{'n', 'e', 'u'}});
  s.handle(msg::FileEnd{7, true, ""});

  EXPECT_EQ(read_file(outside), "geheim");
  EXPECT_FALSE(fs::exists(s.dir / "nowhere"));
  EXPECT_EQ(read_file(s.downloads() / "brief (3).txt"), "alt");
  EXPECT_EQ(read_file(s.downloads() / "brief (4).txt"), "neu");
  EXPECT_EQ(s.row(7, true)->name, "brief (4).txt");
}

TEST(XferReceive, AcknowledgesEvery512KiBAndOnceAtTheEnd) {
  Side s;
  s.install(TransferRole::Host);
  std::string content = pattern(1200 * 1024);
  s.handle(msg::FileOffer{3, content.size(), "daten.bin"});
  for (std::size_t off = 0; off < content.size(); off += TRANSFER_CHUNK) {
    std::size_t n = std::min<std::size_t>(TRANSFER_CHUNK, content.size() - off);
    // Chunks carry their own byte offset; the last one is cut to what remains of the content.
    s.handle(msg::FileChunk{3, off, Bytes(content.begin() + off, content.begin() + off + n)});
  }
  s.handle(msg::FileEnd{3, true, ""});
  std::vector<std::uint64_t> acks;
  for (auto& a : s.of_kind<msg::FileAck>()) acks.push_back(a.received);
  // received is a running total, not the size of a step. 1200 KiB crosses 512 KiB and 1024 KiB,
  // and the last 176 KiB are acknowledged with the end, at 1228800.
  EXPECT_EQ(acks, (std::vector<std::uint64_t>{524288, 1048576, 1228800}));
  EXPECT_EQ(read_file(s.downloads() / "daten.bin"), content);
  auto row = s.row(3, true);
  EXPECT_TRUE(row->done);
  EXPECT_EQ(row->progress, 1228800u);
  EXPECT_EQ(row->status, "");
}

TEST(XferReceive, SenderAbortDeletesThePartialFile) {
  Side s;
  s.install(TransferRole::Host);
  s.handle(msg::FileOffer{4, 10, "teil.txt"});
  s.handle(msg::FileChunk{4, 0, Bytes{'a', 'b'}});
  // An end with completed false comes from the sender giving up, so the partial file is deleted
  // rather than kept under an incomplete name. The empty reason becomes "abgebrochen" in the row,
  // and the 2 bytes that arrived are still acknowledged.
  s.handle(msg::FileEnd{4, false, ""});
  EXPECT_FALSE(fs::exists(s.downloads() / "teil.txt"));
  EXPECT_EQ(s.row(4, true)->status, "abgebrochen");
  EXPECT_EQ(s.of_kind<msg::FileAck>().back().received, 2u);
}

TEST(XferReceive, PartialFilesAreNeverLeftLookingComplete) {
  // Session end, a re-used open id, a write failure and a released state each keep the
  // partial file as ".unvollstaendig"; an existing such file is never replaced.
  Side s;
  fs::create_directories(s.downloads());
  // Takes the first incomplete name, so the partial a.txt has to move on to "a.txt
  // (2).unvollstaendig".
  write_file(s.downloads() / "a.txt.unvollstaendig", "frueher");
  s.install(TransferRole::Host);
  s.handle(msg::FileOffer{1, 100, "a.txt"});
  s.handle(msg::FileChunk{1, 0, Bytes{'1'}});
  s.handle(msg::FileOffer{1, 100, "b.txt"});  // id 1 again while a.txt is open
  s.handle(msg::FileChunk{1, 0, Bytes{'2'}});
  s.handle(msg::FileOffer{2, 100, "c.txt"});
  s.handle(msg::FileChunk{2, 0, Bytes{'3'}});
  // Offset plus length wraps round to 0 in 64 bits, so a bounds check on the sum alone would let
  // it pass. The transfer must end as a write error, with the byte written earlier kept.
  s.handle(msg::FileChunk{2, std::numeric_limits<std::uint64_t>::max() - 1, Bytes{'x', 'y'}});
  s.handle(msg::FileOffer{3, 100, "d.txt"});
  s.handle(msg::FileChunk{3, 0, Bytes{'4'}});
  {
    auto st = s.shared->transfer_state.lock();
    // Ends the transfers still open, id 1 (now b.txt) and id 3; id 2 has already failed.
    abort_open_transfers(**st);
  }
  s.shared->transfer_state.set(nullptr);
  s.install(TransferRole::Host);
  s.handle(msg::FileOffer{9, 100, "e.txt"});
  s.handle(msg::FileChunk{9, 0, Bytes{'5'}});
  s.shared->transfer_state.set(nullptr);  // released without an abort

  EXPECT_EQ(read_file(s.downloads() / "a.txt.unvollstaendig"), "frueher");
  EXPECT_EQ(read_file(s.downloads() / "a.txt (2).unvollstaendig"), "1");
  EXPECT_EQ(read_file(s.downloads() / "b.txt.unvollstaendig"), "2");
  EXPECT_EQ(read_file(s.downloads() / "c.txt.unvollstaendig"), "3");
  EXPECT_EQ(read_file(s.downloads() / "d.txt.unvollstaendig"), "4");
  EXPECT_EQ(read_file(s.downloads() / "e.txt.unvollstaendig"), "5");
  for (auto* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) EXPECT_FALSE(fs::exists(s.downloads() / name));

  EXPECT_EQ(s.row(2, true)->status, "Schreibfehler");
  // The rows live in the SharedState, not in the transfer state, so they are still there after the
  // state was replaced and released.
  EXPECT_EQ(s.row(3, true)->status, "Sitzung beendet");
  EXPECT_TRUE(s.row(3, true)->done);
  std::vector<std::pair<std::uint32_t, std::string>> ends;
  for (auto& e : s.of_kind<msg::FileEnd>()) {
    EXPECT_FALSE(e.completed);
    ends.emplace_back(e.id, e.reason);
  }
  // The write error comes first, then the two ended by the abort. The replaced a.txt and the
  // released e.txt send no FileEnd, so id 1 appears once and id 9 not at all.
  EXPECT_EQ(ends, (std::vector<std::pair<std::uint32_t, std::string>>{{2, "Schreibfehler"}, {1, "Sitzung beendet"}, {3, "Sitzung beendet"}}));
}

// A write that hangs holds up neither the runtime thread that handed its chunk over nor the
// messages after it; the chunks queued behind it land in order once it goes on.
TEST(XferReceive, ASlowWriteHoldsUpNeitherTheRuntimeThreadNorLaterMessages) {
  start_runtime(4);
  Side s;
  s.install(TransferRole::Host);
  std::promise<void> entered, release, first_done, later_done;
  // A shared_future can be copied into the seam's lambda, which a plain future cannot.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> writes{0};
  struct Release {  // a failed check still lets the hanging write go, so the state can end
    std::promise<void>& p;
    bool done = false;
    // The guard is declared after s and so destroyed before it: when a failed ASSERT returns
    // early, the write is let go before ~Side releases the state. done prevents a second
    // set_value, which would throw.
    ~Release() {
      if (!done) p.set_value();
    }
  } guard{release};
  {
    auto st = s.shared->transfer_state.lock();
    set_transfer_write_seam(**st, [&entered, released, &writes] {
      // Only the first write signals and hangs. A second set_value on entered would throw, and the
      // count lets the test see whether later writes have started.
      if (writes++ > 0) return;
      entered.set_value();
      released.wait();  // the first write hangs until the test lets it go
    });
  }
  // Calls handle_transfer_msg directly, since Side::handle would wait for the hanging write. done
  // is taken by reference and must outlive the posted task.
  auto handle_on_runtime = [&s](std::vector<SessionMsg> messages, std::promise<void>& done) {
    boost::asio::post(runtime(), [&s, messages = std::move(messages), &done]() mutable {
      {
        auto st = s.shared->transfer_state.lock();
        for (auto& m : messages) handle_transfer_msg(**st, std::move(m));
      }
      // Set after the inner block has given up the state's lock, so the waiting test finds the
      // state free.
      done.set_value();
    });
  };

  handle_on_runtime({msg::FileOffer{1, 6, "langsam.txt"}, msg::FileChunk{1, 0, Bytes{'a', 'b'}}}, first_done);
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  // The handler has returned although the write it queued is still hanging.
  ASSERT_EQ(first_done.get_future().wait_for(10s), std::future_status::ready);
  // The write still hangs; the next messages are handled all the same.
  handle_on_runtime({msg::FileChunk{1, 2, Bytes{'c', 'd'}}, msg::FileChunk{1, 4, Bytes{'e', 'f'}},
                     msg::FileEnd{1, true, ""}, msg::FileAck{99, 1}},
                    later_done);
  ASSERT_EQ(later_done.get_future().wait_for(10s), std::future_status::ready);
  // The later chunks and the FileEnd were accepted but wait behind the first write: no second
  // write has begun, the file made by the offer is still empty, the row is open and nothing is
  // acknowledged.
  EXPECT_EQ(writes.load(), 1);
  EXPECT_EQ(fs::file_size(s.downloads() / "langsam.txt"), 0u);
  EXPECT_FALSE(s.row(1, true)->done);
  EXPECT_TRUE(s.of_kind<msg::FileAck>().empty());

  guard.done = true;
  release.set_value();
  ASSERT_TRUE(eventually([&] { return s.row(1, true) && s.row(1, true)->done; }));
  EXPECT_EQ(read_file(s.downloads() / "langsam.txt"), "abcdef");
  EXPECT_EQ(s.row(1, true)->status, "");
  auto acks = s.of_kind<msg::FileAck>();
  // 6 bytes stay far below the 512 KiB step, so the only acknowledgement is the one at the end.
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].received, 6u);
}

TEST(XferReceive, MessagesWithoutAnOpenFileAreDropped) {
  Side s;
  s.install(TransferRole::Host);
  s.handle(msg::FileChunk{5, 0, Bytes{'x'}});
  s.handle(msg::FileEnd{5, false, "weg"});
  EXPECT_TRUE(s.messages().empty());
  EXPECT_TRUE(s.shared->transfer_list.get().empty());
  // Dropped messages do not even create the download folder.
  EXPECT_FALSE(fs::exists(s.downloads()));
}

// Rows ------------------------------------------------------------------------------------------

TEST(XferRows, ListKeepsAtMost41RowsDroppingTheOldest) {
  SharedState shared;
  for (std::uint32_t id = 1; id <= 41; ++id) update_transfer_list(shared, {"f", "", 1, 0, id, false, false});
  // This is the 42nd row, so the oldest, outgoing id 1, is dropped and id 2 moves to the front.
  update_transfer_list(shared, {"f", "", 1, 1, 1, true, false});  // same id, other direction: a new row
  auto list = shared.transfer_list.get();
  ASSERT_EQ(list.size(), 41u);
  EXPECT_EQ(list.front().id, 2u);
  EXPECT_TRUE(list.back().incoming);
  update_transfer_list(shared, {"g", "x", 1, 1, 20, false, true});  // in place
  list = shared.transfer_list.get();
  EXPECT_EQ(list.size(), 41u);
  // With id 2 at index 0, id 20 sits at index 18. An update keeps a row's place.
  EXPECT_EQ(list[18].name, "g");
  update_transfer_list(shared, {"f", "", 1, 1, 1, false, false});  // the evicted transfer comes back at the end
  list = shared.transfer_list.get();
  EXPECT_EQ(list.back().id, 1u);
  EXPECT_FALSE(list.back().incoming);
  // Coming back as a new row at the end, outgoing id 1 pushes out id 2, which leaves id 3 in
  // front.
  EXPECT_EQ(list.front().id, 3u);
}

// Sending -------------------------------------------------------------------------------------

TEST(XferSend, FolderAndMissingPathEndAtOnceWithoutAMessage) {
  Side s;
  s.install(TransferRole::Viewer);
  s.send(s.dir);
  s.send(s.dir / "fehlt.txt");
  auto list = s.shared->transfer_list.get();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].status, "Ordner werden (noch) nicht uebertragen");
  EXPECT_TRUE(list[0].done);
  EXPECT_FALSE(list[1].status.empty());
  EXPECT_EQ(list[1].name, "fehlt.txt");
  // A send that fails at once still uses up an id.
  EXPECT_EQ(list[1].id, 2u);
  // Gives a message sent by mistake in the background time to appear.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(s.messages().empty());
}

TEST(XferSend, FileTravelsBackToBack) {
  struct Case {
    std::size_t size;
    std::size_t chunks;
  };
  // A file with a shorter last chunk, an empty one that needs no chunk at all, and one of exactly
  // a chunk, which must not be followed by an empty chunk.
  for (Case c : {Case{200 * 1024, 4}, Case{0, 0}, Case{TRANSFER_CHUNK, 1}}) {
    Side viewer, host;
    viewer.install(TransferRole::Viewer);
    host.install(TransferRole::Host);
    // Declared after both Sides, so its pump threads are joined before either Side is destroyed.
    Link link(viewer, host);
    std::string content = pattern(c.size);
    write_file(viewer.dir / "datei.bin", content);
    viewer.send(viewer.dir / "datei.bin");
    ASSERT_TRUE(eventually([&] {
      auto r = viewer.row(1, false);
      return r && r->done && r->status.empty() && r->progress == c.size;
    })) << c.size;
    // The two rows are updated on different threads, so one being done says nothing about the
    // other.
    ASSERT_TRUE(eventually([&] { return host.row(1, true) && host.row(1, true)->done; }));
    EXPECT_EQ(read_file(host.downloads() / "datei.bin"), content);
    EXPECT_EQ(viewer.of_kind<msg::FileChunk>().size(), c.chunks);
    // Each size lies below 512 KiB, which leaves just the acknowledgement at the end; for the
    // empty file it reports 0.
    ASSERT_EQ(host.of_kind<msg::FileAck>().size(), 1u);
    EXPECT_EQ(host.of_kind<msg::FileAck>()[0].received, c.size);
    EXPECT_EQ(host.row(1, true)->progress, c.size);
  }
}

TEST(XferSend, BothSidesSendingAtOnceKeepTheirFilesApart) {
  Side viewer, host;
  viewer.install(TransferRole::Viewer);
  host.install(TransferRole::Host);
  Link link(viewer, host);
  // substr(1) shifts the second content by a byte; otherwise the first would be its prefix and a
  // mix-up could go unnoticed. The larger file also exceeds the 64 chunks that may go
  // unacknowledged, so it can finish only if acknowledgements get through while both sides send.
  std::string to_host = pattern(300000), to_viewer = pattern(5000000).substr(1);
  write_file(viewer.dir / "v.bin", to_host);
  write_file(host.dir / "h.bin", to_viewer);
  viewer.send(viewer.dir / "v.bin");
  host.send(host.dir / "h.bin");
  auto all_done = [](Side& s) {
    // Each side holds two rows, one for the file it sends and one for the file it receives.
    auto list = s.shared->transfer_list.get();
    return list.size() == 2 && list[0].done && list[1].done;
  };
  ASSERT_TRUE(eventually([&] { return all_done(viewer) && all_done(host); }));
  EXPECT_EQ(read_file(host.downloads() / "v.bin"), to_host);
  EXPECT_EQ(read_file(viewer.downloads() / "h.bin"), to_viewer);
  for (Side* s : {&viewer, &host})
    for (auto& r : s->shared->transfer_list.get()) EXPECT_EQ(r.status, "") << r.name;
  EXPECT_NE(viewer.row(1, false), std::nullopt);
  // The host counts its ids from 0x80000000 and the viewer from 1, so the two directions never
  // share an id here.
  EXPECT_NE(host.row(0x80000000u, false), std::nullopt);
}

TEST(XferSend, SilentReceiverStopsTheSenderAfter90Seconds) {
  std::atomic<std::int64_t> offset_s{0};
  // Real time plus an offset: raising the offset lets the 90 seconds pass at once. It is atomic
  // because the sender reads the clock on another thread.
  auto clock = [&] { return std::chrono::steady_clock::now() + std::chrono::seconds(offset_s.load()); };
  Side viewer, host;
  viewer.install(TransferRole::Viewer, clock);
  host.install(TransferRole::Host);
  // Chunks reach the host, which acknowledges nothing back.
  viewer.forward = [&](SessionMsg m) { host.handle(std::move(m)); };
  write_file(viewer.dir / "gross.bin", pattern(6 * 1024 * 1024));
  viewer.send(viewer.dir / "gross.bin");
  ASSERT_TRUE(eventually([&] { return viewer.of_kind<msg::FileChunk>().size() == 64; }));
  // Time enough for a 65th chunk to show up if the sender did not stop at the window.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(viewer.of_kind<msg::FileChunk>().size(), 64u);  // the window is full
  EXPECT_TRUE(viewer.of_kind<msg::FileEnd>().empty());
  offset_s = 91;
  ASSERT_TRUE(eventually([&] { return !viewer.of_kind<msg::FileEnd>().empty(); }));
  auto end = viewer.of_kind<msg::FileEnd>()[0];
  EXPECT_FALSE(end.completed);
  EXPECT_EQ(end.reason, "Gegenstelle antwortet nicht");
  EXPECT_EQ(viewer.row(1, false)->status, "Gegenstelle antwortet nicht");
  // The sender's FileEnd reached the host, which deleted the partial file and took the reason into
  // its own row.
  EXPECT_FALSE(fs::exists(host.downloads() / "gross.bin"));
  EXPECT_EQ(host.row(1, true)->status, "Gegenstelle antwortet nicht");
}

TEST(XferSend, ReceiverRefusalStopsTheSenderAndKeepsItsReason) {
  Side viewer, host;
  viewer.install(TransferRole::Viewer);
  host.install(TransferRole::Host);
  fs::create_directories(host.dir);
  // A regular file stands where the folder should be, so the host can neither create the folder
  // nor put a file in it.
  write_file(host.downloads(), "kein Ordner");  // the download folder cannot be used
  Link link(viewer, host);
  // Larger than the 64-chunk window, so the sender cannot have sent everything before the refusal
  // arrives.
  write_file(viewer.dir / "gross.bin", pattern(8 * 1024 * 1024));
  viewer.send(viewer.dir / "gross.bin");
  ASSERT_TRUE(eventually([&] { return viewer.row(1, false)->done; }));
  std::string reason = host.of_kind<msg::FileEnd>().at(0).reason;
  EXPECT_FALSE(reason.empty());
  // Leaves time for a late update from the sender, which must not replace the host's reason.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(viewer.row(1, false)->status, reason);
  EXPECT_LE(viewer.of_kind<msg::FileChunk>().size(), 64u);
  EXPECT_TRUE(viewer.of_kind<msg::FileEnd>().empty());  // nothing to tell the receiver back
}

TEST(XferSend, SessionEndTellsThePeerOnceAndEndsTheRow) {
  Side viewer, host;
  viewer.install(TransferRole::Viewer);
  host.install(TransferRole::Host);
  viewer.forward = [&](SessionMsg m) { host.handle(std::move(m)); };  // no acknowledgements back
  write_file(viewer.dir / "gross.bin", pattern(6 * 1024 * 1024));
  viewer.send(viewer.dir / "gross.bin");
  // The full window holds the sender in the middle of the file, so the abort meets a transfer that
  // is really open.
  ASSERT_TRUE(eventually([&] { return viewer.of_kind<msg::FileChunk>().size() == 64; }));
  {
    auto st = viewer.shared->transfer_state.lock();
    abort_open_transfers(**st);
  }
  ASSERT_TRUE(eventually([&] { return viewer.row(1, false)->done; }));
  viewer.shared->transfer_state.set(nullptr);  // joins the sender
  // Counted after the join, when the sender can add nothing more. The abort and the sender both
  // learn of the end, yet the peer must be told only once.
  auto ends = viewer.of_kind<msg::FileEnd>();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].reason, "Sitzung beendet");
  EXPECT_EQ(viewer.row(1, false)->status, "Sitzung beendet");
  EXPECT_FALSE(fs::exists(host.downloads() / "gross.bin"));
}

TEST(XferSend, IdsWrapWithinTheirSide) {
  Side s;
  s.install(TransferRole::Host);
  {
    auto st = s.shared->transfer_state.lock();
    (*st)->next_id = 0xFFFFFFFFu;
    // A path that does not exist uses up an id and ends at once, so no file is needed. Host ids
    // run from 0x80000000 to 0xFFFFFFFF and viewer ids from 1 to 0x7FFFFFFF; each wraps to its own
    // start, and the viewer's skips 0.
    send_file(**st, s.dir / "fehlt");
    send_file(**st, s.dir / "fehlt");
    (*st)->role = TransferRole::Viewer;
    (*st)->next_id = 0x7FFFFFFFu;
    send_file(**st, s.dir / "fehlt");
    send_file(**st, s.dir / "fehlt");
  }
  std::vector<std::uint32_t> ids;
  for (auto& r : s.shared->transfer_list.get()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 1u}));
}

}  // namespace
}  // namespace qx
