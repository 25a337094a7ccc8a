// The update engine's only call of the download function: one manifest file fetched and
// checked against its entry's size and digest. Nothing downloaded reaches the disk without
// passing through here, and a body that fails a check is discarded, never returned. Keeps
// no state; safe on several worker threads at once if the fetcher is.
#pragma once

#include <cstdint>
#include <string>

#include "updater/common/fetcher.h"
#include "updater/manifest/manifest.h"

namespace updater::update::detail {

// How far a body may exceed its entry's size before it is refused.
inline constexpr std::uint64_t SIZE_SLACK = 4096;

// The verified body of `entry`. The fetcher's own UpdateError (UpdateCancelled included)
// passes unchanged; any other failure of the fetcher becomes the download UpdateError with
// that failure as its cause. The size and digest refusals carry no cause.
std::string fetch_and_verify(const manifest::FileEntry& entry, const common::Fetcher& fetch);

}  // namespace updater::update::detail
