// The test build's options for ensure_hub, in place of the shipped program's none: the
// manifest's address and the release key from its environment, so that tests can point the
// program at a loopback server. Never linked into the shipped program.
#include <cstdlib>

#include "bootstrap/program.h"

namespace ostrel::bootstrap::detail {

EnsureOptions program_options() {
    EnsureOptions options;
    if (const char* url = std::getenv("OSTREL_TEST_MANIFEST_URL")) options.manifest_url = url;
    if (const char* key = std::getenv("OSTREL_TEST_PUBLIC_KEY_HEX")) options.public_key_hex = key;
    return options;
}

}  // namespace ostrel::bootstrap::detail
