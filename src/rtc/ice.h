// ICE with one local host candidate: a full controlling agent (aggressive nomination, the
// client role) or an ICE-lite controlled one (the server role). STUN checks carry
// MESSAGE-INTEGRITY and FINGERPRINT and are refused when either is wrong; consent is refreshed
// on the selected pair.
#ifndef QX_RTC_ICE_H
#define QX_RTC_ICE_H

#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/stun_message.h"
#include "rtc/rtc_types.h"

namespace qx::rtc {

enum class IceState { New, Checking, Connected, Disconnected, Failed };
const char* ice_state_name(IceState s);

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
};

struct Transmit {
  SocketAddr destination;
  Bytes data;
};

inline constexpr auto ICE_CHECK_INTERVAL = milliseconds(50);  // between two checks of one pair
// Pacing of all checks together (Ta): at most one check leaves per interval, whatever the
// number of pairs, so that no description makes us send more than 200 datagrams a second.
inline constexpr auto ICE_PACING = milliseconds(5);
// Remote candidates (signalled and peer-reflexive) one agent checks; later ones are ignored.
inline constexpr std::size_t ICE_REMOTE_CANDIDATES_MAX = 32;
inline constexpr auto ICE_CONSENT_INTERVAL = milliseconds(5000);
inline constexpr auto ICE_CONSENT_TIMEOUT = milliseconds(30000);
inline constexpr int ICE_MAX_CHECKS = 60;  // per pair, 3 s at the check interval

class IceAgent {
 public:
  IceAgent(bool lite, IceCredentials local);

  const IceCredentials& local() const { return local_; }
  bool lite() const { return lite_; }
  void set_remote(IceCredentials remote, Instant now);
  // Ignored beyond ICE_REMOTE_CANDIDATES_MAX.
  void add_remote_candidate(SocketAddr address, Instant now);

  // A datagram sorted as STUN. Replies go to the transmit queue.
  void handle_stun(std::span<const std::uint8_t> data, SocketAddr from, Instant now);
  void handle_timeout(Instant now);
  std::optional<Instant> deadline() const;

  std::optional<Transmit> take_transmit();
  std::optional<IceState> take_state_change();

  IceState state() const { return state_; }
  std::optional<SocketAddr> selected() const { return selected_; }

 private:
  struct Pair {
    SocketAddr remote;
    std::array<std::uint8_t, 12> transaction{};
    int sent = 0;
    bool succeeded = false;
    bool failed = false;
    Instant next_send{};
  };
  void set_state(IceState s);
  void send_check(Pair& p, Instant now, bool nominate);
  void reply(const StunMessage& request, SocketAddr to, int error_code, const char* reason);

  bool lite_;
  IceCredentials local_;
  std::optional<IceCredentials> remote_;
  std::uint64_t tie_breaker_;
  std::vector<Pair> pairs_;
  std::optional<SocketAddr> selected_;
  IceState state_ = IceState::New;
  std::deque<Transmit> out_;
  std::deque<IceState> changes_;
  std::optional<Instant> next_check_;  // no check before this (pacing)
  std::optional<Instant> last_consent_;
  std::optional<Instant> next_consent_;
  std::array<std::uint8_t, 12> consent_transaction_{};
};

}  // namespace qx::rtc

#endif
