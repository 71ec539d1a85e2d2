/*
 * Sends HTTP requests through libcurl and turns the outcome into a Response or an Error.
 * Client::build prepares an Impl with the options, extra certificates and a libcurl share; send
 * makes a new easy handle per request that draws on this share for connections, DNS results and
 * TLS sessions. While a transfer runs, the callbacks record what arrives in one Transfer on send's
 * stack and can end it by their return value, and send reads its flags to tell why it ended. The
 * remaining code builds requests, encodes forms, decodes body text to UTF-8 and names status
 * codes.
 */
#include "base/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <iconv.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "base/demo_runtime.hpp"
#include "base/text.hpp"
#include "base/thread_safety.hpp"

namespace zv::http {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which a plain char can hold.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The line ends go as well, because libcurl hands over each header line with its CR LF.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Runs before the first easy handle is created. The once_flag lets several threads send their
// first request at the same moment.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

}  // namespace

// ---- Client ----

struct Client::Impl {
  ClientOptions options;
  // Set by Client::unavailable alone. While it holds a value, send stops before it needs any other
  // field, so share may stay null.
  std::optional<std::string> unavailable;  // why every request is refused
  std::function<void()> on_first_refusal;
  std::once_flag refused_once;
  // Filled while the client is built and read when the store is made. The store takes its own
  // references, so these stay owned here.
  std::vector<std::unique_ptr<X509, X509Free>> extra_ca;
  CURLSH* share = nullptr;
  // libcurl's shared data, one lock per kind: taken and let go by libcurl
  // through share_lock and share_unlock
  std::array<zv::Mutex, CURL_LOCK_DATA_LAST> locks;
  // What every connection of this client trusts, made at its first TLS
  // connection and handed to each one after (see trust_store below).
  std::once_flag store_once;
  X509_STORE* store = nullptr;

  // The body runs before the members are destroyed, so the locks still exist when the share's
  // cleanup calls the lock functions. X509_STORE_free accepts null, for a client that made no TLS
  // connection.
  ~Impl() {
    if (share) curl_share_cleanup(share);
    X509_STORE_free(store);
  }
};

namespace {

// libcurl takes a lock in one call and lets go of it in another, which the
// analysis cannot follow.
void share_lock(CURL*, curl_lock_data data, curl_lock_access,
                void* user) NO_THREAD_SAFETY_ANALYSIS {
  static_cast<Client::Impl*>(user)->locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS {
  static_cast<Client::Impl*>(user)->locks[data].unlock();
}

// The system's trust anchors where libcurl looks for them by default: its
// bundle file, parsed once for the whole program (read as libcurl reads it),
// and its folder of hashed names, read certificate by certificate as a chain
// asks for one. libcurl left to itself parses the whole bundle again for
// every new connection (some 150 certificates, tens of milliseconds).
struct SystemTrust {
  X509_STORE* bundle = nullptr;
  std::string folder;
};

// Asks a throwaway handle for libcurl's built-in paths, then loads the bundle. The local static
// makes this happen once, with other threads waiting for it. A bundle that cannot be read leaves
// an empty store, and the queued errors are dropped.
const SystemTrust& system_trust() {
  static const SystemTrust trust = [] {
    SystemTrust t;
    CURL* probe = curl_easy_init();
    if (!probe) return t;
    char* file = nullptr;
    char* folder = nullptr;
    curl_easy_getinfo(probe, CURLINFO_CAINFO, &file);
    curl_easy_getinfo(probe, CURLINFO_CAPATH, &folder);
    if (folder) t.folder = folder;
    t.bundle = X509_STORE_new();
    if (t.bundle && file) X509_STORE_load_file(t.bundle, file);
    curl_easy_cleanup(probe);
    ERR_clear_error();
    return t;
  }();
  return trust;
}

// The system's anchors and the client's extra CAs, with the checks libcurl
// sets on a store of its own: trusted certificates first, and a chain may
// end at any trusted certificate.
X509_STORE* make_trust_store(const Client::Impl& impl) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  const SystemTrust& system = system_trust();
  if (system.bundle) {
    // This call returns a new list holding a reference to each certificate, and adding one to the
    // store takes another. Freeing the list therefore leaves the store's certificates alive.
    STACK_OF(X509)* anchors = X509_STORE_get1_all_certs(system.bundle);
    for (int i = 0; anchors && i < sk_X509_num(anchors); ++i) {
      X509_STORE_add_cert(store, sk_X509_value(anchors, i));
    }
    sk_X509_pop_free(anchors, X509_free);
  }
  if (!system.folder.empty()) X509_STORE_load_path(store, system.folder.c_str());
  for (const auto& cert : impl.extra_ca) X509_STORE_add_cert(store, cert.get());
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();
  return store;
}

// Each new connection gets the client's one store (shared, counted by
// OpenSSL); without one it trusts nothing and the handshake fails.
CURLcode use_trust_store(CURL*, void* ssl_ctx, void* user) {
  auto* impl = static_cast<Client::Impl*>(user);
  // The first TLS connection builds the store while concurrent ones wait. It is not rebuilt later,
  // so a client keeps the anchors it had at that point.
  std::call_once(impl->store_once, [impl] { impl->store = make_trust_store(*impl); });
  if (!impl->store) return CURLE_SSL_CACERT_BADFILE;
  // The "set1" form takes its own reference: each SSL_CTX can release the store without affecting
  // the client's.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), impl->store);
  return CURLE_OK;
}

// The state of one request, shared by the callbacks and send. The callbacks can merely stop a
// transfer; the flags here tell send whether that was a finished head, a stall or an oversized
// body.
struct Transfer {
  Response response;
  const Request* request = nullptr;
  // When something last arrived, for the stall limit.
  std::chrono::steady_clock::time_point last_arrival = std::chrono::steady_clock::now();
  std::optional<std::chrono::milliseconds> stall_timeout;
  bool stalled = false;
  bool location_seen = false;  // in the current response's head
  bool head_done = false;      // head_only: the final head arrived, transfer ended on purpose
  bool follows = false;        // libcurl follows redirects
  bool final_head = false;     // the last complete head is the one handed over
  std::size_t body_bytes = 0;  // of the current response
  bool too_large = false;      // max_body exceeded: the transfer was ended
};

// Installed only together with a stall limit, so the optional holds a value here. libcurl keeps
// calling it, about once a second, while nothing moves, so a stall may be noticed somewhat after
// the limit.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (std::chrono::steady_clock::now() - t->last_arrival < *t->stall_timeout) return 0;
  t->stalled = true;
  return 1;  // aborts the transfer
}

