#include "updater/manifest/canonical.h"

#include "updater/manifest/manifest.h"

namespace updater::manifest {
namespace detail {
namespace {

void write_member(std::string& out, bool& first, std::u32string_view key,
                  const json::Value& value) {
    if (!first) out += ',';
    first = false;
    json::write_string(out, key);
    out += ':';
    // One level down: the document object counts towards the reader's nesting bound, so
    // nothing is signed that the loader could not read back.
    json::write_canonical(out, value, 1);
}

}  // namespace

std::string write_document(const json::Object& members, const json::String* sig) {
    static const json::String kSig = U"sig";
    std::string out = "{";
    bool first = true;
    bool sig_done = sig == nullptr;
    for (const auto& [key, value] : members) {
        if (key == kSig) continue;
        if (!sig_done && key > kSig) {
            write_member(out, first, kSig, json::Value(*sig));
            sig_done = true;
        }
        write_member(out, first, key, value);
    }
    if (!sig_done) write_member(out, first, kSig, json::Value(*sig));
    out += '}';
    return out;
}

}  // namespace detail

std::string canonical_body(const json::Value& manifest) {
    if (const auto* members = manifest.get_if<json::Object>())
        return detail::write_document(*members, nullptr);
    return json::write_canonical(manifest);
}

}  // namespace updater::manifest
