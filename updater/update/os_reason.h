// The one clause in which the engine's messages carry an operating-system error: what a user
// can quote to support, without any of the engine's own words. Pure; safe from any thread.
#pragma once

#include <exception>
#include <string>

namespace updater::update::detail {

// "errno N", the system's description and the file (the second path of a file-system error
// when it has one, else the first), joined by "; " where present. Without any of them, the
// error's own text; when that is empty too, the name of its kind.
std::string os_reason(const std::exception& error);

}  // namespace updater::update::detail
