#include "base/minisign.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/common/minisign_tool.hpp"

namespace {

namespace ms = zv::minisign;
using zv::test::base64;
using zv::test::MinisignKeys;

// Two pairs made by the real tool, shared by the tests of this file.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new MinisignKeys();
    other_ = new MinisignKeys();
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_;
  }
  static const MinisignKeys& keys() { return *keys_; }
  static const MinisignKeys& other() { return *other_; }

  static ms::PublicKey key_of(const MinisignKeys& k) {
    auto key = ms::parse_public_key(k.public_base64());
    EXPECT_TRUE(key.ok()) << (key.ok() ? "" : key.error());
    return key.ok() ? *key : ms::PublicKey{};
  }

 private:
  static inline MinisignKeys* keys_ = nullptr;
  static inline MinisignKeys* other_ = nullptr;
};

// Replaces line `index` of a document.
std::string with_line(const std::string& doc, std::size_t index, const std::string& line) {
  std::string out;
  std::size_t start = 0, n = 0;
  while (start < doc.size()) {
    std::size_t nl = doc.find('\n', start);
    if (nl == std::string::npos) nl = doc.size();
    out += n == index ? line : doc.substr(start, nl - start);
    out += '\n';
    start = nl + 1;
    ++n;
  }
  return out;
}

std::string line_of(const std::string& doc, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t n = 0; n < index; ++n) start = doc.find('\n', start) + 1;
  return doc.substr(start, doc.find('\n', start) - start);
}

TEST_F(Minisign, ReadsThePublicKeyInBothForms) {
  const std::string& file = keys().public_file();
  auto from_file = ms::parse_public_key(file);
  auto from_base64 = ms::parse_public_key(keys().public_base64());
  ASSERT_TRUE(from_file.ok()) << from_file.error();
  ASSERT_TRUE(from_base64.ok()) << from_base64.error();
  // 152 characters as deployments carry it, a few less for a key whose id begins with two zero
  // digits or more (the tool writes the id without leading zeros: 1 key in 256).
  EXPECT_EQ(keys().public_base64().size(), file.size() >= 112 ? 152u : (file.size() + 2) / 3 * 4);
  EXPECT_EQ(from_file->key, from_base64->key);
  EXPECT_EQ(from_file->key_id, from_base64->key_id);
  // White space around the file does not matter in either form.
  for (const std::string& text : {"\r\n " + file + "\n", base64("\r\n " + file + "\n")}) {
    auto padded = ms::parse_public_key(text);
    ASSERT_TRUE(padded.ok()) << padded.error();
    EXPECT_EQ(padded->key, from_file->key);
  }

  // The tool names the key id in the comment, without leading zeros.
  std::string id = ms::key_id_text(from_file->key_id);
  id.erase(0, id.find_first_not_of('0'));
  EXPECT_NE(line_of(file, 0).find("public key " + id), std::string::npos) << file;
}

TEST_F(Minisign, RefusesMalformedPublicKeys) {
  const std::string file = keys().public_file();
  const std::string key_line = line_of(file, 1);
  const std::string other_alg = base64("Xd" + std::string(40, 'k'));
  const std::string cases[] = {
      "",
      "not a key",
      base64("hello world"),
      line_of(file, 0) + "\n",                                      // no key line
      file + "extra line\n",                                        // three lines
      with_line(file, 1, key_line.substr(0, key_line.size() - 4)),  // truncated key
      with_line(file, 1, "!" + key_line.substr(1)),                 // not base64
      with_line(file, 1, other_alg),                                // another algorithm
      with_line(file, 0, "comment: minisign public key"),           // no untrusted comment
      key_line,                                                     // the key line alone
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(ms::parse_public_key(text).ok()) << '"' << text << '"';
  }
}

