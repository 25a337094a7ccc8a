// The program's entry: ostrel-vandrel reads no option, no configuration file and no variable of
// its own. The test build (OSTREL_VANDREL_TEST_BUILD, never shipped) takes the manifest's address
// and the release key from its environment, so that tests can point it at a loopback server.
#include "bootstrap/interrupt.h"
#include "bootstrap/program.h"

#ifdef OSTREL_VANDREL_TEST_BUILD
#include <cstdlib>

#include "bootstrap/launch.h"
#endif

#include <unistd.h>

#include <exception>
#include <string>

int main() {
    try {
        ostrel::bootstrap::stop_on_interrupt();
    } catch (const std::exception& error) {
        const std::string line = ostrel::bootstrap::detail::report_line(error.what());
        [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
        return 1;
    }
#ifdef OSTREL_VANDREL_TEST_BUILD
    namespace bs = ostrel::bootstrap;
    bs::EnsureOptions options;
    if (const char* url = std::getenv("OSTREL_TEST_MANIFEST_URL")) options.manifest_url = url;
    if (const char* key = std::getenv("OSTREL_TEST_PUBLIC_KEY_HEX")) options.public_key_hex = key;
    return bs::detail::run([&] { return bs::ensure_hub(options); },
                           [](const std::filesystem::path& entry) { return bs::launch(entry); });
#else
    return ostrel::bootstrap::main();
#endif
}
