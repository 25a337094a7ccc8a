// The caller's two callbacks, asked and told the same way by every form of an update: a
// callback that fails never fails an install that is otherwise fine. Safe from any thread if
// the callbacks are.
#pragma once

#include <cstddef>
#include <string_view>

#include "updater/update/apply.h"

namespace updater::update::detail {

// What a cancel answered yes to raises, in every form of an update.
inline constexpr char CANCELLED[] = "update cancelled — nothing was changed";

// The caller's cancel answer; none, or a callback that fails, counts as no.
bool cancelled(const CancelFn& should_cancel);

// Calls the progress callback when there is one, ignoring what it raises.
void report(const ProgressFn& on_progress, std::size_t done, std::size_t total,
            std::string_view what);

}  // namespace updater::update::detail
