// codesign: a stand-in, on systems without it, for the code-signing tool as the update engine
// and its tests use it:
//
//   codesign --sign - --deep APP              seal the application folder APP
//   codesign --verify --deep --strict APP     check APP against its seal
//
// The seal, APP/Contents/_CodeSignature/seal, records every item beneath APP: each file's
// SHA-256 and mode, each directory's mode, each symbolic link's target. Verification passes
// only when every sealed item is there, of the same kind and unchanged, and nothing else is.
// Links are recorded, never followed. The seal carries no key: it shows that an application
// arrived as it was sealed, not who sealed it; the release's own signature says that.
//
// Exit status: 0 when sealed or verified, 1 when verification fails or the application cannot
// be read or sealed, 2 for a wrong command line. Every error is one line on standard error,
// naming the first item that differs.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/standins/common.h"

namespace {

using ostrel::standins::escaped;
using ostrel::standins::UniqueFd;

constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr const char* kSealDir = "_CodeSignature";
constexpr const char* kSealName = "seal";
constexpr const char* kSealTemp = "seal.tmp";
constexpr std::string_view kSealPath = "Contents/_CodeSignature/seal";
constexpr std::string_view kSealHeader = "ostrel-seal 1";

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One item as the seal records it. Its path, escaped, is the key of the Tree that holds it.
struct Item {
    std::string kind;  // "file", "dir", "link", or "special" (found, never sealed)
    std::string mode;  // four octal digits; "-" for a link, whose mode means nothing
    std::string data;  // a file's SHA-256, a link's escaped target; "-" for the rest
};
using Tree = std::map<std::string, Item>;

std::string error_text(int err) { return std::strerror(err); }

std::string mode_text(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// Hands everything that is left to read from `fd` to `use`, a chunk at a time.
template <class Use>
void for_each_chunk(int fd, const std::string& shown, Use&& use) {
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure(shown + ": cannot read: " + error_text(errno));
        if (n == 0) return;
        use(buf.data(), static_cast<std::size_t>(n));
    }
}

std::string sha256_hex(int dir, const std::string& name, const std::string& shown) {
    // Non-blocking, so that a file swapped for a pipe after it was looked at cannot hang us.
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        throw Failure(shown + ": cannot read: " + error_text(errno));
    }
    if (!S_ISREG(st.st_mode)) throw Failure(shown + ": changed while it was read");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw Failure("cannot start SHA-256");
    }
    for_each_chunk(fd.get(), shown,
                   [&](const char* data, std::size_t n) { EVP_DigestUpdate(ctx.get(), data, n); });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) throw Failure("cannot finish SHA-256");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xf];
    }
    return hex;
}

std::string link_target(int dir, const std::string& name, const std::string& shown) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
        if (n < 0) throw Failure(shown + ": cannot read the link: " + error_text(errno));
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);  // possibly cut short: read it again with more room
    }
}

std::vector<std::string> names_in(int dir, const std::string& shown) {
    UniqueFd copy(::dup(dir));
    struct CloseDir {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> d(copy ? ::fdopendir(copy.get()) : nullptr);
    if (!d) throw Failure(shown + ": cannot list: " + error_text(errno));
    copy.release();  // now owned by d
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (e == nullptr) break;
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) throw Failure(shown + ": cannot list: " + error_text(errno));
    return names;
}

