#include "src/lib/startup.hpp"

int main(int argc, char** argv) { dh::app::start(argc, argv); }
