#include "src/lib.hpp"

int main() { vorlix::run(); }
