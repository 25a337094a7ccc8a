// A release shipped as one archive: downloaded whole, unpacked by the system's archive tool
// beside nothing but the staging directory, reduced to the application folder and checked by the
// system's code-signing tool before it may reach the swap. Runs on the caller's thread; the two
// tools run as child processes that are waited for, each for at most TOOL_TIMEOUT.
#pragma once

#include "updater/common/fetcher.h"
#include "updater/manifest/manifest.h"
#include "updater/update/apply.h"
#include "updater/update/tool.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace updater::update::detail {

// The archive tool and the code-signing tool (build settings OSTREL_DITTO, OSTREL_CODESIGN).
extern const std::string_view DITTO;
extern const std::string_view CODESIGN;

// Fills the empty `staging` with the application folder named `m.bundle()` and nothing else.
// Raises UpdateCancelled, the download's UpdateError, the tools' UpdateError, and the
// file-system error of the archive's write or of clearing staging (apply turns that last one
// into its disk-error message).
void stage_bundle(const manifest::Manifest& m, const std::filesystem::path& staging,
                  const common::Fetcher& fetch, const ProgressFn& on_progress,
                  const CancelFn& should_cancel);

// The caller's cancel answer; a callback that fails counts as no.
bool cancelled(const CancelFn& should_cancel);

// Calls the progress callback when there is one, ignoring what it raises.
void report(const ProgressFn& on_progress, std::size_t done, std::size_t total,
            std::string_view what);

}  // namespace updater::update::detail
