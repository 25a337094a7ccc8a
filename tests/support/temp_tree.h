// Test helpers shared by the engine's tests: a scratch directory removed afterwards, small
// file helpers, a scoped environment variable and a snapshot of a tree for asserting that a
// failure left the disk exactly as it was.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>

namespace updater::test_support {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "ostrel-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        // A test may leave folders its owner cannot write into; run as an ordinary user, they
        // are opened up first, each before the walk enters it.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        std::error_code walk;
        for (fs::recursive_directory_iterator it(path_, walk), end; !walk && it != end;
             it.increment(walk)) {
            if (fs::is_directory(it->symlink_status(ignored))) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
            }
        }
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

inline void write_text(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Sets (or, with nullopt, unsets) one environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// One entry of a tree as lstat sees it: links are recorded, never followed.
struct Node {
    char type;            // 'f' file, 'd' directory, 'l' symbolic link, '?' other
    std::string content;  // a file's bytes or a link's target
    friend bool operator==(const Node&, const Node&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Node& n) {
        return out << n.type << ":" << ::testing::PrintToString(n.content);
    }
};
using Snapshot = std::map<std::string, Node>;

inline Snapshot snapshot(const fs::path& root) {
    Snapshot out;
    if (!fs::exists(fs::symlink_status(root))) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path& p = it->path();
        const std::string rel = p.lexically_relative(root).string();
        const fs::file_status st = it->symlink_status();
        if (fs::is_symlink(st)) {
            out[rel] = {'l', fs::read_symlink(p).string()};
        } else if (fs::is_directory(st)) {
            out[rel] = {'d', ""};
        } else if (fs::is_regular_file(st)) {
            out[rel] = {'f', read_text(p)};
        } else {
            out[rel] = {'?', ""};
        }
    }
    return out;
}

}  // namespace updater::test_support
