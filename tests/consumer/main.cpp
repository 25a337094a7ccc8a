// Uses the library as a client would: the top-level names, and the download function from its
// own module. Exits 0 when an unsigned document is refused with the library's own error.
#include <cstdio>
#include <optional>

#include "updater/fetch/fetch.h"
#include "updater/updater.h"

int main() {
    const updater::update::Fetcher fetch = updater::fetch::make_fetcher({});
    if (!fetch.fetch) return 1;
    try {
        updater::load(std::string_view(R"({"version": "1.0"})"), {.public_key_hex = std::nullopt});
    } catch (const updater::UpdateError& e) {
        std::printf("refused: %s\n", e.what());
        return 0;
    }
    return 1;
}
