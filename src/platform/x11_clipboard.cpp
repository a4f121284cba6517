/*
 * Serves one text selection from a thread of its own: callers queue a command and block on a
 * completion, while the service thread alone handles X events, runs commands and expires
 * deadlines. A write claims the selection and keeps the text, from which requests of other
 * programs are then answered, in one property or piece by piece. A read is answered from that text
 * while this window owns the selection, and otherwise becomes a conversion request that later
 * events carry to its end. Just one such transfer runs at a time, since there is a single receive
 * property; further reads wait in line. The command queue is the state both sides share under a
 * mutex.
 */
#include "platform/x11_clipboard.h"
#include "platform/x11_display_impl.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#undef Status  // Xlib's macro; qx::Status is meant below

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "core/locked.h"

namespace qx {

namespace {

using Clock = std::chrono::steady_clock;

// X errors on our connections (a requestor window that vanished mid-transfer) are expected
// and ignored; errors on other connections go to the handler that was there before.
std::mutex error_mutex;
std::set<Display*> quiet_displays;  // guarded by error_mutex
XErrorHandler previous_handler = nullptr;

// The inner scope releases the mutex before the previous handler is called, so foreign code does
// not run under our lock.
int on_x_error(Display* dpy, XErrorEvent* error) {
  {
    std::lock_guard lock(error_mutex);
    if (quiet_displays.count(dpy)) return 0;
  }
  return previous_handler ? previous_handler(dpy, error) : 0;
}

// The handler goes in once per process. A second installation would get on_x_error itself back as
// the previous handler, and forwarding an error would then recurse without end.
void register_quiet(Display* dpy) {
  std::lock_guard lock(error_mutex);
  static bool installed = false;
  if (!installed) {
    previous_handler = XSetErrorHandler(on_x_error);
    installed = true;
  }
  quiet_displays.insert(dpy);
}

void unregister_quiet(Display* dpy) {
  std::lock_guard lock(error_mutex);
  quiet_displays.erase(dpy);
}

// Latin-1 codes equal the first 256 code points, so a byte from 0x80 up becomes two: 0xE9 gives
// 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29). The output can thus be up to twice as long as the input.
std::string latin1_to_utf8(const unsigned char* p, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] < 0x80) {
      out += static_cast<char>(p[i]);
    } else {
      out += static_cast<char>(0xC0 | (p[i] >> 6));
      out += static_cast<char>(0x80 | (p[i] & 0x3F));
    }
  }
  return out;
}

// UTF-8 to Latin-1 for the STRING target; characters beyond Latin-1 become '?'.
std::string utf8_to_latin1(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length. A byte that cannot lead, such as a stray
    // continuation byte, counts as length 1 and becomes '?' below.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the string is taken byte by byte, which keeps the inner
    // loop within bounds.
    if (i + len > s.size()) len = 1;
    if (len == 1) {
      out += static_cast<char>(b < 0x80 ? b : '?');
    } else {
      // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
      // and 4. For C3 A9 that is 3, then (3 << 6) | 0x29 = 0xE9, which fits; E2 82 AC gives 0x20AC
      // and becomes '?'.
      unsigned cp = b & (0x3F >> (len - 1));
      for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      out += cp < 0x100 ? static_cast<char>(cp) : '?';
    }
    i += len;
  }
  return out;
}

// A caller waiting for the service thread.
template <class T>
struct Completion {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;  // guarded by mutex

  // The first value wins; later calls change nothing.
  void complete(T v) {
    {
      std::lock_guard lock(mutex);
      if (value) return;
      value = std::move(v);
    }
    cv.notify_all();
  }
  // Empty when the time runs out first. The predicate covers a value set before the wait began as
  // well as spurious wakeups.
  std::optional<T> wait_for(Clock::duration d) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, d, [&] { return value.has_value(); });
    return value;
  }
};

using ReadResult = Result<std::optional<std::string>>;

struct WriteCmd {
  std::string text;
  // Shared with the caller, so the service thread can still complete it after the caller's wait
  // has run out.
  std::shared_ptr<Completion<Status>> done;
};
struct ReadCmd {
  std::size_t max_bytes;
  std::shared_ptr<Completion<ReadResult>> done;
};
using Command = std::variant<WriteCmd, ReadCmd>;

