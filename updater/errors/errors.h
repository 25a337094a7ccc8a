// The updater's one error family. Every refusal of an update is an UpdateError whose
// message is a fixed English sentence safe to show a user; technical detail, when a
// lower-level failure was caught, travels as a nested exception (std::throw_with_nested)
// and is never shown.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace updater::errors {

class UpdateError : public std::runtime_error {
public:
    explicit UpdateError(const std::string& message) : std::runtime_error(message) {}
};

// The user stopped the update; the install is exactly as it was.
class UpdateCancelled : public UpdateError {
public:
    using UpdateError::UpdateError;
};

namespace detail {

// Raises UpdateError(message) with the exception currently being handled as its cause.
// Must be called from inside a catch block.
[[noreturn]] void throw_with_cause(const std::string& message);

// The cause attached by throw_with_cause, or a null pointer when the error has none.
std::exception_ptr cause_of(const std::exception& error);

}  // namespace detail

}  // namespace updater::errors
