/*
 * Runs a small HTTP server that answers GET and HEAD for one path with text made by a callback,
 * and reads two process figures from /proc. start() turns the address into a socket address, puts
 * the callback in a heap-allocated Impl and hands a raw pointer to it to the daemon, which passes
 * it to answer() for each request. The MetricsPage owns that Impl, so the daemon must stop before
 * the Impl is freed.
 */
#include "node/metrics_page.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "core/net/connection/resolver.h"

namespace qv::node {

struct MetricsPage::Impl {
  std::function<std::string()> body;
  MHD_Daemon* daemon = nullptr;
};

namespace {

MHD_Result answer(void* cls, MHD_Connection* c, const char* url, const char* method, const char* /*version*/,
                  const char* /*upload*/, size_t* /*upload_size*/, void** /*con_cls*/) {
  // Runs on the daemon's thread, so whatever body() reads must be usable from there while other
  // threads work.
  auto* impl = static_cast<MetricsPage::Impl*>(cls);
  std::string text;
  unsigned status = MHD_HTTP_OK;
  if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    status = MHD_HTTP_METHOD_NOT_ALLOWED;
    text = "GET only\n";
  } else if (std::strcmp(url, "/metrics") != 0) {
    status = MHD_HTTP_NOT_FOUND;
    text = "see /metrics\n";
  } else {
    text = impl->body();
  }
  // The text is a local that dies on return, before the reply may be sent, so the library must
  // take its own copy.
  MHD_Response* r = MHD_create_response_from_buffer(text.size(), text.data(), MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE,
                          status == MHD_HTTP_OK ? "text/plain; version=0.0.4; charset=utf-8" : "text/plain");
  const MHD_Result q = MHD_queue_response(c, status, r);
  // Queueing takes its own reference to the response; this drops ours and is needed whether or not
  // queueing worked.
  MHD_destroy_response(r);
  return q;
}

}  // namespace

MetricsPage::MetricsPage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MetricsPage::~MetricsPage() {
  // The body of a destructor runs before members are destroyed, so the daemon's thread is gone by
  // the time impl_ is freed.
  if (impl_ && impl_->daemon) MHD_stop_daemon(impl_->daemon);
}

std::expected<std::unique_ptr<MetricsPage>, std::string> MetricsPage::start(const std::string& address,
                                                                           std::function<std::string()> body) {
  auto hp = net::parse_socket_target(address);
  // A host name is refused as well: the listening address must be an IP literal.
  auto ip = hp ? net::parse_ip_literal(hp->host) : std::nullopt;
  if (!ip) return std::unexpected("metrics_listen: not ADDR:PORT: " + address);
  sockaddr_storage ss{};
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
  if (ip->is_v4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(hp->port);
    const auto b = ip->to_v4().to_bytes();
    std::memcpy(&sa->sin_addr, b.data(), b.size());
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(hp->port);
    const auto b = ip->to_v6().to_bytes();
    std::memcpy(&sa->sin6_addr, b.data(), b.size());
    flags |= MHD_USE_IPv6;
  }
  auto impl = std::make_unique<Impl>();
  impl->body = std::move(body);
  // MHD_OPTION_SOCK_ADDR takes precedence over the port argument, which is why the port is also
  // set in the address above.
  impl->daemon = MHD_start_daemon(flags, hp->port, nullptr, nullptr, &answer, impl.get(), MHD_OPTION_SOCK_ADDR,
                                  reinterpret_cast<sockaddr*>(&ss), MHD_OPTION_CONNECTION_LIMIT, 16u,
                                  MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
  if (!impl->daemon) return std::unexpected("metrics_listen: cannot listen on " + address);
  return std::unique_ptr<MetricsPage>(new MetricsPage(std::move(impl)));
}

// The second field of statm counts resident pages: 500 pages of 4096 bytes give 2048000. If the
// file can't be read, the result is 0.
uint64_t process_resident_bytes() {
  std::ifstream f("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Opening the directory adds a descriptor to its own listing: with 0, 1 and 2 open, four entries
// are counted and 3 is returned.
uint64_t process_open_fds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  uint64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n > 0 ? n - 1 : 0;  // not the directory's own descriptor
}

}  // namespace qv::node
