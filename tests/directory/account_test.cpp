/*
 * Runs the account client against a relay server started inside the test process, and checks the
 * rules for stored sessions, address book merging and setup links. A worker leaves its outcome in
 * the state's slot, and account_status_poll then applies it to the state and the book, so a test
 * has to wait and poll before it looks at either. The setup link jobs are called directly and hand
 * over their results in the same take-once manner. HOME and QX_CONFIG belong to the whole process,
 * so these tests cannot run side by side in one process.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "directory/account.h"
#include "directory/partner_ops.h"
#include "directory/setup_links.h"
#include "server/services/account_api.h"
#include "server/relay/relay_server.h"

namespace qx {
namespace {

// The local service with two accounts, a fresh HOME (account.json) and QX_CONFIG (the book).
class AccountService : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/qx-account-test.XXXXXX";
    dir = mkdtemp(tmpl);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("QX_CONFIG", (dir / "cfg").c_str(), 1);
    ::unsetenv("APPDATA");
    // Shared between the service and the test: the test sets faults on it and reads back the
    // requests it recorded.
    faults = std::make_shared<server::FaultBoard>();
    api = std::make_shared<server::AccountApi>(std::map<std::string, std::string>{{"anna", "pw-anna"}, {"bob", "pw-bob"}},
                                               faults);
    server::ServerOptions options;
    // Port 0 lets the system choose a free port, so the address is known only after the start and
    // url is read from the running relay.
    options.relay = server::ListenAddress{"127.0.0.1", 0};
    options.state_file = dir / "relay-state.json";
    auto r = server::RelayServer::start(options, api->routes());
    ASSERT_TRUE(r) << r.error();
    relay = std::move(*r);
    url = relay->url();
  }
  void TearDown() override {
    // The relay goes first because its state file lies in the folder that is removed next.
    relay.reset();
    std::filesystem::remove_all(dir);
  }

  // Signs in through the worker and the poll, as the window does.
  void sign_in(AccountState& state, Book& book, const std::string& user, const std::string& pw) {
    // A failed ASSERT leaves only this helper, and the calling test carries on. After a good
    // sign-in the poll has already started the first sync, so a caller that needs a quiet state
    // must call wait_outcome once more.
    ASSERT_TRUE(start_login(state, url, user, pw));
    wait_outcome(state, book);
  }
  void wait_outcome(AccountState& state, Book& book) {
    // Waits at most 500 times 10 ms, about five seconds. The old worker is then cleared before the
    // poll, because the poll may start the next one.
    for (int i = 0; i < 500 && state.slot->busy.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state.worker = {};
    account_status_poll(state, book, url);
  }
  // Joins the recorded request targets, one per line. Bodies are not included, so a search in this
  // text says nothing about what a body carried.
  std::string log_text() {
    std::string all;
    for (const auto& r : faults->requests()) all += r.target + "\n";
    return all;
  }

  std::filesystem::path dir;
  std::shared_ptr<server::FaultBoard> faults;
  std::shared_ptr<server::AccountApi> api;
  std::unique_ptr<server::RelayServer> relay;
  std::string url;
};

TEST(AccountFile, ReadingRules) {
  // User and a non-empty token are required, and synced must be a number if present. Unknown keys
  // are ignored, a repeated key refuses the whole text, and an array in field order is accepted as
  // well.
  const std::pair<const char*, bool> cases[] = {
      {R"({"user":"a","token":"t"})", true},        {R"({"user":"a","token":"t","synced":5,"x":1})", true},
      {R"({"token":"t"})", false},                  {R"({"user":"a","token":""})", false},
      {R"({"user":"a","token":"t","synced":"5"})", false}, {R"({"user":"a","user":"b","token":"t"})", false},
      {R"(["a","t",7])", true},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(parse_account(text).has_value(), ok) << text;
  EXPECT_EQ(account_text(Session{"a", "t", 5}), "{\n  \"user\": \"a\",\n  \"token\": \"t\",\n  \"synced\": 5\n}");
}

TEST(AccountSync, MergeTable) {
  auto book_with = [](Partner p) {
    Book b;
    b.entries.push_back(std::move(p));
    return b;
  };
  // One second newer than the local time of 500 in the first block, which makes it the smallest
  // step that must win.
  SyncDevice newer{.id = "111111111", .name = "Neu", .count = 9, .at = 501};
  {  // local "at" 0 falls back to "last": 500 is not older than 500
    Book b = book_with(Partner{.id = "111111111", .name = "Alt", .last = 500, .count = 20});
    SyncDevice same = newer;
    same.at = 500;
    // On equal times the local entry stays and the result is false, meaning nothing changed.
    EXPECT_FALSE(merge_sync_devices(b, {same}));
    EXPECT_EQ(b.entries[0].name, "Alt");
    EXPECT_TRUE(merge_sync_devices(b, {newer}));
    EXPECT_EQ(b.entries[0].name, "Neu");
    // The newer device brings a count of 9, but the local 20 stays; name and time are taken over.
    EXPECT_EQ(b.entries[0].count, 20u);
    EXPECT_EQ(b.entries[0].at, 501u);
  }
  {  // a newer tombstone removes the entry and its password; an older one changes nothing
    Book b = book_with(Partner{.id = "111111111", .secret = "aa", .at = 100});
    SyncDevice gone{.id = "111111111", .at = 50, .deleted = true};
    // 50 is older than the local 100 and is ignored; 200 is newer and wins.
    EXPECT_FALSE(merge_sync_devices(b, {gone}));
    gone.at = 200;
    EXPECT_TRUE(merge_sync_devices(b, {gone}));
    // The entry stays in the list, marked as deleted, and keeps no password.
    EXPECT_TRUE(b.entries[0].deleted);
    EXPECT_FALSE(b.entries[0].secret);
  }
  {  // a newer live device revives a local tombstone
    Book b = book_with(Partner{.id = "111111111", .at = 100, .deleted = true});
    EXPECT_TRUE(merge_sync_devices(b, {newer}));
    EXPECT_FALSE(b.entries[0].deleted);
    EXPECT_EQ(b.entries[0].name, "Neu");
  }
  {  // the same new number twice: appended once, the second merged by "at"
    Book b;
    SyncDevice first{.id = "222222222", .name = "A", .at = 10}, second{.id = "222222222", .name = "B", .at = 20};
    // The device with the empty id is dropped, so three devices leave one entry. Its name is B
    // because 20 is newer than 10.
    EXPECT_TRUE(merge_sync_devices(b, {first, second, SyncDevice{.id = ""}}));
    ASSERT_EQ(b.entries.size(), 1u);
    EXPECT_EQ(b.entries[0].name, "B");
  }
}

TEST(AccountSync, RequestCarriesTombstonesButNeverSecrets) {
  // The first entry has a secret and no time of its own, the second is a tombstone, so one request
  // covers the time fallback, the deletion mark and the left-out secret.
  std::vector<Partner> entries = {Partner{.id = "1", .last = 7, .secret = "deadbeef", .at = 0},
                                  Partner{.id = "2", .at = 9, .deleted = true}};
  auto devices = to_sync_devices(entries);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].at, 7u);  // "at" 0 is sent as "last"
  const std::string body = sync_request_body(devices);
  EXPECT_EQ(body.find("secret"), std::string::npos);
  EXPECT_EQ(body.find("deadbeef"), std::string::npos);
  // Compares the complete text, so field order and the presence of default values are fixed too.
  EXPECT_EQ(body,
            R"({"devices":[{"id":"1","name":"","group":"","note":"","favorite":false,"last":7,"count":0,"seconds":0,"at":7,"deleted":false},)"
            R"({"id":"2","name":"","group":"","note":"","favorite":false,"last":0,"count":0,"seconds":0,"at":9,"deleted":true}]})");
}

TEST_F(AccountService, SignInTable) {
  struct Case {
    const char* user;
    const char* password;
    AccountStatus status;
    bool signed_in;
  };
  // Blanks around the user name are trimmed, as the greeting shows. An unknown user and a wrong
  // password get the same text, so the answer does not tell which names exist.
  const Case cases[] = {
      {"  anna ", "pw-anna", {"acc.hello", "anna"}, true},
      {"anna", "falsch", {"", "Benutzername oder Passwort stimmt nicht"}, false},
      {"niemand", "x", {"", "Benutzername oder Passwort stimmt nicht"}, false},
  };
  for (const auto& c : cases) {
    // All cases share one HOME, so the session stored by the previous case has to go first.
    delete_account();
    AccountState state;
    Book book;
    sign_in(state, book, c.user, c.password);
    EXPECT_EQ(state.status, c.status) << c.user;
    EXPECT_EQ(state.session.has_value(), c.signed_in) << c.user;
  }
  // Five failures within a minute: the service asks to wait.
  AccountState state;
  Book book;
  for (int i = 0; i < 5; ++i) sign_in(state, book, "bob", "falsch");
  // Even the right password is refused now, since the limit applies before a new sign-in can
  // succeed.
  sign_in(state, book, "bob", "pw-bob");
  EXPECT_EQ(state.status, (AccountStatus{"", "Zu viele Versuche - bitte kurz warten"}));
  EXPECT_EQ(log_text().find("pw-"), std::string::npos);
  EXPECT_EQ(log_text().find("falsch"), std::string::npos);
}

TEST_F(AccountService, RefusedConnectionAndStatusTexts) {
  AccountSlot slot;
  // The job is called directly on this thread, so the test sets the flag by hand; the job has to
  // clear it and leave a result even when it fails.
  slot.busy = true;
  login_job("ws://127.0.0.1:1/qx/ws", "anna", "pw", slot);
  auto out = slot.result.take();
  ASSERT_TRUE(out);
  // rfind with position 0 tests for a prefix. What follows it is the connection error, whose
  // wording is not fixed.
  EXPECT_EQ(std::get<AccountFailed>(*out).text.rfind("nicht erreichbar: ", 0), 0u);
  EXPECT_FALSE(slot.busy);

  faults->set("data", server::RouteFault{.status = 500u});
  auto r = sync_address_book(url, "egal", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Konto meldet Fehler 500");
  faults->clear();
  // A 200 reply whose error text says "nicht angemeldet" signs out like a 401.
  faults->set("data", server::RouteFault{.status = 200u, .body = std::string(R"({"error":"Sie sind nicht angemeldet"})")});
  // The reply's status is 200, so only the error text in its body can lead to NotSignedIn.
  AccountSlot sync_slot;
  account_sync_thread(url, "egal", {}, sync_slot);
  faults->clear();
  auto sync_out = sync_slot.result.take();
  ASSERT_TRUE(sync_out);
  EXPECT_TRUE(std::holds_alternative<NotSignedIn>(*sync_out));
}

TEST_F(AccountService, TwoComputersShareTheBookThroughTheService) {
  AccountState a;
  Book book_a;
  sign_in(a, book_a, "anna", "pw-anna");  // signs in and starts the first sync
  ASSERT_TRUE(a.session);
  // A sync asked for while one runs is not started: the upload below must not meet the
  // sign-in's own sync still under way.
  wait_outcome(a, book_a);
  // Gives the first book one partner with a password and one without, so the later download can
  // show that the entries travel and the password does not.
  record_connection(book_a, "123456789", "geheim-pw", true);
  record_connection(book_a, "987654321", "", false);
  start_account_sync(a, book_a, url, true);
  EXPECT_EQ(a.status, (AccountStatus{"acc.syncing", ""}));
  wait_outcome(a, book_a);
  EXPECT_EQ(a.status.key, "acc.uptodate");
  // The time of the sync has to reach account.json, not just the session in memory.
  EXPECT_GT(load_account()->synced, 0u);

  // The second computer: its own configuration folder, the same account.
  ::setenv("QX_CONFIG", (dir / "cfg2").c_str(), 1);
  // Only the configuration folder changes. HOME, and with it account.json, is still the one the
  // first computer uses, so what tells the two apart is the book and the state.
  AccountState b;
  Book book_b;
  sign_in(b, book_b, "anna", "pw-anna");
  wait_outcome(b, book_b);  // the sync started by the sign-in
  EXPECT_EQ(b.status.key, "acc.updated");
  ASSERT_NE(find_partner(book_b.entries, "123456789"), nullptr);
  EXPECT_EQ(partner_password(book_b.entries, "123456789"), std::nullopt);  // passwords stay home
  // Reads the file in the second folder, which shows that the poll saved the merged book and did
  // not only fill book_b.
  EXPECT_EQ(read_partners_file()->entries.size(), 2u);

  // A removal on the second computer reaches the first one as a tombstone.
  Partner& p = upsert_partner(book_b, "987654321");
  p.deleted = true;
  // The tombstone must be newer than the entry it replaces, because a merge keeps what it has when
  // the times are equal.
  p.at += 10;
  start_account_sync(b, book_b, url, false);
  wait_outcome(b, book_b);
  ::setenv("QX_CONFIG", (dir / "cfg").c_str(), 1);
  a.sync_deadline = {};
  start_account_sync(a, book_a, url, false);
  wait_outcome(a, book_a);
  // The tombstone arrived through the merge, and the lookup then finds no such partner.
  EXPECT_EQ(find_partner(book_a.entries, "987654321"), nullptr);
  EXPECT_EQ(log_text().find("secret"), std::string::npos);
  EXPECT_EQ(log_text().find("geheim-pw"), std::string::npos);

  // An expired token signs the window out and removes account.json.
  a.session->token = "abgelaufen";
  // The service does not know this token. Its refusal has to clear the session in memory and also
  // delete the file, or the next start would pick the dead token up again.
  start_account_sync(a, book_a, url, false);
  wait_outcome(a, book_a);
  EXPECT_EQ(a.status.key, "acc.expired");
  EXPECT_FALSE(a.session);
  EXPECT_FALSE(std::filesystem::exists(account_path()));
}

TEST_F(AccountService, BusyFlagAllowsOneWorker) {
  AccountState state;
  state.session = Session{"anna", "t", 0};
  // Stands in for a running worker. The call must start no thread, yet it still shows the syncing
  // status and moves the deadline more than 100 seconds ahead.
  state.slot->busy = true;
  Book book;
  start_account_sync(state, book, url, true);
  EXPECT_EQ(state.status.key, "acc.syncing");
  EXPECT_FALSE(state.worker.joinable());
  EXPECT_GT(state.sync_deadline, std::chrono::steady_clock::now() + std::chrono::seconds(100));
}

TEST_F(AccountService, SetupLinksFromCreateToClaim) {
  AccountState state;
  Book book;
  sign_in(state, book, "anna", "pw-anna");
  const std::string token = state.session->token;
  Locked<std::optional<RolloutOutcome>> out;
  // Set by hand because the job runs on this thread and not through a starter; the job clears it
  // when done.
  std::atomic<bool> busy{true};
  // The 1 allows a single use, which is why the second claim further down is refused.
  setup_create_thread(url, token, "kassen-pw", "Kasse", 1, out, busy);
  EXPECT_FALSE(busy);
  auto created = out.take();
  ASSERT_TRUE(created && std::holds_alternative<RolloutCreated>(*created));
  const std::string code = std::get<RolloutCreated>(*created).code;
  EXPECT_EQ(std::get<RolloutCreated>(*created).link, "quorvantel://setup/" + code);

  setup_inbox_thread(url, token, out, busy);
  auto inbox = out.take();
  ASSERT_TRUE(inbox && std::holds_alternative<RolloutInbox>(*inbox));
  ASSERT_EQ(std::get<RolloutInbox>(*inbox).pending.size(), 1u);
  EXPECT_EQ(std::get<RolloutInbox>(*inbox).pending[0].name_hint, "Kasse");

  ClaimSlot claim;
  claim_setup_job(url, code, "555666777", "Kasse 1", claim);
  auto claimed = claim.result.take();
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->password, "kassen-pw");
  EXPECT_EQ((*claimed)->owner, "anna");
  claim_setup_job(url, code, "555666778", "Kasse 2", claim);
  // The code is still known but its one use is spent, so the text differs from the one for an
  // unknown code.
  EXPECT_EQ(claim.result.take()->error(), "Code wurde schon verwendet");
  claim_setup_job(url, "UNBEKANNT1", "555666778", "x", claim);
  EXPECT_EQ(claim.result.take()->error(), "Code unbekannt oder abgelaufen");

  setup_inbox_thread(url, token, out, busy);
  inbox = out.take();
  // With its only use taken, the code has moved from pending to claimed, listed under the number
  // that claimed it.
  ASSERT_EQ(std::get<RolloutInbox>(*inbox).claimed.size(), 1u);
  EXPECT_EQ(std::get<RolloutInbox>(*inbox).claimed[0].id, "555666777");
  EXPECT_TRUE(std::get<RolloutInbox>(*inbox).pending.empty());

  setup_create_thread(url, "falsch", "x", "", 0, out, busy);
  EXPECT_EQ(std::get<RolloutFailed>(*out.take()).text, "nicht angemeldet");
  // Here a returned text is the error, so an unknown code must give a value.
  EXPECT_EQ(setup_revoke_thread(url, token, "NICHTDA"), std::optional<std::string>("Code unbekannt"));
  EXPECT_EQ(log_text().find("kassen-pw"), std::string::npos);
  EXPECT_EQ(log_text().find(token), std::string::npos);
}

TEST(SetupReplies, InboxReadingRules) {
  // An entry without max_uses counts as good for one use. Missing lists are read as empty, while a
  // repeated key or text that is not JSON fails the whole reply.
  auto r = read_setup_inbox_reply(R"({"pending":[{"code":"ABCDEF"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pending[0].max_uses, 1u);
  EXPECT_TRUE(read_setup_inbox_reply("{}")->claimed.empty());
  EXPECT_FALSE(read_setup_inbox_reply("kein json"));
  EXPECT_FALSE(read_setup_inbox_reply(R"({"pending":[],"pending":[]})"));
  EXPECT_EQ(setup_create_body("p", "n", 0), R"({"password":"p","name_hint":"n","max_uses":0,"brand":"quorvantel"})");
  // Turns ws into http and wss into https, keeps host and port, and puts the path in place of the
  // final ws. A token becomes a query value with its blank written as %20.
  EXPECT_EQ(setup_url("ws://h:1/qx/ws", "setup/claim", std::nullopt), "http://h:1/qx/setup/claim");
  EXPECT_EQ(setup_url("wss://h/qx/ws", "setup/inbox", std::string("a b")), "https://h/qx/setup/inbox?token=a%20b");
}

}  // namespace
}  // namespace qx
