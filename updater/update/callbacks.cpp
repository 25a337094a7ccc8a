#include "updater/update/callbacks.h"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace updater::update::detail {

bool cancelled(const CancelFn& should_cancel) {
    if (!should_cancel) return false;
    try {
        return should_cancel();
#if defined(__GLIBCXX__)
    } catch (const abi::__forced_unwind&) {
        // Thread cancellation unwinds through here and must not be swallowed.
        throw;
#endif
    } catch (...) {
        return false;
    }
}

void report(const ProgressFn& on_progress, std::size_t done, std::size_t total,
            std::string_view what) {
    if (!on_progress) return;
    try {
        on_progress(done, total, what);
#if defined(__GLIBCXX__)
    } catch (const abi::__forced_unwind&) {
        throw;
#endif
    } catch (...) {
        // A progress display never fails an install that is otherwise fine.
    }
}

}  // namespace updater::update::detail