class X11Clipboard final : public ClipboardService {
 public:
  X11Clipboard(Display* dpy, X11ClipboardOptions options) : dpy_(dpy), options_(options) {
    register_quiet(dpy_);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Never mapped, this window exists to own the selection and to carry the property in which
    // answers arrive.
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, 0, 0);
    // Without this mask the pieces of an incremental read would arrive unnoticed, as they are
    // announced by PropertyNotify alone.
    XSelectInput(dpy_, win_, PropertyChangeMask);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    targets_ = XInternAtom(dpy_, "TARGETS", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    text_ = XInternAtom(dpy_, "TEXT", False);
    incr_ = XInternAtom(dpy_, "INCR", False);
    prop_ = XInternAtom(dpy_, "QX_CLIPBOARD", False);
    // Pieces and single answers must fit into one request.
    long max_request = XExtendedMaxRequestSize(dpy_) ? XExtendedMaxRequestSize(dpy_) : XMaxRequestSize(dpy_);
    // Request sizes count units of 4 bytes, and 4096 bytes are left for the request's own fields:
    // a maximum of 65535 units allows 258044 bytes. The lower bound of 1 matters because a piece
    // of zero bytes means the end of a transfer.
    options_.incr_threshold = std::clamp<std::size_t>(options_.incr_threshold, 1, static_cast<std::size_t>(max_request) * 4 - 4096);
    XFlush(dpy_);
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }

  // The thread must be joined before the window, connection and descriptor it uses go away. The
  // wake ends a poll that could otherwise last up to a second.
  ~X11Clipboard() override {
    thread_.request_stop();
    wake();
    thread_.join();
    unregister_quiet(dpy_);
    XDestroyWindow(dpy_, win_);
    platform::close_x_display(dpy_);
    ::close(wake_fd_);
  }

  ReadResult read_text(std::size_t max_bytes) override {
    auto done = std::make_shared<Completion<ReadResult>>();
    push(ReadCmd{max_bytes, done});
    // The service thread keeps the deadline; the extra time only guards against a stuck thread.
    if (auto r = done->wait_for(options_.read_timeout * 4 + std::chrono::seconds(1))) return *r;
    return fail("Zwischenablage antwortet nicht");
  }

  Status write_text(std::string text) override {
    auto done = std::make_shared<Completion<Status>>();
    push(WriteCmd{std::move(text), done});
    if (auto r = done->wait_for(std::chrono::seconds(1))) return *r;
    return fail("Zwischenablage antwortet nicht");
  }

 private:
  struct Outgoing {  // one incremental answer in progress
    Window requestor;
    Atom property;
    Atom type;
    std::string data;
    // Bytes of data already handed over.
    std::size_t offset = 0;
    Clock::time_point deadline;
  };
  struct PendingRead {
    std::shared_ptr<Completion<ReadResult>> done;
    std::size_t max_bytes = 0;
    // The format asked for last: UTF8_STRING first, then STRING if the owner refuses.
    Atom target = None;
    // Set once the owner has announced INCR; from then on PropertyNotify drives the read and
    // SelectionNotify is ignored.
    bool incremental = false;
    std::string buffer;
    Clock::time_point deadline;
  };

