#include "main/startup.h"

#include <openssl/ssl.h>
#include <sys/stat.h>

#include "core/config.h"
#include "core/runtime.h"

namespace qx {

namespace fs = std::filesystem;

namespace {
bool marker_present(const char* name) {
  struct stat st {};
  return ::stat((config_dir() / name).c_str(), &st) == 0;
}
}  // namespace

fs::path download_folder() {
  std::optional<std::string> base = env_text("USERPROFILE");
  if (!base) base = env_text("HOME");
  if (base) return fs::path(*base) / "Downloads" / "Quorvantel";
  return config_dir() / "files";
}

StartupContext run_startup() {
  // 1. TLS provider: OpenSSL's default, set up once for the process.
  OPENSSL_init_ssl(0, nullptr);

  auto shared = std::make_shared<SharedState>();

  // 2. Relay URL, unchanged (an empty value is used too).
  shared->relay_url = env_text("QX_RELAY").value_or(BUILTIN_RELAY_URL);

  // 3. Runtime.
  start_runtime();

  // 4. Identity.
  StartupContext ctx;
  ctx.identity = load_identity();

  // 5. Session password.
  std::string password;
  if (auto fixed = env_text("QX_PASSWORD")) password = *fixed;
  else if (auto kept = load_kept_password()) password = *kept;
  else password = random_code();
  shared->session_password.set(std::move(password));

  // 6. First texts.
  shared->host_status.set("Starte...");
  shared->session_line.set("Keine aktive Sitzung");

  // 7. Device name.
  shared->device_name.set(load_device_name());

  // 8. Download folder; a failure shows later when a file cannot be written there.
  fs::path downloads = download_folder();
  std::error_code ec;
  fs::create_directories(downloads, ec);
  shared->download_dir.set(downloads);

  // 9.-11. Marker files and the session-sound record.
  shared->auto_update.store(!marker_present("noupdate"));
  shared->audio_control = std::make_shared<AudioControl>();
  shared->clipboard_sharing.store(!marker_present("noclip"));

  // 12. The record is complete before anybody else sees it.
  ctx.shared = std::move(shared);
  return ctx;
}

}  // namespace qx
