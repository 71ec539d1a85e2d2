#include <malloc.h>

#include "src/app/lib.hpp"

int main(int argc, char** argv) {
  // glibc gives every thread that allocates an arena of its own (up to eight
  // per core), each a few hundred KiB once touched; the program's threads
  // allocate little and seldom at once, so two arenas serve them all.
  mallopt(M_ARENA_MAX, 2);
  vorlix::run(argc, argv);
}
