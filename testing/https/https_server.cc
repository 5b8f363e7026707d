/*
 * Serves one current answer over TLS to every request, whatever its path, with a certificate chain
 * generated at construction. The constructor creates a CA and a leaf signed by it, writes the CA
 * to a temporary directory for clients to trust, loads the leaf into a shared SSL context and only
 * then starts accepting. Each connection gets a worker that does the handshake, records the
 * request line and replies. The destructor joins all threads before it frees the context and
 * removes the directory.
 */
#include "testing/https/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

namespace qv::testing {
namespace {

// Turns a failed setup step into an exception that names it.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(fmt::format("https test server: {}", what));
}

// Builds the extension from OpenSSL's configuration syntax. The context supplies both
// certificates, because key identifiers are computed from them: "hash" reads the subject's public
// key and "keyid" the issuer's identifier.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3{};
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  check(ext != nullptr, "extension");
  // The certificate stores its own copy, so this one is freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer_key` (self-signed when
// `issuer` is null).
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  X509* c = X509_new();
  check(c != nullptr, "X509_new");
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from an hour ago, which tolerates small clock differences, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  // A self-signed certificate is its own issuer, for the extensions as well as for the name.
  X509* ctx_issuer = issuer ? issuer : c;
  if (ca) {
    add_ext(c, ctx_issuer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, ctx_issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(c, ctx_issuer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(c, ctx_issuer, NID_basic_constraints, "critical,CA:FALSE");
    // Clients match the host against these names. url() uses the IP address, so it has to be
    // listed as an IP entry, not only as a DNS name.
    add_ext(c, ctx_issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(c, ctx_issuer, NID_ext_key_usage, "serverAuth");
    add_ext(c, ctx_issuer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers every field and extension set above.
  check(X509_sign(c, issuer_key, EVP_sha256()) > 0, "sign");
  return c;
}

bool ssl_write_all(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

ScriptedHttpsServer::ScriptedHttpsServer() {
  // OpenSSL writes to the socket itself: a client that hung up must not end
  // the test process.
  std::signal(SIGPIPE, SIG_IGN);
  // A writable array, because mkdtemp replaces the X characters in place.
  char templ[] = "/tmp/qv-https-XXXXXX";
  check(::mkdtemp(templ) != nullptr, "temp dir");
  dir_ = templ;
  ca_file_ = dir_ + "/ca.pem";

  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
  check(ca_key && leaf_key, "key generation");
  // The CA comes first: the leaf takes its issuer name and authority key identifier from it.
  X509* ca = make_cert(ca_key, "Quillvane test CA", nullptr, ca_key, 1, true);
  X509* leaf = make_cert(leaf_key, "127.0.0.1", ca, ca_key, 2, false);
  std::FILE* f = std::fopen(ca_file_.c_str(), "w");
  check(f != nullptr, "CA file");
  PEM_write_X509(f, ca);
  std::fclose(f);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  check(ctx != nullptr, "SSL_CTX_new");
  check(SSL_CTX_use_certificate(ctx, leaf) == 1, "certificate");
  // The add1 form takes its own reference, so the CA can still be freed below. Loading the leaf
  // certificate and its key also takes references.
  check(SSL_CTX_add1_chain_cert(ctx, ca) == 1, "chain");
  check(SSL_CTX_use_PrivateKey(ctx, leaf_key) == 1, "private key");
  ctx_ = ctx;
  X509_free(ca);
  X509_free(leaf);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(leaf_key);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listen_fd_, 16) == 0,
        "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedHttpsServer::~ScriptedHttpsServer() {
  stopping_ = true;
  // The acceptor sees the flag within about 20 ms, when its poll times out. Once it has ended, the
  // worker list can no longer grow.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  // Freed only after the joins, since workers create their sessions from this context.
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  std::error_code ec;
  // The error_code overload reports failure without throwing, which matters in a destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::string ScriptedHttpsServer::url(const std::string& path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

void ScriptedHttpsServer::answer(HttpsAnswer a) {
  std::lock_guard lock(mu_);
  answer_ = std::move(a);
}

std::vector<std::string> ScriptedHttpsServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void ScriptedHttpsServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptedHttpsServer::serve(int fd) {
  // Reads time out so that a stopping server never waits on a silent client.
  timeval tv{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  // SSL_free does not close a descriptor attached with SSL_set_fd, so every exit goes through here
  // to release both.
  auto done = [&] {
    SSL_free(ssl);
    ::close(fd);
  };
  // Started before the handshake and checked between reads, so a client that keeps sending without
  // finishing its headers is dropped after 10 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (SSL_accept(ssl) != 1) return done();
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    if (stopping_ || std::chrono::steady_clock::now() > deadline) return done();
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      req.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (SSL_get_error(ssl, n) == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return done();
  }
  HttpsAnswer a;
  {
    std::lock_guard lock(mu_);
    // Recorded before the stall, so a test can see a request whose answer is still held back.
    requests_.push_back(req.substr(0, req.find("\r\n")));
    a = answer_;
  }
  const auto until = std::chrono::steady_clock::now() + a.stall;
  while (!stopping_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (stopping_) return done();
  // The length announced is that of the whole body even when it will be cut: with 100 bytes and
  // cut_after 30, the client is promised 100 and receives 30.
  const std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n"
                                       "Connection: close\r\n\r\n",
                                       a.status, a.reason, a.body.size());
  std::string_view body = a.body;
  // A cut beyond the end keeps the whole body, as substr clamps the count.
  if (a.cut_after) body = body.substr(0, *a.cut_after);
  // A cut answer skips SSL_shutdown, so the client sees the connection close without TLS's closing
  // alert, as when a server dies mid-body.
  if (ssl_write_all(ssl, head) && ssl_write_all(ssl, body) && !a.cut_after) SSL_shutdown(ssl);
  done();
}

}  // namespace qv::testing
