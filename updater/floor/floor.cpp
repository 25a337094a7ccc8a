#include "updater/floor/floor.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <system_error>

#include "updater/common/files.h"
#include "updater/common/home.h"
#include "updater/common/text.h"
#include "updater/errors/errors.h"
#include "updater/version/version.h"

namespace updater::floor {

using common::read_regular_file;
using common::write_file;
using errors::UpdateError;
namespace detail {
namespace {

constexpr const char* kFloorFile = "version-floor.json";
constexpr const char* kWriteFailed = "the update could not record its version and was not applied";

// A name of its own for every writer, so that two writers never write into one temporary
// file and rename a mixture of both over the floor.
std::filesystem::path temp_path(const std::filesystem::path& floor_file) {
    static std::atomic<unsigned long> counter{0};
    std::filesystem::path temp = floor_file;
    temp.replace_filename("version-floor." + std::to_string(::getpid()) + "." +
                          std::to_string(counter.fetch_add(1)) + ".tmp");
    return temp;
}

json::String key_of(std::string_view product) { return text::decode_utf8_lenient(product); }

}  // namespace

std::filesystem::path state_dir() {
    if (const char* dir = std::getenv(ENV.data()); dir != nullptr && *dir != '\0') return dir;
    return common::home_dir() / "Library" / "Application Support" / "Ostrel" / "updater";
}

json::Object load() {
    // Every problem reads as no floor: a floor that cannot be read must fail toward the
    // behaviour without one, never toward refusing every update.
    try {
        // Read only as a regular file, never waiting on a pipe or reading a device without
        // end; a floor holds a version per install, far below this bound.
        const std::optional<std::string> bytes = read_regular_file(floor_path(), FLOOR_MAX_BYTES);
        if (!bytes) return {};
        json::Value value = json::parse(text::decode_utf8(*bytes));
        if (json::Object* object = value.get_if<json::Object>()) return std::move(*object);
    } catch (const std::exception&) {
    }
    return {};
}

void store(const json::Object& floor) {
    std::filesystem::path temp;
    try {
        const std::filesystem::path target = floor_path();
        std::filesystem::create_directories(target.parent_path());
        temp = temp_path(target);
        write_file(temp, json::write_spaced(json::Value(floor)));
        std::filesystem::rename(temp, target);
    } catch (const std::system_error&) {
        // Nobody would ever reuse a name unique to this write, so tidy it up.
        if (!temp.empty()) {
            std::error_code ignored;
            std::filesystem::remove(temp, ignored);
        }
        errors::detail::throw_with_cause(kWriteFailed);
    }
}

}  // namespace detail

std::filesystem::path floor_path() { return detail::state_dir() / detail::kFloorFile; }

std::optional<std::string> read_floor(std::string_view product) {
    const json::Object floor = detail::load();
    const auto found = floor.find(detail::key_of(product));
    if (found == floor.end()) return std::nullopt;
    const json::String* version = found->second.get_if<json::String>();
    if (version == nullptr || version->empty()) return std::nullopt;
    return text::encode_utf8(*version);
}

void raise_floor(std::string_view product, std::string_view version,
                 const RaiseFloorOptions& options) {
    const auto& is_older = options.is_older ? options.is_older : version::is_older;
    json::Object floor = detail::load();
    const json::String key = detail::key_of(product);
    if (const auto found = floor.find(key); found != floor.end()) {
        const json::String* recorded = found->second.get_if<json::String>();
        if (recorded != nullptr && !recorded->empty() &&
            !is_older(text::encode_utf8(*recorded), version)) {
            return;
        }
    }
    floor.insert_or_assign(key, json::Value(text::decode_utf8_lenient(version)));
    detail::store(floor);
}

void set_floor(std::string_view product, std::optional<std::string_view> version) {
    json::Object floor = detail::load();
    const json::String key = detail::key_of(product);
    if (version) {
        floor.insert_or_assign(key, json::Value(text::decode_utf8_lenient(*version)));
    } else {
        floor.erase(key);
    }
    detail::store(floor);
}

}  // namespace updater::floor
