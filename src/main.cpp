#include "src/lib/startup.hpp"

#ifdef _WIN32
// The wide entry point: the arguments are read again from the wide command line.
int wmain(int, wchar_t**) {
    dh::app::start(0, nullptr);
}
#else
int main(int argc, char** argv) {
    dh::app::start(argc, argv);
}
#endif
