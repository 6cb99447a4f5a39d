#include "platform/random.hpp"

// windows.h comes before the other system headers.
#include "platform/windows/wide.hpp"

#include <bcrypt.h>

#include "platform/fatal.hpp"

namespace dh::platform {

void random_bytes(std::span<std::byte> out) {
    // ProcessPrng (Windows 10 and later) cannot fail; older systems use
    // BCryptGenRandom.
    using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);
    static const auto process_prng =
        system_function<ProcessPrngFn>(L"bcryptprimitives.dll", "ProcessPrng");
    if (process_prng != nullptr) {
        process_prng(reinterpret_cast<PBYTE>(out.data()), out.size());
        return;
    }
    NTSTATUS st = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                  static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) fatal("random source failed");
}

}  // namespace dh::platform
