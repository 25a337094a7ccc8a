// The per-user version floor: the highest version ever installed for each floor key, kept
// outside every bundle so that deleting or replacing a bundle cannot reset it. Reading never
// fails (an unreadable file is an empty floor, so it never blocks an update); a write
// replaces the file through a temporary sibling and a rename, so a reader sees the old file
// or the new one, never part of one. Nothing is cached: every call reads the environment
// and the file afresh. No lock is taken; concurrent writers never corrupt the file, but the
// last rename wins.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "updater/common/json.h"

namespace updater::floor {

// The file `version-floor.json` in the state directory.
std::filesystem::path floor_path();

// The recorded version for exactly this key, or nullopt when none (or no text) is recorded.
std::optional<std::string> read_floor(std::string_view product);

struct RaiseFloorOptions {
    // Whether the recorded version (first) is older than the new one (second); empty means
    // the engine's version order.
    std::function<bool(std::string_view recorded, std::string_view version)> is_older = {};
};

// Records `version` unless a recorded version is not older than it. Throws UpdateError when
// the file cannot be written.
void raise_floor(std::string_view product, std::string_view version,
                 const RaiseFloorOptions& options = {});

// Records `version` even when it is lower, or removes the key for nullopt; always writes.
// Throws UpdateError when the file cannot be written.
void set_floor(std::string_view product, std::optional<std::string_view> version);

namespace detail {

inline constexpr std::string_view ENV = "OSTREL_UPDATER_STATE_DIR";

// A floor file beyond this size reads as no floor.
inline constexpr std::size_t FLOOR_MAX_BYTES = 1 << 20;

// OSTREL_UPDATER_STATE_DIR as given when set and not empty, else
// ~/Library/Application Support/Ostrel/updater. Throws std::system_error when the account
// has no home directory.
std::filesystem::path state_dir();

// The floor file's object; empty for anything unreadable.
json::Object load();

// Throws UpdateError, with the operating-system error as its cause.
void store(const json::Object& floor);

}  // namespace detail
}  // namespace updater::floor
