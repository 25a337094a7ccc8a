// What the loader shares with the field cleaners of a verified document (the cleaners
// themselves are declared with the module's interface). Pure; safe from any thread.
#pragma once

#include "updater/common/json.h"

namespace updater::manifest::detail {

inline constexpr const char* kMalformed = "this update is malformed and was not applied";

// The text of `v` when it is a text that is not blank, else nullptr.
const json::String* non_blank_string(const json::Value& v);

}  // namespace updater::manifest::detail
