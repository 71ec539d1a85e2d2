// Test helpers for HTTPS peers on loopback: a CA and a server certificate
// made at run time (nothing private is ever written to the tree), an HTTPS
// server on its own thread, and a plain listener that only counts connections.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace zv::test {

// A throw-away CA and a certificate it issued for 127.0.0.1 and localhost.
class TestPki {
 public:
  TestPki();
  // Also certifies these IPv4 addresses (other loopback addresses, say).
  explicit TestPki(const std::vector<std::string>& addresses);
  // One made earlier, read back from its PEM texts (the CA's key is not
  // among them: it issues nothing more). Throws std::runtime_error when a
  // text does not read, the key is not the certificate's or the CA did not
  // issue the certificate.
  TestPki(std::string ca_pem, std::string cert_pem, std::string key_pem);
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& cert_pem() const { return cert_pem_; }
  const std::string& key_pem() const { return key_pem_; }
  X509* ca() const { return ca_; }
  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }

 private:
  X509* ca_ = nullptr;
  EVP_PKEY* ca_key_ = nullptr;
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::string ca_pem_, cert_pem_, key_pem_;
};

// An HTTPS server on 127.0.0.1 with a port the system chose. Register
// handlers on server() first, then start(); stopped and joined on destruction.
class TlsServer {
 public:
  explicit TlsServer(const TestPki& pki) : TlsServer(pki, "127.0.0.1", 0) {}
  // On a given address and port (0: one the system chooses).
  TlsServer(const TestPki& pki, std::string host, int port);
  ~TlsServer();

  httplib::SSLServer& server() { return *server_; }
  void start();
  int port() const { return port_; }
  std::string base_url() const;  // "https://HOST:PORT"

 private:
  std::string host_;
  int wanted_port_ = 0;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// A listening TCP socket on 127.0.0.1 that nobody serves. connections() says
// how many clients completed a TCP handshake with it so far (the kernel
// finishes the handshake before the client's connect returns).
class ConnectionProbe {
 public:
  ConnectionProbe();
  // On a given IPv4 address and port (0: one the system chooses).
  ConnectionProbe(const std::string& host, int port);
  ~ConnectionProbe();
  int port() const { return port_; }
  int connections();

 private:
  int fd_ = -1;
  int port_ = 0;
  int accepted_ = 0;
};

// A port on 127.0.0.1 that refuses connections for as long as this lives: a
// socket bound to it that never listens. Bound, the port cannot be handed to
// another listener meanwhile (a port taken from a closed probe could be, and
// a connect to it would then hang instead of being refused).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace zv::test
