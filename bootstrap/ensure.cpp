#include "bootstrap/ensure.h"

#include <exception>
#include <stdexcept>

#include "bootstrap/lock.h"
#include "updater/fetch/fetch.h"
#include "updater/manifest/manifest.h"
#include "updater/update/update.h"

namespace ostrel::bootstrap {
namespace fs = std::filesystem;

const std::string_view MANIFEST_URL = OSTREL_MANIFEST_URL;

namespace {

// Fetches and verifies the manifest, then applies it under the lock; a busy lock skips the
// update. The lock is released on every way out of apply.
void attempt(const EnsureOptions& options, const updater::common::Fetcher& fetch,
             const std::string& key) {
    const std::string body = fetch(options.manifest_url);
    const updater::manifest::Manifest m = updater::manifest::load(body, {.public_key_hex = key});
    if (!take_lock(options.root)) return;
    try {
        updater::update::apply(m, hub_dir(options.root), fetch, {.product = "hub"});
    } catch (...) {
        release_lock(options.root);
        throw;
    }
    release_lock(options.root);
}

}  // namespace

fs::path ensure_hub(const EnsureOptions& options) {
    const std::string key =
        options.public_key_hex.value_or(std::string(updater::manifest::PINNED_PUBLIC_KEY_HEX));
    const updater::common::Fetcher fetch =
        options.fetch ? *options.fetch : updater::fetch::make_fetcher({});
    const bool installed = installed_entry(options.root).has_value();
    bool failed = false;
    try {
        attempt(options, fetch, key);
    } catch (const std::exception& error) {
        if (!installed) throw;
        note_failure(options.root, error);
        failed = true;
    }
    // Outside the attempt's guard: an error of the note's own that is not the file system's
    // must reach the caller, not be written into the note.
    if (!failed) clear_failure(options.root);
    if (std::optional<fs::path> entry = installed_entry(options.root)) return *entry;
    throw std::runtime_error(std::string(COULD_NOT_DOWNLOAD));
}

}  // namespace ostrel::bootstrap
