// A host and a viewer wired back to back through their relay writer queues, with this test
// in the relay's place: it forwards binary frames (optionally through a tamper function) and
// runs the password work inline. No sockets; the runtime runs the sessions' own tasks.
#ifndef QX_TESTS_SESSION_PAIR_H
#define QX_TESTS_SESSION_PAIR_H

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "session/hostside.h"
#include "session/viewer.h"

namespace qx::test {

inline SharedHandle make_shared_state(std::string password = "geheim", std::string name = "Testgeraet") {
  auto s = std::make_shared<SharedState>();
  s->relay_url = "ws://127.0.0.1:9/qx/ws";
  s->session_password.set(std::move(password));
  s->device_name.set(std::move(name));
  return s;
}

inline std::vector<WsMessage> drain(Receiver<WsMessage>& rx) {
  std::vector<WsMessage> out;
  while (auto m = rx.try_recv()) out.push_back(std::move(*m));
  return out;
}

inline std::vector<Bytes> binaries(const std::vector<WsMessage>& messages) {
  std::vector<Bytes> out;
  for (const auto& m : messages)
    if (m.binary) out.push_back(m.data);
  return out;
}

struct SessionPair {
  // Returns the frame to deliver, or nothing to drop it.
  using Tamper = std::function<std::optional<Bytes>(Bytes)>;

  SteadyTime t0 = std::chrono::steady_clock::now();
  SharedHandle host_shared;
  SharedHandle viewer_shared;
  Sender<WsMessage> host_tx;
  Receiver<WsMessage> host_rx;
  Sender<WsMessage> viewer_tx;
  Receiver<WsMessage> viewer_rx;
  std::unique_ptr<HostLink> host;
  std::unique_ptr<ViewerLink> viewer;
  std::optional<std::string> viewer_failure;
  Tamper to_host;
  Tamper to_viewer;

  SessionPair(std::optional<std::string> viewer_password, HostHooks hooks = {}, std::string host_password = "geheim") {
    start_runtime(4);
    host_shared = make_shared_state(std::move(host_password), "Host");
    viewer_shared = make_shared_state("", "Betrachter");
    auto [htx, hrx] = make_queue<WsMessage>();
    auto [vtx, vrx] = make_queue<WsMessage>();
    host_tx = htx;
    host_rx = std::move(hrx);
    viewer_tx = vtx;
    viewer_rx = std::move(vrx);
    if (!hooks.autoconfirm) hooks.autoconfirm = [] { return false; };
    if (!hooks.permanent_passwords) hooks.permanent_passwords = [] { return std::vector<PermanentPassword>{}; };
    host = std::make_unique<HostLink>(host_shared, htx, hooks);
    viewer = std::move(*ViewerLink::create(viewer_shared, std::move(viewer_password), vtx, t0));
  }

  void apply(ViewerStep step) {
    if (auto* job = std::get_if<PasswordKeyJob>(&step)) step = viewer->on_password_key(password_key(job->password, job->salt));
    if (auto* failed = std::get_if<ViewerFailed>(&step)) {
      if (!viewer_failure) viewer_failure = failed->text;
    }
  }

  // The relay pairs the two: "incoming" to the host, "paired" to the viewer.
  void pair() {
    ASSERT_TRUE(host->on_text(R"({"t":"incoming"})"));
    apply(viewer->on_text(R"({"t":"paired"})"));
  }

  // Forwards frames both ways until neither side has anything queued.
  void pump(SteadyTime now) {
    for (bool moved = true; moved;) {
      moved = false;
      for (auto& m : drain(viewer_rx)) {
        if (!m.binary) continue;
        moved = true;
        Bytes frame = m.data;
        if (to_host) {
          auto t = to_host(std::move(frame));
          if (!t) continue;
          frame = std::move(*t);
        }
        if (auto job = host->on_binary(frame, now)) host->on_proof_checked(check_password_proof(*job), now);
      }
      for (auto& m : drain(host_rx)) {
        if (!m.binary) continue;
        moved = true;
        Bytes frame = m.data;
        if (to_viewer) {
          auto t = to_viewer(std::move(frame));
          if (!t) continue;
          frame = std::move(*t);
        }
        apply(viewer->on_binary(frame, now));
      }
    }
  }
  void pump() { pump(t0); }

  HostSessionState host_state() const { return host->session() ? host->session()->state : HostSessionState(255); }
};

}  // namespace qx::test

#endif
