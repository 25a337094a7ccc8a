// The update module's public surface: planning and applying an update against an installed
// bundle (or verifying a signed document and applying it in one call), rolling it back to the
// bundle kept beside it, its markers, the minimum-safe test and the download function's type.
// Everything it offers lives in the engine's own headers, included here so that a client needs
// only this one.
#pragma once

#include "updater/common/fetcher.h"
#include "updater/errors/errors.h"
#include "updater/update/apply.h"
#include "updater/update/check_and_apply.h"
#include "updater/update/markers.h"
#include "updater/update/plan.h"
#include "updater/update/rollback.h"
#include "updater/version/version.h"

namespace updater::update {

using common::Fetcher;
using errors::UpdateCancelled;
using version::is_unsafe;

}  // namespace updater::update
