// Included after each file's own first include: what Asio decided there
// must be what it decides everywhere, or its inline allocator functions
// differ between files and the linker keeps one copy of each.
#pragma once

#include <asio/detail/config.hpp>

#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
inline constexpr bool asio_uses_aligned_alloc = true;
#else
inline constexpr bool asio_uses_aligned_alloc = false;
#endif
static_assert(!asio_uses_aligned_alloc,
              "Asio must not choose aligned_alloc by include order: build with "
              "ASIO_DISABLE_STD_ALIGNED_ALLOC (the dh_asio target)");

#if defined(ASIO_STANDALONE) && defined(ASIO_NO_DEPRECATED)
inline constexpr bool asio_standalone = true;
#else
inline constexpr bool asio_standalone = false;
#endif
static_assert(asio_standalone, "Asio is used standalone, without its deprecated names");