// Records everything beneath the directory `dir` (the path `rel` inside the application) into
// `out`, except the seal itself. Works from open directories, one name at a time, so that links
// are never followed and no limit on the length of whole path names applies.
void walk(int dir, const std::string& rel, const std::string& app_shown, Tree& out) {
    const std::string dir_shown = app_shown + (rel.empty() ? "" : "/" + escaped(rel));
    for (const std::string& name : names_in(dir, dir_shown)) {
        const std::string path = rel.empty() ? name : rel + "/" + name;
        if (path == kSealPath) continue;
        const std::string key = escaped(path);
        const std::string shown = app_shown + "/" + key;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            throw Failure(shown + ": cannot read: " + error_text(errno));
        }
        if (S_ISLNK(st.st_mode)) {
            out[key] = {"link", "-", escaped(link_target(dir, name, shown))};
        } else if (S_ISREG(st.st_mode)) {
            out[key] = {"file", mode_text(st.st_mode), sha256_hex(dir, name, shown)};
        } else if (S_ISDIR(st.st_mode)) {
            out[key] = {"dir", mode_text(st.st_mode), "-"};
            const UniqueFd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
            if (!child) throw Failure(shown + ": cannot open: " + error_text(errno));
            walk(child.get(), path, app_shown, out);
        } else {
            out[key] = {"special", mode_text(st.st_mode), "-"};
        }
    }
}

UniqueFd open_app(const std::string& app, const std::string& shown) {
    // A link in APP's place is refused rather than followed: what would be verified is then
    // something else than what the caller goes on to install.
    UniqueFd fd(::open(app.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!fd) throw Failure(shown + ": not a directory: " + error_text(errno));
    return fd;
}

// Opens (creating it when `create`) the directory `name` inside `dir`, never through a link.
UniqueFd open_subdir(int dir, const char* name, bool create, const std::string& shown) {
    if (create && ::mkdirat(dir, name, 0755) != 0 && errno != EEXIST) {
        throw Failure(shown + ": cannot create: " + error_text(errno));
    }
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!fd && create) throw Failure(shown + ": not a directory: " + error_text(errno));
    return fd;
}

std::string seal_text(const Tree& tree) {
    std::string text(kSealHeader);
    text += '\n';
    for (const auto& [key, item] : tree) {
        text += key + '\t' + item.kind + '\t' + item.mode + '\t' + item.data + '\n';
    }
    return text;
}

