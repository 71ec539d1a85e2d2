#include <malloc.h>

#include "src/app/lib.hpp"

// GnuTLS is in the process only because libcurl's RTMP and LDAP back ends
// link it; the program's TLS is OpenSSL's, and its transfers are limited to
// HTTP(S). GnuTLS would otherwise set itself up when it is loaded (its
// random generator, the PKCS #11 modules: about 1 MiB, at every start). This
// is the library's own switch for that; the two back ends call
// gnutls_global_init themselves before they use it. It must be in the
// program's dynamic symbols to take the place of the library's default.
extern "C" __attribute__((visibility("default"), used)) int _gnutls_global_init_skip() { return 1; }

int main(int argc, char** argv) {
  // glibc gives every thread that allocates an arena of its own (up to eight
  // per core), each a few hundred KiB once touched; the program's threads
  // allocate little and seldom at once, so two arenas serve them all.
  mallopt(M_ARENA_MAX, 2);
  vorlix::app::run(argc, argv);
}
