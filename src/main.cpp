#include "src/app/lib.hpp"

int main() { vorlix::run(); }
