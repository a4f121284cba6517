// The Start page's connect rules, the password prompt, the access request dialog and the
// transfer list, without drawing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/runtime.h"
#include "session/xfer.h"
#include "ui/access_dialog_model.h"
#include "ui/file_drop_model.h"
#include "ui/password_prompt_model.h"
#include "ui/start_page_model.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// Exercises the decisions behind the connect form, the password prompt, the access request and the
// file transfers on plain values, without a window. Connect input turns into either a plan or a
// refusal, and prompt clicks into a single result. The file tests go through SharedState, where
// transfer_state decides whether a session can take files and transfer_list receives a row for
// each queued file. The panel test runs real shell commands and polls busy() until the result can
// be taken.
TEST(StartPage, ConnectRules) {
  struct Row {
    const char* name;
    ConnectInput in;
    std::variant<ConnectPlan, ConnectRefusal> expected;
  };
  auto plan = [](std::string number, std::optional<std::string> pw, bool remember) {
    ConnectPlan p;
    p.number = std::move(number);
    p.password = pw;
    // The recorded password is a plain string, so "no password sent" and "empty password sent"
    // look the same there; only the optional password tells them apart.
    p.recorded_password = pw.value_or("");
    p.remember = remember;
    return p;
  };
  // With the partner's stored password.
  auto stored = [](ConnectInput in, std::string password) {
    in.stored_password = std::move(password);
    return in;
  };
  // Each row sets just the fields its rule depends on and leaves the others at their defaults.
  // Separators are dropped before the digits are counted, so "12-345-678" has eight digits and is
  // refused, while nine and ten pass.
  const std::vector<Row> rows = {
      {"blanks between the groups", {.own_id = "555555555", .target = "123 456 789", .password = "pw"},
       plan("123456789", "pw", false)},
      {"eight digits", {.target = "12-345-678"}, ConnectRefusal::BadId},
      {"eleven digits", {.target = "12345678901"}, ConnectRefusal::BadId},
      {"ten digits", {.target = "1 234 567 890", .password = ""}, plan("1234567890", "", false)},
      {"own number grouped", {.own_id = "123456789", .target = "123 456 789"}, ConnectRefusal::OwnId},
      {"a second session is refused", {.target = "123456789", .session_busy = true}, ConnectRefusal::Busy},
      {"the switch keeps the password", {.target = "123456789", .password = "pw", .remember = true},
       plan("123456789", "pw", true)},
      {"the stored password counts as remember",
       stored({.target = "123456789", .password = "pw", .remember = false}, "pw"),
       plan("123456789", "pw", true)},
      {"another password than the stored one does not",
       stored({.target = "123456789", .password = "neu"}, "pw"), plan("123456789", "neu", false)},
      {"ask sends no password and forgets a stored one",
       stored({.target = "123456789", .password = "pw", .ask = true, .remember = true}, "pw"),
       plan("123456789", std::nullopt, false)},
  };
  for (const auto& r : rows) {
    auto got = plan_connect(r.in);
    // Stops the test on a mismatch, because std::get below would throw if the two variants held
    // different alternatives.
    ASSERT_EQ(got.index(), r.expected.index()) << r.name;
    if (auto* p = std::get_if<ConnectPlan>(&got)) {
      const auto& e = std::get<ConnectPlan>(r.expected);
      EXPECT_EQ(p->number, e.number) << r.name;
      EXPECT_EQ(p->password, e.password) << r.name;
      EXPECT_EQ(p->recorded_password, e.recorded_password) << r.name;
      EXPECT_EQ(p->remember, e.remember) << r.name;
    } else {
      EXPECT_EQ(std::get<ConnectRefusal>(got), std::get<ConnectRefusal>(r.expected)) << r.name;
    }
  }
}

TEST(StartPage, ShareCardTexts) {
  EXPECT_EQ(shown_own_id(""), "\u2013 \u2013 \u2013");
  // Fewer than nine digits count as no number yet and show the same dashes as an empty one.
  EXPECT_EQ(shown_own_id("12345678"), "\u2013 \u2013 \u2013");
  EXPECT_EQ(shown_own_id("123456789"), "123 456 789");
  // Groups of three are formed from the right, so a tenth digit stands alone in front.
  EXPECT_EQ(shown_own_id("1234567890"), "1 234 567 890");
  EXPECT_FALSE(show_session_line(""));
  // The idle text is hidden in both languages, whichever one is set.
  EXPECT_FALSE(show_session_line("Keine aktive Sitzung"));
  EXPECT_FALSE(show_session_line("No active session"));
  EXPECT_TRUE(show_session_line("Sitzung mit 123 456 789"));
}

