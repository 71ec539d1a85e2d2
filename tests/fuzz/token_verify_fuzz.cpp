// The access-token check. The input is a key set, a NUL byte and a token; an
// input without a readable key set is checked against the realm keys below
// (public halves only). Nothing the fuzzer writes can carry a valid
// signature, and the seeds that do break one other rule each, so no input may
// ever be accepted.
#include <vector>

#include "src/auth/auth_records.hpp"
#include "src/auth/jwt_verify.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

constexpr std::string_view kRealmKeys = R"({"keys":[
{"kty":"EC","crv":"P-256","kid":"ec-1","alg":"ES256","use":"sig",
 "x":"5lng69gkQ4NhuQziT0mVEJvSVyv80kG2pN8ATNwqny4","y":"aS2WgDMKJ3Kvme3CK8dFeI86ZwDx-Sgig-RjAqUDXV8"},
{"kty":"OKP","crv":"Ed25519","kid":"ed-1","x":"w6E8eUolfjxY3MYWsgcOZRnONaiBeqADUeyF6wRxOMQ"}]})";

const vorlix::auth::JwtExpectations kExpect{
    .issuer = "https://login.zarn.example/realms/zarn", .client_id = "vorlix", .now = 1700000000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<vorlix::auth::JwksKey> realm =
      vorlix::auth::read_jwks_response(kRealmKeys)->keys;
  const auto [key_text, token] = zv::fuzz::split_at_nul(zv::fuzz::text_of(data, size));
  auto given = vorlix::auth::read_jwks_response(key_text);
  const std::vector<vorlix::auth::JwksKey>& keys = given ? given->keys : realm;

  auto split = vorlix::auth::read_compact_jwt(token);
  auto user = vorlix::auth::verify_jwt(kExpect, token, keys);
  ZV_FUZZ_CHECK(!user.ok());
  ZV_FUZZ_CHECK(!user.error().empty());
  // A token that does not split is refused for that, and nothing else.
  ZV_FUZZ_CHECK(split.ok() || user.error() == split.error());
  if (split) ZV_FUZZ_CHECK(vorlix::auth::verify_jwt(kExpect, *split, keys) == user);
  return 0;
}
