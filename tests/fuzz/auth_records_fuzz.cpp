// Records from the identity provider: token answers, key sets, token claims.
// A record either reads or says why not.
#include "src/auth/auth_records.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zv::fuzz::text_of(data, size);
  auto token = vorlix::auth::read_token_response(text);
  ZV_FUZZ_CHECK(token.ok() || !token.error().empty());
  auto keys = vorlix::auth::read_jwks_response(text);
  ZV_FUZZ_CHECK(keys.ok() || !keys.error().empty());
  auto claims = vorlix::auth::read_jwt_claims(text);
  ZV_FUZZ_CHECK(claims.ok() || !claims.error().empty());
  return 0;
}
