// ostrel-manifest: the release host's way to sign a manifest body, check a signed manifest
// exactly as the shipped loader does, and print the public half of a signing key.
//
//   ostrel-manifest sign KEY.pem BODY.json        the signed manifest text (no newline added)
//   ostrel-manifest verify PUBKEY_HEX MANIFEST.json  the loaded record as canonical JSON
//   ostrel-manifest pubkey KEY.pem                 the public key as 64 lowercase hex digits
//
// Exit status: 0 on success, 1 when the manifest is refused, 2 for usage, file, key and
// reader-limit errors. Every error is one line on standard error.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "updater/common/json.h"
#include "updater/common/text.h"
#include "updater/errors/errors.h"
#include "updater/manifest/manifest.h"

namespace {

using namespace updater;
using updater::errors::UpdateError;
using updater::manifest::FileEntry;
using updater::manifest::load;
using updater::manifest::LoadOptions;
using updater::manifest::Manifest;
using updater::manifest::sign;

using PrivateKey = common::EvpPkeyPtr;

constexpr int kRefused = 1;
constexpr int kFailed = 2;

// An error of the tool itself (usage, file, key), reported as one line and exit status 2.
struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Error texts can carry line breaks, for instance from a path, and would break the promise of one
// line per error. Each break character becomes one blank, so "a\r\nb" turns into "a", two blanks
// and "b".
std::string one_line(std::string s) {
    for (char& c : s) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return s;
}

// unique_ptr skips its deleter for a null pointer, so a failed fopen does not reach fclose.
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Reads in binary mode, so that verify hands the loader the exact bytes on disk. fread returns 0
// both at the end and on an error, hence the ferror check after the loop; without it a failed read
// would pass for a shorter file.
std::string read_file(const std::string& path) {
    std::unique_ptr<std::FILE, FileClose> f(std::fopen(path.c_str(), "rb"));
    if (!f) throw ToolError("cannot read " + path + ": " + std::strerror(errno));
    std::string data;
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) data.append(buf, n);
    if (std::ferror(f.get())) throw ToolError("cannot read " + path + ": " + std::strerror(errno));
    return data;
}

// With no callback OpenSSL would ask for a passphrase on the terminal. This one supplies no
// characters, so the tool does not stop to prompt.
int no_passphrase(char*, int, int, void*) { return 0; }

PrivateKey read_private_key(const std::string& path) {
    const std::string pem = read_file(path);
    // The memory BIO reads pem in place without copying it, so pem must live until the key is
    // parsed.
    common::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PrivateKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &no_passphrase, nullptr)
                       : nullptr);
    ERR_clear_error();
    // The PEM reader accepts other key types as well, so an RSA key, say, parses and is turned
    // away only by this check.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        throw ToolError(path + " is not an unencrypted Ed25519 private key in PEM form");
    }
    return key;
}

// Decoding and parsing failures both become ToolError, so a bad body file ends with status 2 and a
// message naming its path.
json::Value read_json(const std::string& path) {
    const std::string bytes = read_file(path);
    try {
        return json::parse(text::decode_utf8(bytes));
    } catch (const std::exception& e) {
        throw ToolError(path + " is not a readable JSON document: " + e.what());
    }
}

void write_stdout(std::string_view s) {
    // stdout is buffered, so a full disk may show up only at the flush. Without that check the
    // tool could report success for output that was lost.
    if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size() || std::fflush(stdout) != 0) {
        throw ToolError(std::string("cannot write the output: ") + std::strerror(errno));
    }
}

json::Value text_value(const std::string& utf8) {
    return json::Value(text::decode_utf8_lenient(utf8));
}

// Built from the loaded Manifest, not from the file's text, so verify prints what the loader kept.
// A field added to Manifest stays out of that output until it is added here.
json::Value record_json(const Manifest& m) {
    json::Array files;
    for (const FileEntry& e : m.files()) {
        files.push_back(json::Object{
            {U"path", text_value(e.path())},
            {U"sha256", text_value(e.sha256())},
            {U"size", json::Integer{false, std::to_string(e.size())}},
            {U"url", text_value(e.url())},
        });
    }
    json::Array notes;
    for (const std::string& n : m.notes()) notes.push_back(text_value(n));
    return json::Object{
        {U"bundle", text_value(m.bundle())},
        {U"files", std::move(files)},
        {U"min_safe", text_value(m.min_safe())},
        {U"notes", std::move(notes)},
        {U"released", text_value(m.released())},
        {U"runtime_version", text_value(m.runtime_version())},
        {U"version", text_value(m.version())},
    };
}

int cmd_sign(const std::string& key_path, const std::string& body_path) {
    const PrivateKey key = read_private_key(key_path);
    const json::Value body = read_json(body_path);
    if (!body.is<json::Object>()) throw ToolError(body_path + " is not a JSON object");
    // Signing finishes before anything is written, so a key or body that is refused leaves
    // standard output empty.
    write_stdout(sign(body, key.get()));
    return 0;
}

int cmd_verify(const std::string& public_hex, const std::string& manifest_path) {
    const std::string bytes = read_file(manifest_path);
    // The lambda lets m be initialised straight from load while the handlers cover only that call.
    Manifest m = [&] {
        try {
            return load(bytes, LoadOptions{public_hex});
        } catch (const UpdateError&) {
            // Rethrown ahead of the general handler, so that a refused manifest keeps status 1 and
            // is not turned into a ToolError with status 2.
            throw;
        } catch (const std::exception& e) {
            throw ToolError(manifest_path + ": " + e.what());
        }
    }();
    write_stdout(json::write_canonical(record_json(m)) + "\n");
    return 0;
}

int cmd_pubkey(const std::string& key_path) {
    const PrivateKey key = read_private_key(key_path);
    unsigned char raw[32];
    // Goes in as the room in raw and comes back as the bytes written. Exactly 32 are required,
    // which gives the 64 hex digits printed.
    std::size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key.get(), raw, &len) != 1 || len != sizeof raw) {
        throw ToolError(key_path + ": the public key cannot be extracted");
    }
    write_stdout(text::hex_lower({reinterpret_cast<const char*>(raw), sizeof raw}) + "\n");
    return 0;
}

// argc counts the program name, so sign and verify with two operands need 4 and pubkey with one
// needs 3. An unknown command or a wrong count falls through to the usage error.
int run(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "sign" && argc == 4) return cmd_sign(argv[2], argv[3]);
    if (command == "verify" && argc == 4) return cmd_verify(argv[2], argv[3]);
    if (command == "pubkey" && argc == 3) return cmd_pubkey(argv[2]);
    throw ToolError(
        "usage: ostrel-manifest sign KEY.pem BODY.json | verify PUBKEY_HEX MANIFEST.json | pubkey "
        "KEY.pem");
}

}  // namespace

// The type of the exception picks the exit status: UpdateError gives 1, while ToolError and other
// standard exceptions give 2. Code below should therefore throw UpdateError only for a refused
// manifest, since callers tell the cases apart by status.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const UpdateError& e) {
        std::fprintf(stderr, "%s\n", one_line(e.what()).c_str());
        return kRefused;
    } catch (const ToolError& e) {
        std::fprintf(stderr, "ostrel-manifest: %s\n", one_line(e.what()).c_str());
        return kFailed;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ostrel-manifest: %s\n", one_line(e.what()).c_str());
        return kFailed;
    }
}
