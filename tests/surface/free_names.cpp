// Every public name that the top level must leave to its module is still free in namespace
// updater after including the top-level header: a namespace of that name would clash with
// any type, operation, constant or alias the header had put there. Built by a compile check
// (tests/surface/CMakeLists.txt); never linked into anything.
#include "updater/updater.h"

namespace updater {

namespace UpdateCancelled {}
namespace PINNED_PUBLIC_KEY_HEX {}
namespace Fetcher {}
namespace rollback {}
namespace rollback_available {}
namespace write_markers_only {}
namespace is_unsafe {}
namespace BUNDLE_MARKER {}
namespace RUNTIME_MARKER {}
namespace MANIFEST_COPY {}
namespace floor_path {}
namespace read_floor {}
namespace raise_floor {}
namespace set_floor {}
namespace make_fetcher {}
namespace DEFAULT_MAX_BYTES {}
namespace ensure_trust_store {}
namespace bundled_ca_file {}
// Nor the option structs and callback types the operations take, named only in their modules.
namespace LoadOptions {}
namespace PlanOptions {}
namespace ApplyOptions {}
namespace CheckOptions {}
namespace RollbackOptions {}
namespace MarkerOptions {}
namespace ProgressFn {}
namespace CancelFn {}

}  // namespace updater
