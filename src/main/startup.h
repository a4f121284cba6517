// Process start-up: everything every mode relies on, done before the command line is read.
#ifndef QX_MAIN_STARTUP_H
#define QX_MAIN_STARTUP_H

#include <string>

#include "core/shared.h"
#include "directory/release.h"  // PROGRAM_VERSION

namespace qx {

inline constexpr const char* PRODUCT_NAME = "Quorvantel";

// The relay used when QX_RELAY is not set. A name under the reserved ".example" domain:
// a self-hosted relay is given with QX_RELAY.
inline constexpr const char* BUILTIN_RELAY_URL = "wss://relay.quorvantel.example/qx/ws";

struct StartupContext {
  SharedHandle shared;
  std::string identity;  // stays with the main function; handed to the host relay session only
};

// TLS provider, relay URL, runtime, identity, session password, first texts, device name,
// download folder, marker files and the shared state. Prints nothing.
StartupContext run_startup();

// The download folder: USERPROFILE or HOME joined with Downloads/Quorvantel, else
// "files" in the configuration folder.
std::filesystem::path download_folder();

}  // namespace qx

#endif