void write_all(int fd, std::string_view data, const std::string& shown) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure(shown + ": cannot write: " + error_text(errno));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void sign(const std::string& app) {
    const std::string shown = escaped(app);
    const UniqueFd app_dir = open_app(app, shown);
    // The seal's own folder exists before the walk, so that it is sealed like any other.
    const UniqueFd contents = open_subdir(app_dir.get(), "Contents", true, shown + "/Contents");
    const std::string seal_dir_shown = shown + "/Contents/" + kSealDir;
    const UniqueFd seal_dir = open_subdir(contents.get(), kSealDir, true, seal_dir_shown);
    if (::unlinkat(seal_dir.get(), kSealTemp, 0) != 0 && errno != ENOENT) {
        throw Failure(seal_dir_shown + "/" + kSealTemp + ": cannot remove: " + error_text(errno));
    }

    Tree tree;
    walk(app_dir.get(), "", shown, tree);
    for (const auto& [key, item] : tree) {
        if (item.kind == "special") {
            throw Failure(shown + "/" + key + ": cannot seal a special file");
        }
    }

    // Through a sibling and a rename, so that an interrupted run never leaves half a seal.
    const std::string temp_shown = seal_dir_shown + "/" + kSealTemp;
    {
        const UniqueFd out(
            ::openat(seal_dir.get(), kSealTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
        if (!out) throw Failure(temp_shown + ": cannot create: " + error_text(errno));
        write_all(out.get(), seal_text(tree), temp_shown);
        if (::fsync(out.get()) != 0) {
            throw Failure(temp_shown + ": cannot write: " + error_text(errno));
        }
    }
    if (::renameat(seal_dir.get(), kSealTemp, seal_dir.get(), kSealName) != 0) {
        throw Failure(seal_dir_shown + "/" + kSealName + ": cannot write: " + error_text(errno));
    }
}

// The seal, or nothing when there is none where it belongs (reached without following links).
std::optional<std::string> read_seal(int app_dir, const std::string& shown) {
    const UniqueFd contents = open_subdir(app_dir, "Contents", false, shown);
    const UniqueFd seal_dir =
        contents ? open_subdir(contents.get(), kSealDir, false, shown) : UniqueFd();
    if (!seal_dir) return std::nullopt;
    const UniqueFd in(::openat(seal_dir.get(), kSealName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text;
    for_each_chunk(in.get(), shown + "/" + std::string(kSealPath),
                   [&](const char* data, std::size_t n) { text.append(data, n); });
    return text;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = s.find(sep, start);
        parts.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

Tree parse_seal(std::string_view text, const std::string& shown) {
    const Failure damaged(shown + ": the seal is damaged");
    if (text.empty() || text.back() != '\n') throw damaged;
    text.remove_suffix(1);
    const std::vector<std::string_view> lines = split(text, '\n');
    if (lines.front() != kSealHeader) throw damaged;
    Tree tree;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string_view> f = split(lines[i], '\t');
        if (f.size() != 4 || (f[1] != "file" && f[1] != "dir" && f[1] != "link")) throw damaged;
        const auto [_, added] = tree.try_emplace(
            std::string(f[0]), Item{std::string(f[1]), std::string(f[2]), std::string(f[3])});
        if (!added) throw damaged;
    }
    return tree;
}

std::string kind_words(const std::string& kind) {
    if (kind == "file") return "a file";
    if (kind == "dir") return "a directory";
    if (kind == "link") return "a symbolic link";
    return "a special file";
}

// The first difference in path order, as the reason that verification fails; empty when none.
std::string first_difference(const Tree& sealed, const Tree& found) {
    auto s = sealed.begin();
    auto f = found.begin();
    while (s != sealed.end() || f != found.end()) {
        if (f == found.end() || (s != sealed.end() && s->first < f->first)) {
            return s->first + ": a sealed resource is missing";
        }
        if (s == sealed.end() || f->first < s->first) {
            return f->first + ": a resource was added that is not sealed";
        }
        const Item& want = s->second;
        const Item& have = f->second;
        if (want.kind != have.kind) {
            return s->first + ": a sealed resource has been replaced by " + kind_words(have.kind);
        }
        if (want.data != have.data) {
            return s->first + (want.kind == "link" ? ": a sealed symbolic link points elsewhere"
                                                   : ": a sealed resource has been modified");
        }
        if (want.mode != have.mode) return s->first + ": the mode of a sealed resource has changed";
        ++s;
        ++f;
    }
    return "";
}

void verify(const std::string& app) {
    const std::string shown = escaped(app);
    const UniqueFd app_dir = open_app(app, shown);
    const std::optional<std::string> seal = read_seal(app_dir.get(), shown);
    if (!seal) throw Failure(shown + ": not signed: the application has no seal");
    const Tree sealed = parse_seal(*seal, shown);
    Tree found;
    walk(app_dir.get(), "", shown, found);
    const std::string difference = first_difference(sealed, found);
    if (!difference.empty()) throw Failure(shown + "/" + difference);
}

int usage() {
    std::fputs(
        "usage: codesign --sign - [--deep] APP | codesign --verify [--deep] [--strict] APP\n",
        stderr);
    return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
    bool do_sign = false, do_verify = false;
    int i = 1;
    for (; i < argc && std::string_view(argv[i]).starts_with("--"); ++i) {
        const std::string_view opt = argv[i];
        if (opt == "--sign" && i + 1 < argc && std::string_view(argv[i + 1]) == "-") {
            do_sign = true;
            ++i;  // only the ad-hoc identity: there are no keys to sign with
        } else if (opt == "--verify") {
            do_verify = true;
        } else if (opt != "--deep" && opt != "--strict") {
            return usage();
        }
    }
    if (do_sign == do_verify || argc - i != 1) return usage();
    try {
        do_sign ? sign(argv[i]) : verify(argv[i]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return kFailed;
    }
    return 0;
}
