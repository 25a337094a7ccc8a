/*
 * Wraps the exception being handled inside an UpdateError, and finds it again by a cross-cast to
 * std::nested_exception.
 */
#include "updater/errors/errors.h"

namespace updater::errors::detail {

void throw_with_cause(const std::string& message) { std::throw_with_nested(UpdateError(message)); }

std::exception_ptr cause_of(const std::exception& error) {
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error)) {
        return nested->nested_ptr();
    }
    return nullptr;
}

}  // namespace updater::errors::detail
