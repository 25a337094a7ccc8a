// The shipped program's options for ensure_hub: none. The manifest's address and the release
// key are the build's own.
#include "bootstrap/program.h"

namespace ostrel::bootstrap::detail {

EnsureOptions program_options() { return {}; }

}  // namespace ostrel::bootstrap::detail