// 304 is left out because it answers a conditional request and leads nowhere. A 3xx without
// Location cannot be followed either, so it counts as the final answer.
bool followed_redirect(const Response& r) {
  return r.status >= 300 && r.status < 400 && r.status != 304 && r.header("Location");
}

// libcurl ends the transfer with CURLE_WRITE_ERROR when fewer bytes are reported than were handed
// over; the returns of 0 rely on that.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_arrival = std::chrono::steady_clock::now();
  if (t->request->head_only) {
    t->head_done = true;
    return 0;
  }
  // Counted before delivery, so a piece that crosses the limit is not passed on. With a limit of
  // 10 and two pieces of 6 bytes, the first is delivered and the second, making 12, ends the
  // transfer.
  t->body_bytes += size * count;
  if (t->request->max_body && t->body_bytes > *t->request->max_body) {
    t->too_large = true;
    return 0;
  }
  if (t->request->on_body) {
    // The status and headers are already in the response when the caller's function sees the first
    // piece. If it returns false, send reports a failed request.
    if (!t->request->on_body(t->response, std::string_view(data, size * count))) return 0;
  } else {
    t->response.body.append(data, size * count);
  }
  return size * count;
}

// Called once per header line, for each response in a chain of redirects. A status line starts a
// new head, "Name: value" lines fill it, and a blank line closes it.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  auto* t = transfer;
  auto* response = &transfer->response;
  transfer->last_arrival = std::chrono::steady_clock::now();
  std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    // The end of a head: informational answers and redirects that will be
    // followed are not the response.
    t->final_head = response->status >= 200 && !(t->follows && followed_redirect(*response));
    // A declared length over the limit ends the transfer before any body arrives. With head_only
    // the body is not wanted, so its size does not matter.
    if (t->final_head && t->request->max_body && !t->request->head_only) {
      const auto length = response->content_length();
      if (length && *length > *t->request->max_body) {
        t->too_large = true;
        return 0;
      }
    }
    if (transfer->request->head_only) {
      const bool interim = response->status < 200;
      const bool redirect =
          response->status >= 300 && response->status < 400 && transfer->location_seen;
      // 100 or a 302 with Location lets the transfer go on to the next head. 200, 404 or a 302
      // without Location ends it, and send turns the resulting write error into a success.
      if (!interim && !redirect) {
        transfer->head_done = true;
        return 0;
      }
      return size * count;
    }
  } else if (line.rfind("HTTP/", 0) == 0) {
    // Everything about the previous response is reset here, or a redirect's headers and byte count
    // would leak into the final answer.
    t->final_head = false;
    response->headers.clear();  // a new response (after a redirect or 100 Continue)
    transfer->body_bytes = 0;
    transfer->location_seen = false;
    // "HTTP/1.1 200 OK", "HTTP/2 200": known before the body arrives.
    const auto blank = line.find(' ');
    response->status = 0;
    const std::size_t first = blank == std::string_view::npos ? line.size() : blank + 1;
    // Reads up to three digits after the first blank: "HTTP/2 200" has it at index 6, so indexes 7
    // to 9 give 200. Without a blank the loop does not run and the status stays 0, which counts as
    // no final head.
    for (std::size_t i = first;
         i < line.size() && i < first + 3 && line[i] >= '0' && line[i] <= '9'; ++i) {
      response->status = static_cast<std::uint16_t>(response->status * 10 + (line[i] - '0'));
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    response->headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    if (lower(response->headers.back().name) == "location") transfer->location_seen = true;
  }
  return size * count;
}

