// Makes sure the process has a usable CA trust store before it speaks TLS. It never
// overrides a store that works (an SSL_CERT_FILE the operator set, or the TLS library's own
// default CA file on disk), never fails, and changes the process environment at most once:
// SSL_CERT_FILE is pointed at the file chosen when the TLS library would not find it by
// itself, that is at the CA bundle shipped beside the executable when neither of those gives
// a store, and at whichever file is chosen when SSL_CERT_FILE is set but empty (the library
// would read that as a file named ""). The file answered is thus the one every default TLS
// client context made afterwards, and every child process started afterwards, uses. Nothing
// here reads a file's content.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace updater::trust {

// The CA file in force, or the empty text when none was found. The first call in the process
// does the work under a once-only guard (a concurrent caller waits for that answer); every
// later call returns the same answer without looking again. Because the first call may set an
// environment variable, it must come before other threads read the environment; in this
// program it is the manifest download on the main thread, before any worker exists.
std::string ensure_trust_store();

// `certifi/cacert.pem` in the directory of the running executable (symbolic links
// resolved) when that file is usable, else the empty text.
std::string bundled_ca_file();

namespace detail {

// The smallest CA file, in bytes, taken as usable.
inline constexpr std::uintmax_t MIN_BUNDLE_BYTES = 1024;

// True when `path` names a regular file (links followed) of at least MIN_BUNDLE_BYTES.
// An empty path (no path) and any file-system error answer false.
bool plausible(std::string_view path);

// Forgets the settled answer; the environment is left as it is. Only for tests, and only
// while no other thread is connecting.
void reset_for_tests();

// Where the store is looked for. ensure_trust_store uses the TLS library's compiled-in
// default CA file and bundled_ca_file; tests hand in their own temporary files.
struct TrustSources {
    std::function<std::string()> default_ca_file;
    std::function<std::string()> bundled_ca_file;
};

// ensure_trust_store with the given sources, settling the same process-wide answer.
std::string ensure_trust_store(const TrustSources& sources);

}  // namespace detail
}  // namespace updater::trust
