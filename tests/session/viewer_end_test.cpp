// The orderly end of a viewer session: what is still queued, the releases of the modifier
// keys and FileEnd for open transfers reach the host, and "bye" is the last message.
#include <gtest/gtest.h>

#include <thread>

#include "session/session_pair.h"
#include "session/temp_config.h"

namespace qx {
namespace {

using test::SessionPair;
using namespace std::chrono_literals;

// The messages the host opens from the viewer's frames, Pings left out.
std::vector<SessionMsg> opened_by_host(SessionPair& p, const std::vector<WsMessage>& sent) {
  std::vector<SessionMsg> out;
  for (const auto& m : sent) {
    if (!m.binary) continue;
    auto plain = open_on_link(*p.host->session()->cipher, m.data);
    EXPECT_TRUE(plain);
    if (!plain) continue;
    auto message = decode_session_msg(*plain);
    EXPECT_TRUE(message);
    if (message && !std::holds_alternative<msg::Ping>(*message)) out.push_back(std::move(*message));
  }
  return out;
}

TEST(ViewerEnd, KeyReleasesAndFileEndGoOutBeforeBye) {
  test::TempConfig config;
  SessionPair p{"geheim"};
  p.pair();
  p.pump();
  ASSERT_EQ(p.host_state(), HostSessionState::Running);
  p.viewer_shared->download_dir.set(config.dir() / "dl");

  // The host offers a file; the viewer opens it and has an open incoming transfer.
  auto [tx, rx] = make_queue<WsMessage>();
  ASSERT_TRUE(seal_and_queue(*p.host->session()->cipher, encode_session_msg(msg::FileOffer{7, 100, "a.txt"}), tx));
  p.apply(p.viewer->on_binary(rx.try_recv()->data, p.t0));
  post_session_msg(*p.viewer_shared, msg::PointerAbs{5000, 5000});

  auto sent_all = p.viewer->end_outgoing();
  ASSERT_TRUE(sent_all);
  ASSERT_FALSE(sent_all->recv_for(10s).has_value());  // closed: the send task has sealed everything
  p.viewer->finish();

  auto sent = test::drain(p.viewer_rx);
  ASSERT_FALSE(sent.empty());
  EXPECT_FALSE(sent.back().binary);
  EXPECT_EQ(std::string(sent.back().data.begin(), sent.back().data.end()), bye_message());

  auto messages = opened_by_host(p, sent);
  std::vector<SessionMsg> tail = {
      msg::PointerAbs{5000, 5000},
      msg::KeyEvent{20, true, false},
      msg::KeyEvent{21, true, false},
      msg::KeyEvent{22, true, false},
      msg::KeyEvent{23, true, false},
      msg::FileEnd{7, false, "Sitzung beendet"},
  };
  ASSERT_GE(messages.size(), tail.size());
  EXPECT_EQ(std::vector<SessionMsg>(messages.end() - static_cast<std::ptrdiff_t>(tail.size()), messages.end()), tail);
  EXPECT_FALSE(p.viewer_shared->transfer_state.get());
  EXPECT_FALSE(p.viewer_shared->outgoing_queue.get().has_value());
  // The half-received file is kept under its incomplete name, not left as if complete.
  EXPECT_FALSE(std::filesystem::exists(config.dir() / "dl" / "a.txt"));
}

TEST(ViewerEnd, UnconnectedSessionSendsOnlyBye) {
  test::TempConfig config;
  SessionPair p{"geheim"};
  p.pair();
  test::drain(p.viewer_rx);
  EXPECT_FALSE(p.viewer->end_outgoing());
  p.viewer->finish();
  auto sent = test::drain(p.viewer_rx);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::string(sent[0].data.begin(), sent[0].data.end()), bye_message());
}

}  // namespace
}  // namespace qx
