// updater/fetcher.h
#pragma once
#include <functional>
#include <string>
#include <string_view>
namespace updater {
// Downloads one address and returns the body. Must be safe to call from several threads at
// once. An UpdateError it raises reaches the user unchanged; `close`, when set, releases
// whatever the fetcher holds (its connections) and is called once the caller is done.
struct Fetcher {
    std::function<std::string(std::string_view url)> fetch;
    std::function<void()> close = {};
    std::string operator()(std::string_view url) const { return fetch(url); }
};
}  // namespace updater