TEST(PasswordPrompt, TitleButtonsAndPrecedence) {
  EXPECT_EQ(prompt_name(std::string("  Büro  "), "123456789"), "Büro");
  // A name of blanks only counts as no name, so the grouped number is shown instead.
  EXPECT_EQ(prompt_name(std::string("   "), "123456789"), "123 456 789");
  EXPECT_EQ(prompt_name(std::nullopt, "1234567890"), "1 234 567 890");
  EXPECT_FALSE(prompt_connect_enabled("   "));
  EXPECT_TRUE(prompt_connect_enabled(" x "));
  // Enter with a blank password neither connects nor closes the prompt.
  EXPECT_EQ(prompt_result({.enter = true}, "   "), PromptResult::Open);
  EXPECT_EQ(prompt_result({.enter = true}, "pw"), PromptResult::Connect);
  // With several buttons in one frame, connect wins over ask and ask over cancel. Connect counts
  // only with a password, so in the next check the empty field lets ask win.
  EXPECT_EQ(prompt_result({.connect = true, .ask = true, .cancel = true}, "pw"), PromptResult::Connect);
  EXPECT_EQ(prompt_result({.connect = true, .ask = true}, ""), PromptResult::Ask);
  EXPECT_EQ(prompt_result({.ask = true, .cancel = true}, "pw"), PromptResult::Ask);
  EXPECT_EQ(prompt_result({.closed = true}, "pw"), PromptResult::Cancel);
  EXPECT_EQ(prompt_result({}, "pw"), PromptResult::Open);
}

TEST(AccessDialog, CountdownAndLastAnswerWins) {
  const auto t = std::chrono::steady_clock::time_point{} + 1000s;
  // Rounds up: 0.1 s remains of the 60, and it still shows as 1, so 0 appears only once the time
  // has fully run out.
  EXPECT_EQ(request_seconds_left(t, t + 59900ms), 1);
  EXPECT_EQ(request_seconds_left(t, t + 60s), 0);
  EXPECT_EQ(request_seconds_left(t, t + 600s), 0);
  // A clock reading before the request is held at 60 and does not give 61.
  EXPECT_EQ(request_seconds_left(t, t - 1s), 60);
  EXPECT_EQ(request_countdown(1), "noch 1 s");
  EXPECT_EQ(request_headline("Anna"), "\u201eAnna\u201c möchte sich verbinden");
  SharedState shared;
  answer_request(shared, RequestAnswer::Decline);
  answer_request(shared, RequestAnswer::Accept);
  EXPECT_EQ(shared.request_answer.load(), RequestAnswer::Accept);
}

TEST(TransferList, RowsAndPruning) {
  // A total of zero must give a fraction of 0 without dividing by it.
  auto zero = transfer_row_view(TransferEntry{.name = "leer", .total = 0, .progress = 0});
  EXPECT_EQ(zero.kind, TransferRowView::Kind::Progress);
  EXPECT_EQ(zero.arrow, "->");
  EXPECT_FLOAT_EQ(zero.fraction, 0.0f);
  EXPECT_EQ(zero.percent, "0%");
  EXPECT_EQ(zero.megabytes, "0.0/0.0 MB");
  // Three times the total: 3145728 / 1048576 = 3.0. The bar stops at 1, but the megabyte text
  // keeps the real figure.
  auto over = transfer_row_view(TransferEntry{.total = 1048576, .progress = 3145728, .incoming = true});
  EXPECT_EQ(over.arrow, "<-");
  EXPECT_FLOAT_EQ(over.fraction, 1.0f);
  EXPECT_EQ(over.megabytes, "3.0/1.0 MB");
  // A status text takes precedence over done, so a failed transfer that has ended still shows its
  // error.
  EXPECT_EQ(transfer_row_view(TransferEntry{.status = "Fehler", .done = true}).kind, TransferRowView::Kind::Status);
  EXPECT_EQ(transfer_row_view(TransferEntry{.done = true}).kind, TransferRowView::Kind::Done);

  std::vector<TransferEntry> rows = {{.name = "a", .done = true}, {.name = "b"}, {.name = "c", .status = "abgebrochen"},
                                     {.name = "d"}};
  // Drops rows that are done or carry a status text, and keeps the running ones in their order.
  prune_transfer_list(rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "b");
  EXPECT_EQ(rows[1].name, "d");
}

