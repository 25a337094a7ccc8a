// The download function that a caller hands the engine: one address in, the whole body out.
// The engine never chooses a transport; it only calls this and checks what comes back.
// Nothing here retries, caches or caps a body; that is the fetcher's own business.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace updater::common {

// Downloads one address and returns the body. Must be safe to call from several threads at
// once. An UpdateError it raises reaches the user unchanged; `close`, when set, releases what
// the fetcher holds for the calling thread (its connection) once that thread is done.
struct Fetcher {
    std::function<std::string(std::string_view url)> fetch;
    std::function<void()> close = {};
    std::string operator()(std::string_view url) const { return fetch(url); }
};

}  // namespace updater::common
