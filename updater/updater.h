// The update library's top-level names: what a typical client needs to verify a signed
// manifest, see what an update would change, apply it (or check and apply it in one call) and
// catch every refusal. Each name is its module's own type or operation, not a copy or a
// wrapper, so an error raised under a module's name is caught under the top-level one. Only
// the errors, manifest and update modules come in with it: a client that wants the production
// download function includes updater/fetch/fetch.h itself, and every other public name is
// reached through its own module's header. Applying a single-archive release runs system tools
// as child processes and waits for them: a client that ignores SIGCHLD (or was started with it
// ignored, as some shells and launchers do) must set it back to its default first.
#pragma once

#include "updater/errors/errors.h"
#include "updater/manifest/manifest.h"
#include "updater/update/update.h"

namespace updater {

// In the library's documented order, which the formatter would otherwise sort away.
// clang-format off
using errors::UpdateError;
using manifest::FileEntry;
using manifest::Manifest;
using manifest::canonical_body;
using manifest::load;
using manifest::sign;
using update::UpdatePlan;
using update::UpdateReport;
using update::plan;
using update::apply;
using update::check_and_apply;
// clang-format on

}  // namespace updater
