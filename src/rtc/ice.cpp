#include "rtc/ice.h"

namespace qx::rtc {

namespace {

constexpr std::uint32_t PRFLX_PRIORITY = (110u << 24) | (65535u << 8) | 255u;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

StunAddress to_stun(SocketAddr a) {
  StunAddress s;
  std::copy(a.ip.begin(), a.ip.end(), s.ip.begin());
  s.port = a.port;
  return s;
}

std::array<std::uint8_t, 12> new_transaction() {
  std::array<std::uint8_t, 12> t{};
  random_fill(t.data(), t.size());
  return t;
}

}  // namespace

const char* ice_state_name(IceState s) {
  switch (s) {
    case IceState::New: return "new";
    case IceState::Checking: return "checking";
    case IceState::Connected: return "connected";
    case IceState::Disconnected: return "disconnected";
    case IceState::Failed: return "failed";
  }
  return "?";
}

IceAgent::IceAgent(bool lite, IceCredentials local) : lite_(lite), local_(std::move(local)), tie_breaker_(random_u64()) {}

void IceAgent::set_state(IceState s) {
  if (s == state_) return;
  state_ = s;
  changes_.push_back(s);
}

void IceAgent::set_remote(IceCredentials remote, Instant now) {
  remote_ = std::move(remote);
  if (state_ == IceState::New) set_state(IceState::Checking);
  for (auto& p : pairs_) p.next_send = now;
  if (lite_) last_consent_ = now;  // the peer has the consent time-out to start checking
}

void IceAgent::add_remote_candidate(SocketAddr address, Instant now) {
  if (lite_) return;  // a lite agent only answers
  for (const auto& p : pairs_)
    if (p.remote == address) return;
  if (pairs_.size() >= ICE_REMOTE_CANDIDATES_MAX) return;
  Pair p;
  p.remote = address;
  p.next_send = now;
  pairs_.push_back(p);
}

void IceAgent::send_check(Pair& p, Instant now, bool nominate) {
  StunMessage m;
  m.klass = StunClass::Request;
  if (p.sent == 0) p.transaction = new_transaction();
  m.transaction = p.transaction;
  m.add_username(remote_->ufrag + ":" + local_.ufrag);
  m.add_priority(PRFLX_PRIORITY);
  m.add_ice_controlling(tie_breaker_);
  if (nominate) m.add_use_candidate();
  out_.push_back({p.remote, encode_stun(m, bytes_of(remote_->pwd), true)});
  ++p.sent;
  p.next_send = now + ICE_CHECK_INTERVAL;
}

void IceAgent::reply(const StunMessage& request, SocketAddr to, int error_code, const char* reason) {
  StunMessage r;
  r.transaction = request.transaction;
  if (error_code) {
    r.klass = StunClass::Error;
    r.add_error_code(error_code, reason);
    out_.push_back({to, encode_stun(r, {}, true)});
    return;
  }
  r.klass = StunClass::Success;
  r.add_xor_mapped_address(to_stun(to));
  out_.push_back({to, encode_stun(r, bytes_of(local_.pwd), true)});
}

void IceAgent::handle_stun(std::span<const std::uint8_t> data, SocketAddr from, Instant now) {
  auto parsed = parse_stun(data);
  if (!parsed || parsed->method != STUN_METHOD_BINDING) return;
  const StunMessage& m = *parsed;
  if (m.klass == StunClass::Request) {
    const auto user = m.username();
    if (!user || !m.has_integrity) {
      reply(m, from, 400, "Bad Request");
      return;
    }
    const bool user_ok = user->size() > local_.ufrag.size() && user->starts_with(local_.ufrag + ":") &&
                         (!remote_ || user->substr(local_.ufrag.size() + 1) == remote_->ufrag);
    if (!user_ok || !stun_integrity_ok(data, bytes_of(local_.pwd))) {
      reply(m, from, 401, "Unauthorized");
      return;
    }
    reply(m, from, 0, nullptr);
    if (lite_) {
      if (m.use_candidate() && (!selected_ || !(*selected_ == from))) {
        selected_ = from;
      }
      if (selected_ && *selected_ == from) {
        last_consent_ = now;
        if (state_ != IceState::Failed) set_state(IceState::Connected);
      }
    } else {
      // A check from an address we did not know: a peer-reflexive candidate to check too.
      add_remote_candidate(from, now);
    }
    return;
  }
  if (m.klass != StunClass::Success && m.klass != StunClass::Error) return;
  if (lite_ || !remote_) return;
  // Responses must carry the remote password's integrity.
  if (!m.has_integrity || !stun_integrity_ok(data, bytes_of(remote_->pwd))) return;
  if (selected_ && *selected_ == from && m.transaction == consent_transaction_) {
    if (m.klass == StunClass::Success) last_consent_ = now;
    return;
  }
  for (auto& p : pairs_) {
    if (p.sent == 0 || p.transaction != m.transaction || !(p.remote == from)) continue;
    if (m.klass == StunClass::Error) {
      p.failed = true;
      break;
    }
    p.succeeded = true;
    if (!selected_) {
      // Every check carried USE-CANDIDATE: the first pair that works is the one.
      selected_ = p.remote;
      last_consent_ = now;
      next_consent_ = now + ICE_CONSENT_INTERVAL;
      set_state(IceState::Connected);
    }
    break;
  }
}

void IceAgent::handle_timeout(Instant now) {
  if (state_ == IceState::Failed || state_ == IceState::Disconnected || !remote_) return;
  if (lite_) {
    if (last_consent_ && now - *last_consent_ >= ICE_CONSENT_TIMEOUT)
      set_state(selected_ ? IceState::Disconnected : IceState::Failed);
    return;
  }
  if (!selected_) {
    bool any_open = false;
    Pair* due = nullptr;  // the pair waiting longest for its check
    for (auto& p : pairs_) {
      if (p.succeeded || p.failed) continue;
      if (p.sent >= ICE_MAX_CHECKS) {
        p.failed = true;
        continue;
      }
      any_open = true;
      if (now >= p.next_send && (!due || p.next_send < due->next_send)) due = &p;
    }
    if (!any_open && !pairs_.empty()) set_state(IceState::Failed);
    if (due && (!next_check_ || now >= *next_check_)) {
      send_check(*due, now, true);
      next_check_ = now + ICE_PACING;
    }
    return;
  }
  if (last_consent_ && now - *last_consent_ >= ICE_CONSENT_TIMEOUT) {
    set_state(IceState::Disconnected);
    return;
  }
  if (next_consent_ && now >= *next_consent_) {
    consent_transaction_ = new_transaction();
    StunMessage m;
    m.klass = StunClass::Request;
    m.transaction = consent_transaction_;
    m.add_username(remote_->ufrag + ":" + local_.ufrag);
    m.add_priority(PRFLX_PRIORITY);
    m.add_ice_controlling(tie_breaker_);
    out_.push_back({*selected_, encode_stun(m, bytes_of(remote_->pwd), true)});
    next_consent_ = now + ICE_CONSENT_INTERVAL;
  }
}

std::optional<Instant> IceAgent::deadline() const {
  if (state_ == IceState::Failed || state_ == IceState::Disconnected || !remote_) return std::nullopt;
  std::optional<Instant> d;
  auto take = [&](Instant t) {
    if (!d || t < *d) d = t;
  };
  if (last_consent_) take(*last_consent_ + ICE_CONSENT_TIMEOUT);
  if (lite_) return d;
  if (!selected_) {
    std::optional<Instant> check;
    for (const auto& p : pairs_)
      if (!p.succeeded && !p.failed && (!check || p.next_send < *check)) check = p.next_send;
    if (check) take(next_check_ && *next_check_ > *check ? *next_check_ : *check);
  } else if (next_consent_) {
    take(*next_consent_);
  }
  return d;
}

std::optional<Transmit> IceAgent::take_transmit() {
  if (out_.empty()) return std::nullopt;
  Transmit t = std::move(out_.front());
  out_.pop_front();
  return t;
}

std::optional<IceState> IceAgent::take_state_change() {
  if (changes_.empty()) return std::nullopt;
  auto s = changes_.front();
  changes_.pop_front();
  return s;
}

}  // namespace qx::rtc
