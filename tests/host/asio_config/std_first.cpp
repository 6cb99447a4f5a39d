// Asio's configuration seen by a file that includes the C library first,
// which defines libstdc++'s _GLIBCXX_HAVE_ALIGNED_ALLOC.
#include <cstdlib>

#include <asio/detail/config.hpp>

#include "check.hpp"
