// Shared by the stand-in tools: an owned file descriptor, and the one way they print or store
// a name. Names from an archive or a tree may hold any byte but '/' and NUL, yet each must fit
// on one line that the update engine reads as text, or on one line of a seal.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

namespace ostrel::standins {

// Every byte outside printable ASCII, and the backslash itself, becomes \xNN, so that the
// result holds no line break or tab, reads as text whatever the name's encoding, and two
// different names never escape to the same text.
inline std::string escaped(std::string_view raw) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size());
    for (const char c : raw) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7f && b != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xf];
        }
    }
    return out;
}

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

}  // namespace ostrel::standins