  // The command is queued before the wake, so the thread finds it when poll returns.
  void push(Command c) {
    {
      std::lock_guard lock(commands_mutex_);
      commands_.push_back(std::move(c));
    }
    wake();
  }
  // Adds to the eventfd counter, so several wakes before the next read merge into one. The thread
  // takes the whole queue each round, so none needs its own wake.
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  void run(std::stop_token st) {
    while (!st.stop_requested()) {
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle_event(ev);
      }
      std::deque<Command> cmds;
      {
        // Swapping keeps the lock short: callers can go on queueing while the handlers make round
        // trips to the server.
        std::lock_guard lock(commands_mutex_);
        cmds.swap(commands_);
      }
      for (auto& c : cmds) std::visit([&](auto& cmd) { handle_command(cmd); }, c);
      expire(Clock::now());
      XFlush(dpy_);
      // Round trips in the handlers may have moved events from the socket into Xlib's queue, where
      // poll cannot see them; sleeping now would leave them lying.
      if (XPending(dpy_)) continue;

      int timeout_ms = 1000;
      auto next = next_deadline();
      if (next) {
        // Rounded up, because a remainder below one millisecond would become a timeout of 0 and
        // make the loop spin until the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 1000));
      }
      pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      ::poll(fds, 2, timeout_ms);
      if (fds[1].revents & POLLIN) {
        std::uint64_t v;
        // Resets the counter to zero; otherwise the descriptor would stay readable and each poll
        // would return at once.
        [[maybe_unused]] auto n = ::read(wake_fd_, &v, sizeof v);
      }
    }
    if (read_) read_->done->complete(fail("Zwischenablage beendet"));
    for (auto& w : waiting_reads_) w.done->complete(fail("Zwischenablage beendet"));
  }

  // The earliest deadline of the running read and the outgoing transfers. Waiting reads have none
  // yet: theirs starts when their own conversion does.
  std::optional<Clock::time_point> next_deadline() const {
    std::optional<Clock::time_point> t;
    if (read_) t = read_->deadline;
    for (auto& o : outgoing_) t = t ? std::min(*t, o.deadline) : o.deadline;
    return t;
  }

  void expire(Clock::time_point now) {
    if (read_ && now >= read_->deadline) finish_read(fail("Zwischenablage antwortet nicht"));
    std::erase_if(outgoing_, [&](const Outgoing& o) { return now >= o.deadline; });
  }

  // Ends the running read and starts the next. The loop is needed because a waiting read may
  // complete at once, for instance when there is no owner, leaving read_ empty; it stops as soon
  // as one starts a transfer.
  void finish_read(ReadResult r) {
    if (!read_) return;
    read_->done->complete(std::move(r));
    read_.reset();
    while (!read_ && !waiting_reads_.empty()) {  // other readers in the process waited their turn
      ReadCmd next = std::move(waiting_reads_.front());
      waiting_reads_.pop_front();
      handle_command(next);
    }
  }

  // Commands -------------------------------------------------------------------------------

  void handle_command(WriteCmd& cmd) {
    own_text_ = cmd.text;
    XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
    // XSetSelectionOwner has no reply, so asking the server for the owner is how success is
    // learnt.
    if (XGetSelectionOwner(dpy_, clipboard_) != win_) {
      own_text_.reset();
      cmd.done->complete(fail("Zwischenablage nicht uebernommen"));
      return;
    }
    cmd.done->complete(Status{});
  }

  void handle_command(ReadCmd& cmd) {
    // A second conversion would write into the same receive property as the first.
    if (read_) {
      waiting_reads_.push_back(std::move(cmd));
      return;
    }
    // The server's word, not our memory: a SelectionClear may still be on its way.
    Window owner = XGetSelectionOwner(dpy_, clipboard_);
    // An empty optional is a success that means there is no text, as distinct from a failure.
    if (owner == None) return cmd.done->complete(std::optional<std::string>());
    if (owner == win_ && own_text_) {
      if (own_text_->size() > cmd.max_bytes) return cmd.done->complete(fail("Text in der Zwischenablage ist zu lang"));
      return cmd.done->complete(own_text_);
    }
    read_ = PendingRead{cmd.done, cmd.max_bytes, utf8_, false, {}, Clock::now() + options_.read_timeout};
    // Clears what an earlier, expired read may have left, so that it is not taken for the new
    // answer.
    XDeleteProperty(dpy_, win_, prop_);
    XConvertSelection(dpy_, clipboard_, utf8_, prop_, win_, CurrentTime);
  }

  // Events ---------------------------------------------------------------------------------

  void handle_event(XEvent& ev) {
    switch (ev.type) {
      case SelectionRequest: answer(ev.xselectionrequest); break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard_ && ev.xselectionclear.window == win_) {
          own_text_.reset();
        }
        break;
      case SelectionNotify: on_notify(ev.xselection); break;
      case PropertyNotify: on_property(ev.xproperty); break;
      default: break;
    }
  }

  // A reply is sent in every case. Its property stays None, which means refusal, unless one of the
  // branches below has stored data for the requestor.
  void answer(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = req.display;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    Atom property = req.property != None ? req.property : req.target;  // obsolete requestors

    if (req.selection == clipboard_ && own_text_ && req.owner == win_) {
      if (req.target == targets_) {
        // Xlib expects format 32 data as an array of long, which is what Atom's size matches, even
        // where long has 64 bits.
        Atom list[] = {targets_, utf8_, XA_STRING, text_};
        XChangeProperty(dpy_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 4);
        reply.property = property;
      } else if (req.target == utf8_ || req.target == text_ || req.target == XA_STRING) {
        Atom type = req.target == XA_STRING ? XA_STRING : utf8_;
        std::string data = req.target == XA_STRING ? utf8_to_latin1(*own_text_) : *own_text_;
        if (data.size() > options_.incr_threshold) {
          // Selected before the INCR property is written, since the requestor's deletion of that
          // property is the signal for the first piece and must not be missed.
          XSelectInput(dpy_, req.requestor, PropertyChangeMask);
          long size = static_cast<long>(data.size());
          XChangeProperty(dpy_, req.requestor, property, incr_, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(&size), 1);
          // The transfer keeps its own copy of the text, so a later write or the loss of the
          // selection does not change it halfway.
          outgoing_.push_back({req.requestor, property, type, std::move(data), 0, Clock::now() + incr_patience()});
        } else {
          XChangeProperty(dpy_, req.requestor, property, type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        }
        reply.property = property;
      }
    }
    // With an empty event mask the event goes to the client that created the requestor window.
    XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  // With the default read_timeout of 200 ms both values are 2 seconds; a shorter timeout does not
  // go below that.
  Clock::duration incr_patience() const { return std::max<Clock::duration>(options_.read_timeout * 10, std::chrono::seconds(2)); }

  // Serves both directions: a new value on our own window is a piece for the running read, while a
  // deletion on another window means that its requestor is ready for the next piece of ours.
  void on_property(const XPropertyEvent& ev) {
    if (ev.window == win_) {
      if (ev.atom == prop_ && ev.state == PropertyNewValue && read_ && read_->incremental) read_incr_piece();
      return;
    }
    if (ev.state != PropertyDelete) return;
    auto it = std::find_if(outgoing_.begin(), outgoing_.end(),
                           [&](const Outgoing& o) { return o.requestor == ev.window && o.property == ev.atom; });
    if (it == outgoing_.end()) return;
    // With pieces of 65536 bytes, a text of 150000 goes out as 65536, 65536, 18928 and finally 0
    // bytes.
    std::size_t n = std::min(options_.incr_threshold, it->data.size() - it->offset);
    XChangeProperty(dpy_, it->requestor, it->property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data.data() + it->offset), static_cast<int>(n));
    it->deadline = Clock::now() + incr_patience();
    if (n == 0) {  // the empty piece ends the transfer
      Window requestor = it->requestor;
      outgoing_.erase(it);
      // The event mask belongs to the window, not to one transfer, so it is cleared only after the
      // last transfer to this requestor.
      bool more = std::any_of(outgoing_.begin(), outgoing_.end(), [&](const Outgoing& o) { return o.requestor == requestor; });
      if (!more) XSelectInput(dpy_, requestor, NoEventMask);
    } else {
      it->offset += n;
    }
  }

  struct Property {
    // Stays None when the property does not exist or could not be read.
    Atom type = None;
    int format = 0;
    std::string bytes;
    bool too_long = false;
  };

  // Reads and deletes our receive property; at most `max` bytes are taken.
  Property take_property(std::size_t max) {
    Property p;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    // Asking for zero bytes yields the type and, in `after`, the full size, so the limit is
    // checked before any content is fetched.
    if (XGetWindowProperty(dpy_, win_, prop_, 0, 0, False, AnyPropertyType, &type, &format, &items, &after, &data) != Success) {
      return p;
    }
    if (data) XFree(data);
    data = nullptr;
    if (after > max) {
      p.type = type;
      p.too_long = true;
      XDeleteProperty(dpy_, win_, prop_);
      return p;
    }
    // The length is given in units of 4 bytes, rounded up: 5 bytes need 2. As this covers the
    // whole value, the server also deletes the property, which tells an INCR owner to go on.
    long words = static_cast<long>((after + 3) / 4);
    if (XGetWindowProperty(dpy_, win_, prop_, 0, words, True, AnyPropertyType, &type, &format, &items, &after, &data) != Success) {
      return p;
    }
    p.type = type;
    p.format = format;
    if (data) {
      // In memory Xlib stores 16-bit items as short and 32-bit items as long, so the byte count
      // follows those types and not the format.
      std::size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
      p.bytes.assign(reinterpret_cast<char*>(data), items * unit);
      XFree(data);
    }
    return p;
  }

  // Only STRING is converted; the bytes of other types are passed on as they are.
  std::string as_utf8(const Property& p) const {
    if (p.type == XA_STRING) return latin1_to_utf8(reinterpret_cast<const unsigned char*>(p.bytes.data()), p.bytes.size());
    return p.bytes;
  }

  bool is_text(Atom type) const { return type == utf8_ || type == XA_STRING || type == text_; }

  void on_notify(const XSelectionEvent& ev) {
    // Drops notifications with no read to match, such as an answer that comes after its read has
    // expired with none following.
    if (!read_ || read_->incremental || ev.requestor != win_ || ev.selection != clipboard_) return;
    if (ev.property == None) {
      if (read_->target == utf8_) {  // an owner without UTF-8: ask for Latin-1
        read_->target = XA_STRING;
        // The second attempt runs under the original deadline.
        XConvertSelection(dpy_, clipboard_, XA_STRING, prop_, win_, CurrentTime);
        return;
      }
      return finish_read(std::optional<std::string>());
    }
    Property p = take_property(read_->max_bytes);
    // Tested before too_long: the INCR property holds just a size hint, which can itself exceed a
    // very small max_bytes.
    if (p.type == incr_) {
      read_->incremental = true;
      read_->deadline = Clock::now() + options_.read_timeout;
      // Deleting the INCR property (done by take_property) asks the owner for the first piece.
      return;
    }
    if (p.too_long && is_text(p.type)) return finish_read(fail("Text in der Zwischenablage ist zu lang"));
    // Content that is not text counts as no text, not as an error.
    if (!is_text(p.type) || p.format != 8) return finish_read(std::optional<std::string>());
    finish_read(std::optional<std::string>(as_utf8(p)));
  }

  // Takes one piece. `room` is what the limit still allows: with max_bytes 1000 and 900 collected,
  // a piece may have 100 bytes. Each call renews the deadline, so the timeout measures the pause
  // between pieces and not the whole transfer.
  void read_incr_piece() {
    std::size_t room = read_->max_bytes - std::min(read_->max_bytes, read_->buffer.size());
    Property p = take_property(room);
    read_->deadline = Clock::now() + options_.read_timeout;
    if (p.too_long) return finish_read(fail("Text in der Zwischenablage ist zu lang"));
    if (p.type == None) return;  // the property is already gone; wait for the next piece
    if (!p.bytes.empty()) {
      read_->buffer += as_utf8(p);
      // Checked again after conversion, since Latin-1 can grow: 100 bytes of 0xE9 fit a room of
      // 100 but add 200.
      if (read_->buffer.size() > read_->max_bytes) return finish_read(fail("Text in der Zwischenablage ist zu lang"));
      return;
    }
    // An empty piece of a text type is the regular end; the collected text is then the result.
    if (!is_text(p.type)) return finish_read(std::optional<std::string>());
    finish_read(std::optional<std::string>(std::move(read_->buffer)));
  }

  Display* dpy_;
  X11ClipboardOptions options_;
  int wake_fd_ = -1;
  Window win_ = None;
  Atom clipboard_ = None, targets_ = None, utf8_ = None, text_ = None, incr_ = None, prop_ = None;

  std::mutex commands_mutex_;
  std::deque<Command> commands_;  // guarded by commands_mutex_

  // Only the service thread touches these.
  std::optional<std::string> own_text_;
  std::vector<Outgoing> outgoing_;
  std::optional<PendingRead> read_;
  std::deque<ReadCmd> waiting_reads_;

  // Started at the end of the constructor, when the window, atoms and options it reads are all
  // set.
  std::jthread thread_;
};

}  // namespace

// The service takes over the connection and closes it in its destructor.
Result<std::shared_ptr<ClipboardService>> open_x11_clipboard(const char* display_name, X11ClipboardOptions options) {
  Display* dpy = platform::open_x_display(display_name);
  if (!dpy) return fail("X-Anzeige nicht erreichbar");
  return std::shared_ptr<ClipboardService>(std::make_shared<X11Clipboard>(dpy, options));
}

std::shared_ptr<ClipboardService> x11_clipboard() {
  static std::mutex mutex;
  static std::shared_ptr<ClipboardService>* service = nullptr;  // never destroyed
  // Held while opening, so that two first callers cannot each create a service.
  std::lock_guard lock(mutex);
  if (service) return *service;
  auto opened = open_x11_clipboard(nullptr, {});
  if (!opened) return nullptr;
  service = new std::shared_ptr<ClipboardService>(std::move(*opened));
  return *service;
}

}  // namespace qx
