// Verifies a manifest document and applies it in one call, for a client that holds the signed
// text rather than a loaded manifest. Adds no check of its own: the loader's refusals and
// apply's reach the caller unchanged, and a refused document leaves the disk untouched. The
// install keeps the document as its manifest copy, and its version floor is always the one kept
// under the key derived from the directory's location, never one under a product name. Runs on
// the caller's thread; apply's worker threads may call the download function and the callbacks.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "updater/common/fetcher.h"
#include "updater/update/apply.h"

namespace updater::update {

namespace detail {

// The manifest module's pinned release key, copied on first use and never looked up again.
const std::string& default_public_key_hex();

}  // namespace detail

// The named options of check_and_apply, meant for designated initialisers.
struct CheckOptions {
    // Hexadecimal Ed25519 public key the document must verify against.
    std::string public_key_hex = detail::default_public_key_hex();
    bool allow_downgrade = false;
    ProgressFn on_progress = {};
    CancelFn should_cancel = {};
};

// `manifest_text` is the document as downloaded (UTF-8 bytes).
UpdateReport check_and_apply(std::string_view manifest_text, const std::filesystem::path& app_dir,
                             const common::Fetcher& fetch, const CheckOptions& options = {});

}  // namespace updater::update