// Puts libcurl's codes into the three coarse kinds. Failed name lookups and TLS set-up count as
// Connect, because no request had been answered yet.
ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return ErrorKind::Connect;
    default:
      return ErrorKind::Other;
  }
}

// A finer reason than kind_of, which is asked first so that the two cannot disagree on timeouts
// and connection failures. The redirect count matters for a refused scheme alone.
ErrorCause cause_of(CURLcode code, long redirects) {
  const ErrorKind kind = kind_of(code);
  if (kind == ErrorKind::Timeout) return ErrorCause::Timeout;
  if (kind == ErrorKind::Connect) return ErrorCause::Connect;
  switch (code) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return ErrorCause::Exchange;
    case CURLE_URL_MALFORMAT:
      return ErrorCause::UnusableAddress;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // A redirect to a refused scheme is no fault of the address asked for.
      return redirects == 0 ? ErrorCause::UnusableAddress : ErrorCause::Other;
    case CURLE_TOO_MANY_REDIRECTS:
      return ErrorCause::TooManyRedirects;
    default:
      return ErrorCause::Other;
  }
}

// Prefers the detail from libcurl's error buffer, which names the host or the reason, and falls
// back to the general text of the code when the buffer is empty.
Error transfer_error(CURLcode code, const char* detail, long redirects) {
  const ErrorKind kind = kind_of(code);
  const char* what = kind == ErrorKind::Timeout   ? "operation timed out"
                     : kind == ErrorKind::Connect ? "connection failed"
                                                  : "request failed";
  std::string text = detail && *detail ? detail : curl_easy_strerror(code);
  return Error{kind, fmt::format("{}: {}", what, text), cause_of(code, redirects)};
}

// The address as libcurl reads it (no scheme guessing), normalised; none
// when it does not parse.
std::optional<std::string> parsed_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // With flags 0 libcurl does not guess, so "example.com/path" without a scheme is refused.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string out(text);
  // The text was allocated by libcurl and has to be released by it, after the copy.
  curl_free(text);
  return out;
}

}  // namespace

// Does the work that can fail early: it checks for https support, parses the extra certificates
// and sets up the share. On an early return, Impl's destructor releases whatever had been created.
Result<Client> Client::build(ClientOptions options) {
  // libcurl's global set-up (TLS library included) waits for the first
  // request: start-up builds clients that may never send one.
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);

  // Checked here so that a library without TLS shows up as one clear error at build time, not as a
  // failure of each request.
  if (impl->options.https_only) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    bool https = false;
    for (auto p = info->protocols; p && *p; ++p) https = https || std::string_view(*p) == "https";
    if (!https) return err("this libcurl cannot speak https");
  }
  if (!impl->options.extra_ca_pem.empty()) {
    BIO* bio = BIO_new_mem_buf(impl->options.extra_ca_pem.data(),
                               static_cast<int>(impl->options.extra_ca_pem.size()));
    // Reads certificates until none is left. The last, failing read queues an OpenSSL error, which
    // is cleared below so that it is not blamed on a later operation.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      impl->extra_ca.emplace_back(cert);
    }
    BIO_free(bio);
    ERR_clear_error();
    // Extra certificates that were asked for but cannot be read stop the build. Otherwise the
    // problem would first show up as a failed handshake.
    if (impl->extra_ca.empty()) return err("extra CA holds no PEM certificate");
  }
  // A demo build also trusts the run-time CA of the local demo stack; a
  // production build reads no such file. Read at each build, since the stack
  // makes a fresh CA at every start.
  if (std::optional<std::string> demo_ca = zv::demo::read_file(zv::demo::kCaFile)) {
    BIO* bio = BIO_new_mem_buf(demo_ca->data(), static_cast<int>(demo_ca->size()));
    // Unlike the configured certificates, demo text without a certificate adds nothing and does
    // not fail the build.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      impl->extra_ca.emplace_back(cert);
    }
    BIO_free(bio);
    ERR_clear_error();
  }
  impl->share = curl_share_init();
  if (!impl->share) return err("cannot create the connection pool");
  // libcurl stores this raw pointer and passes it to the lock functions. It stays valid because
  // the Impl owns the share and cleans it up in its own destructor.
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  // These kinds let a later request reuse an open connection, a name lookup or a TLS session of an
  // earlier one, even from another thread.
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (curl_share_setopt(impl->share, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
      return err("cannot share connections between requests");
    }
  }
  return Client(std::move(impl));
}

