// What the headless host prints while the relay cannot be reached.
#include <gtest/gtest.h>

#include "main/headless.h"

namespace qx {
namespace {

TEST(HeadlessHost, PrintableRelayUrlKeepsNoSecrets) {
  struct Case {
    const char* url;
    const char* printed;
  } cases[] = {
      {"ws://127.0.0.1:8080/qx/ws", "ws://127.0.0.1:8080/qx/ws"},
      {"wss://nutzer:geheim@relay.example:443/qx/ws", "wss://relay.example:443/qx/ws"},
      {"wss://relay.example/qx/ws?token=geheim#x", "wss://relay.example/qx/ws"},
      {"wss://relay.example/pfad@mit/at", "wss://relay.example/pfad@mit/at"},
      {"relay.example:9", "relay.example:9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_relay_url(c.url), c.printed) << c.url;
}

TEST(HeadlessHost, ReportsRelayTroubleAndTheRetry) {
  const char* url = "wss://a:geheim@relay.example/qx/ws";
  EXPECT_FALSE(headless_relay_trouble(url, "Verbinde mit Relay..."));
  EXPECT_FALSE(headless_relay_trouble(url, "Starte..."));
  EXPECT_EQ(headless_relay_trouble(url, "Relay-Fehler: Connection refused"),
            "Keine Verbindung zum Relay wss://relay.example/qx/ws (Relay-Fehler: Connection refused) - neuer "
            "Versuch in 3 s");
  EXPECT_EQ(headless_relay_trouble(url, "Relay-Verbindung beendet"),
            "Keine Verbindung zum Relay wss://relay.example/qx/ws (Relay-Verbindung beendet) - neuer Versuch in 3 s");
  auto replaced = headless_relay_trouble(url, "Relay-Fehler: Geraet wurde neu registriert");
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->find("neuer Versuch in einer Minute"), std::string::npos);
}

}  // namespace
}  // namespace qx
