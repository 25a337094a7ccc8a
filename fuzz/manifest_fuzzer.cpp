// Feeds arbitrary bytes to the JSON reader and to the manifest loader. Only the reader's own
// errors and UpdateError may come out; anything else, a crash or a sanitizer report is a
// finding. Documents that read are also signed with a key made at start-up and loaded
// again, so the checks behind the signature see arbitrary input too.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/support/ed25519_key.h"
#include "updater/common/json.h"
#include "updater/common/text.h"
#include "updater/errors/errors.h"
#include "updater/manifest/manifest.h"

namespace {

using namespace updater;
using updater::errors::UpdateError;
using updater::manifest::load;
using updater::manifest::LoadOptions;
using updater::manifest::sign;

const updater::test_support::TestKey& fuzz_key() {
    static const updater::test_support::TestKey key;
    return key;
}

template <class F>
void only_expected_errors(F&& f) {
    try {
        f();
    } catch (const UpdateError&) {
    } catch (const json::Error&) {
    } catch (...) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const LoadOptions options{fuzz_key().public_hex};

    only_expected_errors([&] { (void)load(bytes, options); });

    std::u32string decoded;
    try {
        decoded = text::decode_utf8(bytes);
    } catch (const text::DecodeError&) {
        return 0;
    }
    json::Value document;
    try {
        document = json::parse(decoded);
    } catch (const json::Error&) {
        return 0;
    }

    // The writer must write whatever the reader read, and its output must read back to itself.
    const std::string once = json::write_canonical(document);
    const std::string twice = json::write_canonical(json::parse(text::decode_utf8(once)));
    if (once != twice) std::abort();

    if (document.is<json::Object>()) {
        // What sign writes always passes the signature steps; later checks may still refuse it.
        const std::string signed_text = sign(document, fuzz_key().pair.get());
        try {
            (void)load(signed_text, options);
        } catch (const UpdateError& e) {
            if (std::string_view(e.what()).find("sign") != std::string_view::npos) std::abort();
        } catch (const json::Error&) {
        } catch (...) {
            std::abort();
        }
        if (sign(json::parse(text::decode_utf8(signed_text)), fuzz_key().pair.get()) != signed_text)
            std::abort();
    }
    return 0;
}