// Makes a client that refuses each request with the given reason, so that callers can hold a
// Client even when none could be built. on_first_refusal may be empty.
Client Client::unavailable(std::string reason, std::function<void()> on_first_refusal) {
  auto impl = std::make_shared<Impl>();
  impl->unavailable = std::move(reason);
  impl->on_first_refusal = std::move(on_first_refusal);
  return Client(std::move(impl));
}

// Runs one request to its end on the calling thread. Failures come back as an Error value, and an
// HTTP error status such as 404 is a normal Response. The request must stay unchanged until this
// returns, since libcurl and the callbacks read from it.
Outcome Client::send(const Request& request) const {
  if (impl_->unavailable) {
    // However many threads are refused, the callback runs once per client, before the first error
    // is returned.
    if (impl_->on_first_refusal) std::call_once(impl_->refused_once, impl_->on_first_refusal);
    return Error{ErrorKind::Other, "HTTP client unavailable: " + *impl_->unavailable};
  }
  const ClientOptions& opt = impl_->options;
  // Checked first: libcurl would otherwise guess a scheme for a bare name.
  const std::optional<std::string> address = parsed_url(request.url);
  if (!address) {
    return Error{ErrorKind::Other, "request failed: the address is not a valid URL",
                 ErrorCause::UnusableAddress};
  }
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return Error{ErrorKind::Other, "request failed: cannot create a transfer"};
  CURL* h = easy.get();

  Transfer transfer;
  transfer.request = &request;
  transfer.follows = true;  // CURLOPT_FOLLOWLOCATION below
  Response& response = transfer.response;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool ok = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK;
  // After the first option that fails, the remaining ones are skipped, so a single test of ok
  // before the transfer covers them all.
  auto set = [&](CURLoption o, auto v) { ok = ok && curl_easy_setopt(h, o, v) == CURLE_OK; };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_SHARE, impl_->share);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &transfer);
  // The limit covers redirects too: an https-only client refuses to follow an https address that
  // leads to plain http.
  if (opt.https_only) {
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (opt.connect_timeout)
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout->count()));
  if (opt.total_timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(opt.total_timeout->count()));
  // libcurl leaves the progress function uncalled unless NOPROGRESS is 0, so the three options
  // belong together.
  if (opt.stall_timeout) {
    transfer.stall_timeout = opt.stall_timeout;
    set(CURLOPT_XFERINFOFUNCTION, on_progress);
    set(CURLOPT_XFERINFODATA, &transfer);
    set(CURLOPT_NOPROGRESS, 0L);
  }
  // A proxy's CONNECT answer is no response head of the request's own.
  if (request.head_only) set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // libcurl loads no CA file or folder itself: the store comes from
  // use_trust_store, with the same anchors.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, use_trust_store);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(impl_.get()));
  // HEAD needs NOBODY: with the method name alone, libcurl would wait for a body that the server
  // does not send.
  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // libcurl does not copy the body, and the explicit size lets it contain zero bytes.
  if (request.body) {
    set(CURLOPT_POSTFIELDS, request.body->data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    // POSTFIELDS switches the request to POST, so any other method, such as PUT, has to be put
    // back by name.
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // Only the caller's headers: libcurl's own Accept, Expect and default
  // Content-Type are switched off.
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  bool has_accept = false, has_type = false;
  for (const auto& hd : request.headers) {
    const std::string name = lower(hd.name);
    has_accept = has_accept || name == "accept";
    has_type = has_type || name == "content-type";
    // "Name;" is libcurl's notation for a header sent with an empty value. "Name:" would remove
    // the header instead.
    add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  }
  // A name and colon with nothing after them tell libcurl to leave out the header it would add by
  // itself.
  if (!has_accept) add("Accept:");
  if (!has_type) add("Content-Type:");
  add("Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);
  set(CURLOPT_HTTPHEADER, list);
  if (!ok) return Error{ErrorKind::Other, "request failed: cannot configure the transfer"};

  // The clock starts right before the transfer, so the time spent on set-up does not count towards
  // a stall.
  transfer.last_arrival = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(h);
  // The deliberate stop of a head_only request. Tested first, because the write error would
  // otherwise be reported as a failure.
  if (rc == CURLE_WRITE_ERROR && transfer.head_done) return std::move(response);
  // Also a write error as far as libcurl is concerned, so it must be handled before the general
  // case below.
  if (transfer.too_large) {
    Error error{ErrorKind::Other,
                fmt::format("response too large: more than {} bytes", *request.max_body),
                ErrorCause::TooLarge, address, transfer.final_head};
    char* last = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &last);
    // After a redirect this names the address that sent the oversized answer. If libcurl has none,
    // the normalised request address set above remains.
    if (last && *last) error.url = std::string(last);
    return error;
  }
  // Both conditions are needed: the callback's abort produces the code, and the flag shows that
  // the stall limit caused it.
  if (rc == CURLE_ABORTED_BY_CALLBACK && transfer.stalled) {
    return Error{ErrorKind::Timeout,
                 fmt::format("operation timed out: nothing received for {} ms",
                             transfer.stall_timeout->count()),
                 ErrorCause::Timeout, address};
  }
  if (rc != CURLE_OK) {
    long redirects = 0;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
    Error error = transfer_error(rc, errbuf, redirects);
    char* last = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &last);
    error.url = last && *last ? std::string(last) : *address;
    // Tells the caller whether a final head had arrived before the failure, as when a body breaks
    // off halfway after a 200.
    error.status_received = transfer.final_head;
    return error;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<std::uint16_t>(status);
  return std::move(response);
}

// ---- Request / Response ----

Request Request::get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Request Request::post(std::string url) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  return r;
}

