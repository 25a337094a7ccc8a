// The canonical writing of a manifest document that the signature covers, shared by the
// canonical body, the signer and, through the body, the loader. Pure; safe from any thread.
#pragma once

#include <string>

#include "updater/common/json.h"

namespace updater::manifest::detail {

// Writes `members` canonically without their "sig"; when `sig` is given it is written at
// its sorted place instead. Member by member, so that the body is never copied.
std::string write_document(const json::Object& members, const json::String* sig);

}  // namespace updater::manifest::detail
