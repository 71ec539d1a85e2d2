/*
 * Makes a short-lived certificate chain with OpenSSL and runs the local peers that tests connect
 * to. TestPki either generates a CA and a server certificate signed by it, or reads stored PEM
 * texts and checks that they belong together. TlsServer takes that certificate and key, binds in
 * start() and then listens on its own thread, so the port is known once start() returns.
 * ConnectionProbe and RefusingPort both get their socket from bound_socket(): the first listens
 * and counts clients, the second only occupies its port.
 */
#include "tests/common/tls_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace zv::test {
namespace {

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer, so the text is copied out before BIO_free().
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written unencrypted, which lets the PEM constructor
  // read it back without a password callback.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names issuer and subject; the "hash" key identifier is computed from the subject's
  // public key, so that key must be set on the certificate before.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad certificate extension");
  // X509_add_ext() stores a copy, so `ext` is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the result is a self-signed CA, and `issuer_key` must then be the private half
// of `key`. With one it is a server certificate carrying `san`. The caller owns the returned
// certificate.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
                const std::string& san = "IP:127.0.0.1,DNS:localhost") {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour in the past tolerates small clock differences; the certificate runs out a day
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* ext_issuer = issuer ? issuer : cert;
  if (!issuer) {
    add_ext(cert, ext_issuer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, ext_issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert, ext_issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, ext_issuer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert, ext_issuer, NID_ext_key_usage, "serverAuth");
    add_ext(cert, ext_issuer, NID_subject_alt_name, san.c_str());
  }
  add_ext(cert, ext_issuer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every field and extension set above. The call
  // returns 0 on failure.
  if (!X509_sign(cert, issuer_key, EVP_sha256())) throw std::runtime_error("cannot sign");
  return cert;
}

}  // namespace

TestPki::TestPki() : TestPki(std::vector<std::string>{}) {}

TestPki::TestPki(const std::vector<std::string>& addresses) {
  std::string san = "IP:127.0.0.1,DNS:localhost";
  for (const auto& a : addresses) san += ",IP:" + a;
  ca_key_ = EVP_EC_gen("P-256");
  key_ = EVP_EC_gen("P-256");
  if (!ca_key_ || !key_) throw std::runtime_error("cannot make test keys");
  // The CA must exist first, since the server certificate takes its issuer name from it and is
  // signed with its key. The serials differ because one issuer may not use a number twice.
  ca_ = make_cert(ca_key_, "ZARN test CA", nullptr, ca_key_, 1);
  cert_ = make_cert(key_, "127.0.0.1", ca_, ca_key_, 2, san);
  ca_pem_ = pem_of(ca_);
  cert_pem_ = pem_of(cert_);
  key_pem_ = pem_of(key_);
}

TestPki::TestPki(std::string ca_pem, std::string cert_pem, std::string key_pem)
    : ca_pem_(std::move(ca_pem)), cert_pem_(std::move(cert_pem)), key_pem_(std::move(key_pem)) {
  // Reads one object from a PEM text, or gives null. The BIO refers to the string's memory without
  // copying it.
  auto read = [](const std::string& pem, auto reader) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    auto* out = reader(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return out;
  };
  ca_ = read(ca_pem_, PEM_read_bio_X509);
  cert_ = read(cert_pem_, PEM_read_bio_X509);
  key_ = read(key_pem_, PEM_read_bio_PrivateKey);
  // The null tests come first and guard the calls after them. X509_check_issued() does not check
  // the signature, and the CAs made above all carry the same name, so X509_verify() is needed to
  // tell one from another.
  const bool fits = ca_ && cert_ && key_ && X509_check_private_key(cert_, key_) == 1 &&
                    X509_check_issued(ca_, cert_) == X509_V_OK &&
                    X509_verify(cert_, X509_get0_pubkey(ca_)) == 1;
  if (!fits) {
    // The destructor does not run when a constructor throws, so what was read is freed here; the
    // free functions accept null.
    X509_free(cert_);
    X509_free(ca_);
    EVP_PKEY_free(key_);
    throw std::runtime_error("the stored certificates do not read or do not fit together");
  }
}

TestPki::~TestPki() {
  X509_free(cert_);
  X509_free(ca_);
  EVP_PKEY_free(key_);
  EVP_PKEY_free(ca_key_);
}

TlsServer::TlsServer(const TestPki& pki, std::string host, int port)
    : host_(std::move(host)),
      wanted_port_(port),
      server_(std::make_unique<httplib::SSLServer>(pki.cert(), pki.key())) {
  if (!server_->is_valid()) throw std::runtime_error("invalid TLS server");
}

void TlsServer::start() {
  if (wanted_port_ == 0) {
    port_ = server_->bind_to_any_port(host_);
  } else {
    // bind_to_port() only reports success, so failure is mapped to -1 and one check serves both
    // ways of binding.
    port_ = server_->bind_to_port(host_, wanted_port_) ? wanted_port_ : -1;
  }
  if (port_ <= 0) throw std::runtime_error("cannot bind the test server");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() before the loop runs is lost and the join would wait forever:
  // return only once the server listens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error("the test server did not start listening");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TlsServer::~TlsServer() {
  server_->stop();
  // Not joinable when start() was never called or failed to bind.
  if (thread_.joinable()) thread_.join();
}

std::string TlsServer::base_url() const { return "https://" + host_ + ":" + std::to_string(port_); }

namespace {

// A TCP socket bound to HOST:PORT (0: a port the system chooses), listening
// and non-blocking when asked to; the port it got goes to `bound`.
int bound_socket(const std::string& host, int port, bool listening, int& bound) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Accepts dotted IPv4 only; a name such as "localhost" throws.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("bad test socket address " + host);
  }
  // A listening socket is non-blocking so that connections() can empty the queue without waiting
  // for another client.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (listening ? SOCK_NONBLOCK : 0), 0);
  int one = 1;
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  if (fd >= 0 && listening) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof addr;
  // On success getsockname() overwrites `addr` with the real address, which is how a request for
  // port 0 learns its number.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (listening && ::listen(fd, 16) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot bind a test socket on " + host + ":" + std::to_string(port));
  }
  bound = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

ConnectionProbe::ConnectionProbe() : ConnectionProbe("127.0.0.1", 0) {}

ConnectionProbe::ConnectionProbe(const std::string& host, int port) {
  fd_ = bound_socket(host, port, true, port_);
}

ConnectionProbe::~ConnectionProbe() { ::close(fd_); }

int ConnectionProbe::connections() {
  for (;;) {
    // Fails once no client is queued, which ends the loop. The count adds up over calls: two
    // clients and then a third give 2 and then 3.
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) break;
    ::close(c);
    ++accepted_;
  }
  return accepted_;
}

RefusingPort::RefusingPort() { fd_ = bound_socket("127.0.0.1", 0, false, port_); }

RefusingPort::~RefusingPort() { ::close(fd_); }

}  // namespace zv::test
