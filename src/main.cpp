#include "src/app/lib.hpp"

int main(int argc, char** argv) { vorlix::run(argc, argv); }
