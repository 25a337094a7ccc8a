// A release shipped as one archive: downloaded whole, unpacked by the system's archive tool
// beside nothing but the staging directory, reduced to the application folder and checked by the
// system's code-signing tool before it may reach the swap. Runs on the caller's thread; the two
// tools run as child processes that are waited for, each for at most TOOL_TIMEOUT.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "updater/common/fetcher.h"
#include "updater/manifest/manifest.h"
#include "updater/update/apply.h"
#include "updater/update/tool.h"

namespace updater::update::detail {

// The archive tool and the code-signing tool (build settings OSTREL_DITTO, OSTREL_CODESIGN).
extern const std::string_view DITTO;
extern const std::string_view CODESIGN;

// The two programs stage_bundle runs and how long each may take.
struct Tools {
    std::string ditto = std::string(DITTO);
    std::string codesign = std::string(CODESIGN);
    std::chrono::milliseconds timeout = TOOL_TIMEOUT;
};

// Fills the empty `staging` with the application folder named `m.bundle()` and nothing else;
// `m` has exactly that one archive among its files. The archive is written beside `staging`
// as its name plus ".zip", and is deleted again before this returns or raises, whatever the
// outcome. Raises UpdateCancelled, the download's UpdateError, the tools' UpdateError, and the
// file-system error of the archive's write or of clearing staging (apply turns that last one
// into its disk-error message). After a failure staging may hold an unverified unpack, for
// the caller to remove. `on_progress` hears 0 of 1 before the download and 1 of 1 after the
// signature check, both with the bundle's name.
void stage_bundle(const manifest::Manifest& m, const std::filesystem::path& staging,
                  const common::Fetcher& fetch, const ProgressFn& on_progress,
                  const CancelFn& should_cancel, const Tools& tools = {});

}  // namespace updater::update::detail