TEST(FileDrop, WithoutSessionNothingIsQueuedAndWithOneEveryPathIsSent) {
  start_runtime(2);
  auto shared = std::make_shared<SharedState>();
  std::size_t sent = 0;
  // There is no session here either, yet the answer is NothingToSend: empty paths are discarded
  // before the session is looked at.
  EXPECT_EQ(send_dropped_files(*shared, {"", ""}, sent), FilesOutcome::NothingToSend);
  EXPECT_EQ(send_dropped_files(*shared, {"/tmp/x"}, sent), FilesOutcome::NoSession);
  EXPECT_TRUE(shared->transfer_list.get().empty());

  // The process id keeps test runs going on at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("qx_drop_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const char* n : {"eins.txt", "zwei.txt", "drei.txt"}) std::ofstream(dir / n) << "inhalt";
  auto [tx, rx] = make_queue<SessionMsg>();
  // The closure holds its own copy of the sender, so messages from the transfer state go into the
  // queue made here.
  auto sink = std::make_shared<const std::function<void(SessionMsg)>>([tx = tx](SessionMsg m) { tx.send(std::move(m)); });
  // Setting this state is what makes the same call return Sent where it returned NoSession before.
  shared->transfer_state.set(new_transfer_state(shared, sink, TransferRole::Viewer, {}));
  EXPECT_EQ(send_dropped_files(*shared, {(dir / "eins.txt").string(), "", (dir / "zwei.txt").string(),
                                         (dir / "drei.txt").string()},
                               sent),
            FilesOutcome::Sent);
  // Four paths went in; the empty one is skipped and not counted.
  EXPECT_EQ(sent, 3u);
  auto rows = shared->transfer_list.get();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "eins.txt");
  EXPECT_FALSE(rows[2].incoming);
  shared->transfer_state.set(nullptr);
  std::filesystem::remove_all(dir);
}

TEST(FileDrop, DownloadFolderIsCreatedWithItsParentsAndErrorsIgnored) {
  SharedState shared;
  const auto base = std::filesystem::temp_directory_path() / ("qx_dl_" + std::to_string(::getpid()));
  shared.download_dir.set(base / "a" / "b");
  open_download_folder(shared);
  EXPECT_TRUE(std::filesystem::is_directory(base / "a" / "b"));
  // A regular file now stands where a parent folder would be needed, so creating "c" below it must
  // fail.
  std::ofstream(base / "datei") << "x";
  shared.download_dir.set(base / "datei" / "c");
  open_download_folder(shared);  // a file in the way: nothing happens
  std::filesystem::remove_all(base);
}

TEST(FilePanel, RunsOnItsOwnThreadAndHandsOverThePaths) {
  FilePanel panel;
  // The short sleep keeps the command running long enough for the next two checks to find the
  // panel busy. The output is split at line ends only, so the blank in "/tmp/a b" stays part of
  // the path.
  ASSERT_TRUE(panel.start({"sh", "-c", "sleep 0.2; printf '/tmp/a b\\n/tmp/c\\n'"}));
  EXPECT_TRUE(panel.busy());
  EXPECT_FALSE(panel.start({"true"}));  // one panel at a time
  // Polls for at most 500 times 10 ms, about five seconds, so a command that hangs fails the test
  // instead of blocking it.
  for (int i = 0; i < 500 && panel.busy(); ++i) std::this_thread::sleep_for(10ms);
  auto paths = panel.take();
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, (std::vector<std::string>{"/tmp/a b", "/tmp/c"}));
  // The result is handed over once; a second take gives nothing.
  EXPECT_FALSE(panel.take());
  // Cancelled (non-zero exit): an empty choice.
  ASSERT_TRUE(panel.start({"sh", "-c", "echo /tmp/x; exit 1"}));
  for (int i = 0; i < 500 && panel.busy(); ++i) std::this_thread::sleep_for(10ms);
  // A cancelled choice is a present but empty list, unlike the missing value above. The path
  // printed before the exit code 1 is discarded.
  EXPECT_EQ(panel.take(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qx
