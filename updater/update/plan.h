// What an update has to change, worked out before anything is fetched or written: every
// manifest path is checked first, an older manifest is refused against the installed
// marker and the per-user floor, and installed files are compared by SHA-256. Reads the
// application directory, its markers and the floor; writes nothing, so every refusal leaves
// the disk as it was. Runs on the caller's thread and hashes one file after another.
#pragma once

#include "updater/manifest/manifest.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace updater::update {

struct UpdatePlan {
    // The bundle marker when the plan was made; nullopt without a usable marker.
    const std::optional<std::string> current_version;
    const std::string target_version;
    // The entries to download, in manifest order.
    const std::vector<manifest::FileEntry> changed;
    const bool runtime_changed;

    // Compares no version: matching files and runtime marker are up to date whatever the
    // bundle marker says.
    bool up_to_date() const { return changed.empty() && !runtime_changed; }

    friend bool operator==(const UpdatePlan&, const UpdatePlan&) = default;
};

struct PlanOptions {
    bool allow_downgrade = false;
    // The floor key; nullopt or empty derives one from the directory's location.
    std::optional<std::string> product = std::nullopt;
};

// Throws UpdateError for an invalid manifest path and for a downgrade; a file-system error
// met while hashing an installed file passes unchanged.
UpdatePlan plan(const manifest::Manifest& m, const std::filesystem::path& app_dir,
                const PlanOptions& options = {});

}  // namespace updater::update