// Adds an entry and does not replace one of the same name. Returning the request lets calls be
// chained.
Request& Request::header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

Request& Request::limit(std::size_t max_body_bytes) {
  max_body = max_body_bytes;
  return *this;
}

Request& Request::form(const std::vector<std::pair<std::string, std::string>>& fields) {
  return content(form_encode(fields), "application/x-www-form-urlencoded");
}

// Sets the body and adds a matching Content-Type. A second call replaces the body but adds another
// header entry, so call it once per request.
Request& Request::content(std::string data, std::string content_type) {
  body = std::move(data);
  return header("Content-Type", std::move(content_type));
}

// Names are compared without regard to case. Of several headers with one name, the first is
// returned.
std::optional<std::string> Response::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& h : headers) {
    if (lower(h.name) == wanted) return h.value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
  auto value = header("Content-Length");
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum cannot
  // overflow; twenty digits could. Signs, blanks and lists such as "5, 5" give none.
  if (!value || value->empty() || value->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::string Response::text() const {
  auto type = header("Content-Type");
  return decode_text(body, type ? *type : "");
}

// Encodes the fields byte by byte in their given order: "a b&c" becomes "a+b%26c", and a character
// of two UTF-8 bytes becomes two %XX groups.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  auto encode = [](std::string_view s, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    // A non-empty output marks an earlier field. This holds even if that field's name and value
    // were both empty, since "=" is written for each one.
    if (!out.empty()) out += '&';
    encode(name, out);
    out += '=';
    encode(value, out);
  }
  return out;
}

// ---- text decoding ----

