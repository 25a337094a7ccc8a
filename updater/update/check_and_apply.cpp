#include "updater/update/check_and_apply.h"

#include "updater/manifest/manifest.h"

namespace updater::update {

namespace detail {

const std::string& default_public_key_hex() {
    // A local static rather than a namespace-scope copy: it is made on first use, so a caller
    // running during another file's static initialisation can never see it unmade.
    static const std::string key(manifest::PINNED_PUBLIC_KEY_HEX);
    return key;
}

}  // namespace detail

UpdateReport check_and_apply(std::string_view manifest_text, const std::filesystem::path& app_dir,
                             const common::Fetcher& fetch, const CheckOptions& options) {
    const manifest::Manifest m =
        manifest::load(manifest_text, {.public_key_hex = options.public_key_hex});
    return apply(m, app_dir, fetch,
                 {.manifest_text = std::string(manifest_text),
                  .allow_downgrade = options.allow_downgrade,
                  .on_progress = options.on_progress,
                  .should_cancel = options.should_cancel});
}

}  // namespace updater::update
