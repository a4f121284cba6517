// The configuration folder and the small files it owns: the identity secret, the kept
// session password, the device name, and the diagnostic log "capture.log".
// Every call reads the environment and the file system afresh; nothing is cached.
#ifndef QX_CORE_CONFIG_H
#define QX_CORE_CONFIG_H

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qx {

// QX_CONFIG (when it holds a non-blank character, used unchanged), else the shared
// "Quorvantel" folder under ProgramData when it already holds "identity.txt", else
// default_config_dir().
std::filesystem::path config_dir();

// The per-user folder: APPDATA/Quorvantel, else HOME/.config/quorvantel, else ".quorvantel".
std::filesystem::path default_config_dir();

// Creates the configuration folder (and missing parents) with mode 0700.
Status ensure_config_dir();

// The identity secret (64 hex digits). Reads "identity.txt" or makes a new one.
// An existing file that does not hold an identity is kept as "identity.txt.bad".
std::string load_identity();

// The trimmed content of "password.txt", when there is one.
std::optional<std::string> load_kept_password();

// Keeps the trimmed password in "password.txt" (0600); none or blank removes the file.
Status store_kept_password(const std::optional<std::string>& password);

// A fresh 8-character session password from "abcdefghijkmnpqrstuvwxyz23456789".
std::string random_code();

// The chosen device name ("name.txt"), else default_device_name().
std::string load_device_name();

// QX_NAME, COMPUTERNAME, HOSTNAME or the output of "hostname": the first that is
// neither empty after sanitising nor an address. Possibly empty.
std::string default_device_name();

// Letters, digits (any script), space, '-', '.', '_'; at most 40 kept; trimmed.
std::string sanitize_device_name(std::string_view text);

// True for an IPv4 or IPv6 address, or an IPv4 address followed by ':', '/' or ' '.
bool looks_like_address(std::string_view text);

// Sanitises and stores the name in "name.txt"; an empty result removes the file.
Status save_device_name(std::string_view name);

// Appends one line to "capture.log". Never fails; does not create the folder.
void append_capture_log(std::string_view text);

// Surrounding ASCII white space removed.
std::string_view trim(std::string_view text);

// Writes a whole file through a temporary file in the same folder (mode), fsync, rename.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content, unsigned mode);

// Reads a whole file; nothing when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// True when the text is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// The value of an environment variable when set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace qx

#endif