namespace {

// Writes one code point in one to four bytes, six bits in each byte after the first. U+20AC lies
// below 0x10000 and gives E2 82 AC. Surrogates are not filtered here; utf16_lossy replaces them
// before calling.
void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

using text::utf8_lossy;

// Decodes two bytes at a time and puts U+FFFD where a surrogate has no partner or a last byte
// stands alone, so damaged input still gives valid UTF-8.
std::string utf16_lossy(std::string_view in, bool big_endian) {
  std::string out;
  auto unit = [&](std::size_t k) -> char16_t {
    const auto a = static_cast<unsigned char>(in[k]), b = static_cast<unsigned char>(in[k + 1]);
    return static_cast<char16_t>(big_endian ? a << 8 | b : b << 8 | a);
  };
  std::size_t i = 0;
  for (; i + 1 < in.size(); i += 2) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The second unit needs the bytes at i+2 and i+3. A leading surrogate at the very end falls
      // through to the replacement below.
      if (i + 3 < in.size()) {
        const char16_t v = unit(i + 2);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
          put_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(v) - 0xDC00));
          // Together with the loop's own step this passes both units. An unpaired surrogate
          // advances by one unit only, so the unit after it is read in its own right.
          i += 2;
          continue;
        }
      }
      put_utf8(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      put_utf8(out, kReplacement);
    } else {
      put_utf8(out, u);
    }
  }
  if (i < in.size()) put_utf8(out, kReplacement);  // odd trailing byte
  return out;
}

// Converts in pieces of up to 4096 output bytes. A charset that iconv does not know is read as
// UTF-8, so the caller gets text in either case.
std::string iconv_lossy(std::string_view in, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(in);  // unknown label
  std::string out;
  std::string buf(4096, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size();
  while (left > 0) {
    char* dst = buf.data();
    std::size_t room = buf.size();
    const std::size_t rc = iconv(cd, &src, &left, &dst, &room);
    // Kept even when iconv reports an error, because the bytes before the faulty one have been
    // converted.
    out.append(buf.data(), buf.size() - room);
    // E2BIG means just that the buffer is full, and the next round goes on from src. Any other
    // error, an incomplete sequence at the end included, costs one byte, so the loop moves
    // forward.
    if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
      put_utf8(out, kReplacement);  // skip one undecodable byte
      ++src;
      --left;
      // Puts the converter back into its initial state, so that a broken sequence does not affect
      // what follows.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

// Walks the parameters after each ";" and returns the first charset in lower case, without quotes:
// "text/html; charset=\"UTF-8\"" gives "utf-8". The result is empty when there is none.
std::string charset_of(std::string_view content_type) {
  std::size_t pos = 0;
  while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
    // Steps past the semicolon, so that each continue below searches for the next parameter and
    // not the same one again.
    ++pos;
    std::string_view param = content_type.substr(pos);
    param = param.substr(0, param.find(';'));
    const auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (lower(trim(param.substr(0, eq))) != "charset") continue;
    std::string_view value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return lower(value);
  }
  return {};
}

}  // namespace

// Picks the decoder in a fixed order: byte order mark, then the declared charset, then UTF-8.
// Undecodable input gives replacement characters, not an error.
std::string decode_text(std::string_view body, std::string_view content_type) {
  // A byte order mark outranks the Content-Type and is not part of the returned text. Only the
  // marks for UTF-8 and UTF-16 are recognised.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") return utf8_lossy(body.substr(3));
  if (body.substr(0, 2) == "\xFE\xFF") return utf16_lossy(body.substr(2), true);
  if (body.substr(0, 2) == "\xFF\xFE") return utf16_lossy(body.substr(2), false);
  const std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8" ||
      charset == "unicode-1-1-utf-8") {
    return utf8_lossy(body);
  }
  // A bare "utf-16" gets here without a byte order mark, since marks were handled above, and is
  // read as little-endian.
  if (charset == "utf-16le" || charset == "utf-16") return utf16_lossy(body, false);
  if (charset == "utf-16be") return utf16_lossy(body, true);
  // Labels that mean windows-1252 on the web.
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" ||
      charset == "ascii" || charset == "l1") {
    return iconv_lossy(body, "WINDOWS-1252");
  }
  // Only a plain label reaches iconv: suffixes such as "//IGNORE" or
  // "//TRANSLIT" change what it lets through.
  const bool plain =
      charset.size() <= 40 && std::all_of(charset.begin(), charset.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
               c == '_' || c == '-';
      });
  // A label with any other character, or longer than 40, is treated as UTF-8 and does not fail the
  // request.
  if (!plain) return utf8_lossy(body);
  // Whatever a converter gives back is held to UTF-8 like any other text.
  return utf8_lossy(iconv_lossy(body, charset));
}

// ---- status codes ----

std::string_view reason_phrase(std::uint16_t status) {
  // Unknown codes give an empty view, which status_text relies on. The phrases are string
  // literals, so the returned view does not expire.
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// 404 gives "404 Not Found"; a code outside the table, such as 299, gives "299 <unknown status
// code>".
std::string status_text(std::uint16_t status) {
  const std::string_view phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

}  // namespace zv::http