TEST_F(Minisign, VerifiesWhatTheToolSigned) {
  const std::string data = "installer bytes\n" + std::string(100000, '\x5a');
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string doc = keys().sign(data, legacy, "timestamp:1\tfile:setup.exe");
    // The document and the base64 form the manifests carry, and CR LF endings.
    std::string crlf;
    for (char c : doc) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    for (const std::string& text : {doc, base64(doc), crlf}) {
      auto sig = ms::parse_signature(text);
      ASSERT_TRUE(sig.ok()) << sig.error();
      EXPECT_EQ(sig->algorithm, legacy ? ms::Algorithm::Legacy : ms::Algorithm::Prehashed);
      EXPECT_EQ(sig->trusted_comment, "timestamp:1\tfile:setup.exe");
      EXPECT_EQ(sig->untrusted_comment, "signature from minisign secret key");
      auto st = ms::verify(key_of(keys()), *sig, data);
      EXPECT_TRUE(st.ok()) << st.error();
    }
  }
}

TEST_F(Minisign, RejectsWhatDoesNotMatch) {
  const std::string data = "the real installer";
  const ms::PublicKey key = key_of(keys());
  // The other pair's key under this key's id: the id check passes, the
  // signature check must still catch it.
  ms::PublicKey impostor = key_of(other());
  impostor.key_id = key.key_id;

  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string doc = keys().sign(data, legacy, "trusted text");
    auto sig = ms::parse_signature(doc);
    ASSERT_TRUE(sig.ok()) << sig.error();

    struct Case {
      const char* what;
      ms::PublicKey key;
      ms::Signature sig;
      std::string data;
      std::string error_part;
    };
    ms::Signature other_comment = *sig;
    other_comment.trusted_comment = "trusted text, changed";
    ms::Signature flipped_alg = *sig;
    flipped_alg.algorithm = legacy ? ms::Algorithm::Prehashed : ms::Algorithm::Legacy;
    ms::Signature bad_global = *sig;
    bad_global.global_signature[10] ^= 1;
    ms::Signature other_signer = *ms::parse_signature(other().sign(data, legacy));

    const Case cases[] = {
        {"tampered data", key, *sig, data + "!", "does not match the data"},
        {"one byte changed", key, *sig, "the real installeR", "does not match the data"},
        {"empty data", key, *sig, "", "does not match the data"},
        {"wrong key id", key_of(other()), *sig, data, "does not match public key id"},
        {"signed by another key", key, other_signer, data, "does not match public key id"},
        {"other key bytes", impostor, *sig, data, "does not match the data"},
        {"tampered trusted comment", key, other_comment, data, "trusted comment"},
        {"tampered global signature", key, bad_global, data, "trusted comment"},
        {"algorithm switched", key, flipped_alg, data, "does not match the data"},
    };
    for (const Case& c : cases) {
      auto st = ms::verify(c.key, c.sig, c.data);
      ASSERT_FALSE(st.ok()) << c.what;
      EXPECT_NE(st.error().find(c.error_part), std::string::npos) << c.what << ": " << st.error();
    }

    // The same tampering, made in the file text.
    const std::string text_cases[] = {
        with_line(doc, 2, "trusted comment: trusted text, changed"),
        with_line(doc, 2, "trusted comment: trusted tex"),
    };
    for (const auto& text : text_cases) {
      auto parsed = ms::parse_signature(text);
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      EXPECT_FALSE(ms::verify(key, *parsed, data).ok()) << text;
    }
  }
}

TEST_F(Minisign, RefusesMalformedSignatures) {
  const std::string doc = keys().sign("x");
  const std::string sig_line = line_of(doc, 1);
  const std::string cases[] = {
      "",
      "garbage",
      base64("untrusted comment: only this\n"),
      line_of(doc, 0) + "\n" + sig_line + "\n",                    // no trusted part
      doc + "fifth line\n",                                        // five lines
      with_line(doc, 2, "comment: not trusted"),                   // no trusted prefix
      with_line(doc, 2, "trusted comment:no blank"),               // prefix without its blank
      with_line(doc, 1, sig_line.substr(0, sig_line.size() - 4)),  // short signature
      with_line(doc, 1, base64("EX" + std::string(72, 's'))),      // unknown algorithm
      with_line(doc, 3, "not base64!"),                            // broken global signature
      with_line(doc, 3, base64(std::string(63, 'g'))),             // short global signature
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(ms::parse_signature(text).ok()) << '"' << text << '"';
  }
}

}  // namespace
