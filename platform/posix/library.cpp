#include "platform/posix/library.hpp"

#include <dlfcn.h>

#include <array>
#include <mutex>

#include "platform/fatal.hpp"

namespace dh::platform {

namespace {

struct Opened {
    std::once_flag once;
    void* handle = nullptr;
    std::string error;
};

// The sonames the build linked against (read from the libraries at configure time).
constexpr std::array<const char*, 4> kSonames = {DH_SONAME_CURL, DH_SONAME_SODIUM, DH_SONAME_ZIP,
                                                 DH_SONAME_ARCHIVE};

Opened& opened(Library which) {
    static std::array<Opened, kSonames.size()> all;
    Opened& o = all[static_cast<std::size_t>(which)];
    std::call_once(o.once, [&] {
        const char* soname = kSonames[static_cast<std::size_t>(which)];
        // Bound at once and kept to itself: a missing symbol shows here, not
        // in the middle of an update, and nothing it defines can stand in
        // for another library's symbols.
        o.handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (o.handle == nullptr) {
            const char* why = dlerror();
            o.error = std::string("unable to open ") + soname + ": " +
                      (why != nullptr ? why : "unknown error");
        }
    });
    return o;
}

}  // namespace

std::expected<void, std::string> open_library(Library which) {
    const Opened& o = opened(which);
    if (o.handle == nullptr) return std::unexpected(o.error);
    return {};
}

void* library_symbol(Library which, const char* name) {
    const Opened& o = opened(which);
    if (o.handle == nullptr) fatal(o.error);
    void* at = dlsym(o.handle, name);
    if (at == nullptr)
        fatal(std::string("unable to find ") + name + " in " +
              kSonames[static_cast<std::size_t>(which)]);
    return at;
}

}  // namespace dh::platform
