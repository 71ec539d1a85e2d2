// An independent check of DPoP proofs (OpenSSL, not the program's signer):
// for tests and for the fake backend that records every proof it receives.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zv::test {

struct DpopProof {
  std::string header_text, claims_text, signing_input, signature;
  nlohmann::ordered_json header, claims;
};

// The three parts decoded; header and claims null when they are no JSON.
DpopProof split_dpop_proof(const std::string& proof);

// OpenSSL's own ECDSA check against the key named in the proof's header.
bool dpop_signature_verifies(const DpopProof& p);

// Empty when the proof is signed by its own jwk, has typ "dpop+jwt", htm and
// htu as given and ath the hash of the bearer token; else what is wrong.
std::string check_dpop_proof(const std::string& proof, std::string_view method,
                             std::string_view url, std::string_view access_token);

}  // namespace zv::test
