// Asio's configuration seen by a file that includes Asio before anything.
#include <asio/detail/config.hpp>

#include "check.hpp"
