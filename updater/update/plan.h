// What an update has to change, worked out before anything is fetched or written: every
// manifest path is checked first, an older manifest is refused against the installed
// marker and the per-user floor, and installed files are compared by SHA-256. Reads the
// application directory, its markers and the floor; writes nothing, so every refusal leaves
// the disk as it was. Runs on the caller's thread and hashes one file after another.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "updater/manifest/manifest.h"

namespace updater::update {

// What `plan` found; read-only like the manifest's records.
class UpdatePlan {
public:
    struct Fields {
        // The bundle marker when the plan was made; nullopt without a usable marker.
        std::optional<std::string> current_version;
        std::string target_version;
        // The entries to download, in manifest order.
        std::vector<manifest::FileEntry> changed;
        bool runtime_changed = false;

        friend bool operator==(const Fields&, const Fields&) = default;
    };

    explicit UpdatePlan(Fields fields) : f_(std::move(fields)) {}

    const std::optional<std::string>& current_version() const { return f_.current_version; }
    const std::string& target_version() const { return f_.target_version; }
    const std::vector<manifest::FileEntry>& changed() const { return f_.changed; }
    bool runtime_changed() const { return f_.runtime_changed; }

    // Compares no version: matching files and runtime marker are up to date whatever the
    // bundle marker says.
    bool up_to_date() const { return f_.changed.empty() && !f_.runtime_changed; }

    friend bool operator==(const UpdatePlan&, const UpdatePlan&) = default;

private:
    Fields f_;
};

struct PlanOptions {
    bool allow_downgrade = false;
    // The floor key; nullopt or empty derives one from the directory's location.
    std::optional<std::string> product = std::nullopt;
};

// Throws UpdateError for an invalid manifest path (a file at the top of the bundle named as one
// of its markers or the manifest copy, in any case, among them) and for a downgrade; a
// file-system error met while hashing an installed file passes unchanged. A listed file that is
// not a regular file in the install (a directory, a named pipe, a device) is never read and
// counts as changed.
UpdatePlan plan(const manifest::Manifest& m, const std::filesystem::path& app_dir,
                const PlanOptions& options = {});

}  // namespace updater::update
