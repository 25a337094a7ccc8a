// The bootstrapper's main operation: makes sure an up-to-date hub is installed in the hub
// directory and returns the entry to start. An update failure never stops an installed hub
// from starting: with a hub in place, a failed download, verification, lock or update is
// written to the failure note and the installed entry is returned; only without one does
// the failure reach the caller. The signature check still gates every write, so a forged
// manifest installs nothing. Runs on the main thread; apply runs its own workers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bootstrap/locations.h"
#include "updater/common/fetcher.h"

namespace ostrel::bootstrap {

// The signed hub manifest (the OSTREL_MANIFEST_URL build setting).
extern const std::string_view MANIFEST_URL;

inline constexpr std::string_view COULD_NOT_DOWNLOAD =
    "Ostrel Vandrel could not download itself. Check your internet connection and try again.";

// The named options of ensure_hub, meant for designated initialisers. The program passes
// none; tests hand in their server, key, download function and folder.
struct EnsureOptions {
    Root root = std::nullopt;
    // The download function for the manifest and every file; nullopt makes the production
    // one (no pins, default cap and time-out).
    std::optional<updater::common::Fetcher> fetch = std::nullopt;
    std::string manifest_url = std::string(MANIFEST_URL);
    // Hexadecimal release key; nullopt means the build's PINNED_PUBLIC_KEY_HEX.
    std::optional<std::string> public_key_hex = std::nullopt;
};

// The installed hub entry after the attempt. Throws the attempt's own error when no hub was
// installed before it, and std::runtime_error COULD_NOT_DOWNLOAD when none is installed after
// it (a busy lock on a first start, a bundle with neither entry). Errors while making the
// download function, while resolving the data directory for either look-up of the entry, and
// an error of another kind than a file-system error from the note always pass.
std::filesystem::path ensure_hub(const EnsureOptions& options = {});

}  // namespace ostrel::bootstrap
