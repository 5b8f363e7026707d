// The Wintun layer over a real TUN device in a namespace of the test's own:
// the kernel's packets arrive through the receive ring, written packets reach
// kernel sockets, the device goes away with its last handle, and the read wait
// ends on the device's shutdown event.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <utility>

#include "base/rt/rt.h"
#include "platform/tun/device.h"
#include "platform/tun/offload.h"
#include "platform/tun/wintun.h"
#include "netstack/wire/ipv4.h"
#include "netstack/wire/tcp.h"
#include "testing/lab/netns.h"

namespace qv::platform::tun {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kAdapterIp = 0x0A4D0001;  // 10.77.0.1
constexpr uint32_t kMask = 0xFFFFFF00;

uint16_t ip_checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// IPv4/UDP without a UDP checksum (allowed for IPv4).
Bytes udp_packet(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, const std::string& payload) {
  Bytes p(28 + payload.size(), 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
    p[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
  }
  const uint16_t c = ip_checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  p[20] = static_cast<uint8_t>(sport >> 8);
  p[21] = static_cast<uint8_t>(sport);
  p[22] = static_cast<uint8_t>(dport >> 8);
  p[23] = static_cast<uint8_t>(dport);
  const size_t ulen = 8 + payload.size();
  p[24] = static_cast<uint8_t>(ulen >> 8);
  p[25] = static_cast<uint8_t>(ulen);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A segment to the kernel's side of the connection whose SYN (its IPv4
// packet) is `syn`, with the largest window (scaled by 128 once agreed).
Bytes segment_to(const Bytes& syn, uint32_t seq, uint32_t ack, uint8_t flags, std::span<const uint8_t> options) {
  const size_t tcp_len = 20 + options.size();
  Bytes p(20 + tcp_len, 0);
  p[0] = 0x45;
  put16(&p[2], p.size());
  p[8] = 64;
  p[9] = 6;
  std::memcpy(&p[12], &syn[16], 4);
  std::memcpy(&p[16], &syn[12], 4);
  put16(&p[10], ip_checksum(p.data(), 20));
  uint8_t* t = &p[20];
  std::memcpy(t, &syn[22], 2);
  std::memcpy(t + 2, &syn[20], 2);
  put32(t + 4, seq);
  put32(t + 8, ack);
  t[12] = static_cast<uint8_t>(tcp_len / 4 << 4);
  t[13] = flags;
  put16(t + 14, 65535);
  std::copy(options.begin(), options.end(), t + 20);
  // Pseudo header, then the segment.
  Bytes sum;
  sum.insert(sum.end(), &p[12], &p[20]);
  sum.push_back(0);
  sum.push_back(6);
  sum.push_back(0);
  sum.push_back(static_cast<uint8_t>(tcp_len));
  sum.insert(sum.end(), t, t + tcp_len);
  put16(t + 16, ip_checksum(sum.data(), sum.size()));
  return p;
}

// The SYN-ACK to a kernel SYN: MSS 1340, window scale 7.
Bytes syn_ack_to(const Bytes& syn, uint32_t isn) {
  const uint8_t options[8] = {2, 4, 0x05, 0x3C, 1, 3, 3, 7};
  return segment_to(syn, isn, get32(&syn[24]) + 1, 0x12, options);
}

int udp_socket(uint32_t bind_ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(bind_ip);
  a.sin_port = htons(port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// "ping" from a socket on the adapter's address to one behind the adapter:
// the kernel hands the datagram to the device. The socket stays open.
int send_ping_into_device() {
  const int tx = udp_socket(kAdapterIp, 40000);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(kAdapterIp + 5);
  to.sin_port = htons(9999);
  EXPECT_EQ(::sendto(tx, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  return tx;
}

// A kernel TCP connection to a peer behind the adapter at `dst_port`, opened
// with `syn_ack_to` written for its SYN, that has sent `data` as far as its
// window went; `next_tcp` reads the adapter's next IPv4 TCP packet. Its
// socket and SYN, or nothing.
struct KernelUpload {
  KernelUpload() = default;
  KernelUpload(KernelUpload&& o) noexcept
      : fd(std::exchange(o.fd, -1)), syn(std::move(o.syn)), sent(o.sent), acked(o.acked) {}
  KernelUpload& operator=(KernelUpload&&) = delete;
  // Closed however the test ends.
  ~KernelUpload() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  Bytes syn;
  size_t sent = 0;  // the stream's byte k is data[k % data.size()]
  uint32_t acked = 0;  // the peer's cumulative ack
  // Sends on from where the stream stands, as far as the socket takes.
  void top_up(const std::string& data) {
    const size_t at = sent % data.size();
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n > 0) sent += size_t(n);
  }
  uint16_t port() const { return uint16_t(syn[22]) << 8 | syn[23]; }
  // Acknowledges the data segment `seg` of this connection and sends on, so
  // that the kernel's window grows.
  bool ack(TunWriteHalf& writer, std::span<const uint8_t> seg, const std::string& data) {
    const size_t data_off = 20 + (seg[32] >> 4) * 4;
    const uint32_t end = get32(&seg[24]) + static_cast<uint32_t>(seg.size() - data_off);
    if (static_cast<int32_t>(end - acked) > 0) acked = end;
    if (!writer.write(segment_to(syn, 5001, acked, 0x10, {}))) return false;
    top_up(data);
    return true;
  }
};

// The payload of a data segment with sequence number `seq` on `up`'s
// connection is the stream's bytes from its own offset.
void expect_stream_bytes(const KernelUpload& up, uint32_t seq, std::span<const uint8_t> payload,
                         const std::string& data) {
  const size_t at = seq - (get32(&up.syn[24]) + 1);
  for (size_t i = 0; i < payload.size(); ++i) {
    ASSERT_EQ(payload[i], static_cast<uint8_t>(data[(at + i) % data.size()])) << "stream byte " << at + i;
  }
}
template <class NextTcp>
std::optional<KernelUpload> start_kernel_upload(TunWriteHalf& writer, NextTcp next_tcp, uint16_t dst_port,
                                                const std::string& data) {
  KernelUpload up;
  up.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(kAdapterIp + 6);
  to.sin_port = htons(dst_port);
  if (::connect(up.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != -1 || errno != EINPROGRESS) return std::nullopt;
  // Earlier connections' packets may come first.
  for (int i = 0; i < 50 && up.syn.empty(); ++i) {
    auto p = next_tcp();
    if (!p) return std::nullopt;
    if ((uint16_t((*p)[22]) << 8 | (*p)[23]) == dst_port && ((*p)[33] & 0x12) == 0x02) up.syn = *p;
  }
  if (up.syn.empty()) return std::nullopt;
  up.acked = get32(&up.syn[24]) + 1;
  if (!writer.write(syn_ack_to(up.syn, 5000))) return std::nullopt;
  for (int i = 0; i < 200 && up.sent == 0; ++i) {
    up.top_up(data);
    if (up.sent == 0) std::this_thread::sleep_for(5ms);
  }
  if (up.sent <= 20'000) return std::nullopt;
  return up;
}

std::string upload_bytes(size_t n) {
  std::string data(n, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  return data;
}

class LinuxWintunLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = lab::lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    auto ns = lab::NetNamespace::create("qvtun");
    ASSERT_TRUE(ns) << ns.error();
    ns_.emplace(std::move(*ns));
    auto api = load_wintun("wintun.dll");
    ASSERT_TRUE(api) << api.error();
    api_ = *api;
  }
  DeviceSettings settings() const {
    DeviceSettings s;
    s.name = "quil0";
    s.tunnel_type = "quil0";
    s.address = kAdapterIp;
    s.netmask = kMask;
    s.destination = kAdapterIp + 1;
    s.mtu = 1380;
    return s;
  }
  // A device with offloads, split; the device stays with the fixture.
  std::optional<std::pair<TunReadHalf, TunWriteHalf>> offload_halves() {
    DeviceSettings s = settings();
    s.offload = true;
    auto dev = TunDevice::create(api_, s);
    if (!dev) {
      ADD_FAILURE() << dev.error();
      return std::nullopt;
    }
    device_ = std::move(*dev);
    auto halves = device_->split();
    if (!halves) {
      ADD_FAILURE() << halves.error();
      return std::nullopt;
    }
    return std::move(*halves);
  }
  std::optional<lab::NetNamespace> ns_;
  std::shared_ptr<Wintun> api_;
  std::shared_ptr<TunDevice> device_;
};

TEST_F(LinuxWintunLab, PacketsBothWaysAndTheDeviceGoesWithItsLastHandle) {
  auto dev = TunDevice::create(api_, settings());
  ASSERT_TRUE(dev) << dev.error();
  const unsigned index = ::if_nametoindex("quil0");
  ASSERT_NE(index, 0u);
  std::string mtu_out;
  lab::run_command({"ip", "-o", "link", "show", "quil0"}, &mtu_out);
  EXPECT_NE(mtu_out.find("mtu 1380"), std::string::npos) << mtu_out;
  EXPECT_NE(mtu_out.find("UP"), std::string::npos) << mtu_out;

  auto halves = (*dev)->split();
  ASSERT_TRUE(halves);
  EXPECT_FALSE((*dev)->split()) << "a device splits once";

  // Kernel -> device: a datagram to an address behind the adapter.
  const int tx = send_ping_into_device();
  Bytes buf(65536);
  std::optional<Bytes> got;
  for (int i = 0; i < 10 && !got; ++i) {
    auto n = rt::block_on(halves->first.read(buf));
    ASSERT_TRUE(n) << n.error();
    ASSERT_GT(*n, 0u);
    Bytes p(buf.begin(), buf.begin() + static_cast<long>(*n));
    if (p[0] >> 4 == 4 && p[9] == 17 && p.size() == 32) got = p;  // skip the kernel's own traffic
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin() + 28, got->end()), "ping");

  // Device -> kernel: a datagram to a socket on the adapter's address.
  const int rx = udp_socket(kAdapterIp, 40001);
  auto w = halves->second.write(udp_packet(kAdapterIp + 5, kAdapterIp, 9999, 40001, "pong"));
  ASSERT_TRUE(w) << w.error();
  char in[16] = {};
  ASSERT_EQ(::recv(rx, in, sizeof in, 0), 4);
  EXPECT_EQ(std::string(in, 4), "pong");
  ::close(tx);
  ::close(rx);

  dev->reset();
  EXPECT_NE(::if_nametoindex("quil0"), 0u) << "the halves still hold the device";
  halves = std::unexpected(std::string("released"));
  EXPECT_EQ(::if_nametoindex("quil0"), 0u) << "releasing the last handle removes the adapter";
}

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Polls `done` for up to 10 s.
template <class F>
bool within_10s(F done) {
  for (auto until = std::chrono::steady_clock::now() + 10s; !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A read that finds the ring empty parks on its worker's own loop: no thread
// is made for it, a packet wakes it, and the device's release wakes it again
// with the end.
TEST_F(LinuxWintunLab, AParkedReadTakesNoThreadAndWakesForAPacketAndForTheEnd) {
  rt::block_on([]() -> asio::awaitable<void> { co_return; }());  // the runtime's own threads first
  const size_t threads = thread_count();
  auto dev = TunDevice::create(api_, settings());
  ASSERT_TRUE(dev) << dev.error();
  auto halves = (*dev)->split();
  ASSERT_TRUE(halves);
  std::atomic<int> reads{0};
  std::atomic<bool> got_ping{false};
  // Reads until the test's datagram, then on: that read parks until the
  // end. The kernel's own IPv6 traffic on the fresh device (router
  // solicitations, listener reports) may wake it first, and is read past.
  auto reader = rt::spawn([](TunReadHalf& r, std::atomic<int>& reads,
                             std::atomic<bool>& got_ping) -> asio::awaitable<std::expected<size_t, std::string>> {
    Bytes buf(65536);
    for (;;) {
      reads.fetch_add(1);
      auto n = co_await r.read(buf);
      if (!n || *n == 0) co_return n;
      if (*n == 32 && buf[0] >> 4 == 4 && buf[9] == 17 && std::memcmp(&buf[28], "ping", 4) == 0) break;
    }
    got_ping = true;
    for (;;) {
      auto n = co_await r.read(buf);
      if (!n || *n == 0 || buf[0] >> 4 != 6) co_return n;
    }
  }(halves->first, reads, got_ping));

  ASSERT_TRUE(within_10s([&] { return reads.load() >= 1; }));
  const int tx = send_ping_into_device();
  ::close(tx);
  ASSERT_TRUE(within_10s([&] { return got_ping.load(); })) << "the datagram did not wake the read";
  EXPECT_EQ(thread_count(), threads) << "a thread was made for the read's wait";
  EXPECT_FALSE(reader.is_finished());

  dev->reset();  // its release sets the shutdown event
  ASSERT_TRUE(within_10s([&] { return reader.is_finished(); })) << "the device's release did not wake the read";
  auto last = rt::block_on(reader.join());
  ASSERT_TRUE(last.has_value());
  ASSERT_TRUE(*last) << last->error();
  EXPECT_EQ(**last, 0u) << "the end reads as 0";
  EXPECT_EQ(thread_count(), threads) << "the read half, still held, has no thread of its own";
}

TEST_F(LinuxWintunLab, OpenAdapterAndSessionRules) {
  auto missing = api_->open_adapter("quil0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, kErrorFileNotFound);

  auto created = api_->create_adapter("quil0", "quil0", new_guid());
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(api_->get_adapter_luid(**created), ::if_nametoindex("quil0"));
  EXPECT_FALSE(api_->start_session(**created, 3 * 1024 * 1024)) << "not a power of two";
  EXPECT_FALSE(api_->start_session(**created, 64 * 1024)) << "below 128 KiB";
  auto s1 = api_->start_session(**created, kMinRingCapacity);
  ASSERT_TRUE(s1);
  EXPECT_FALSE(api_->start_session(**created, kMinRingCapacity)) << "one session per adapter";

  // The send ring refuses what does not fit, and takes again once sent.
  auto a = api_->allocate_send_packet(**s1, kMaxIpPacketSize);
  auto b = api_->allocate_send_packet(**s1, kMaxIpPacketSize);
  ASSERT_TRUE(a && b);
  auto c = api_->allocate_send_packet(**s1, 3);  // two full packets leave 2 bytes
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, kErrorBufferOverflow);
  EXPECT_FALSE(api_->send_packet(**s1, *a)) << "a zero-filled buffer is no IP packet";
  EXPECT_TRUE(api_->allocate_send_packet(**s1, 2));

  auto empty = api_->receive_packet(**s1);
  if (!empty) {
    EXPECT_EQ(empty.error().code, kErrorNoMoreItems);
  }
  api_->end_session(*s1);
  auto ended = api_->receive_packet(**s1);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, kErrorHandleEof);
}

TEST_F(LinuxWintunLab, EndSessionWakesABlockedReadWait) {
  auto adapter = api_->create_adapter("quil0", "quil0", new_guid());
  ASSERT_TRUE(adapter) << adapter.error().message;
  auto session = api_->start_session(**adapter, kMinRingCapacity);
  ASSERT_TRUE(session);
  // Whatever the kernel sent at link-up is drained first, so the wait parks.
  for (;;) {
    auto p = api_->receive_packet(**session);
    if (!p) break;
    api_->release_receive_packet(**session, *p);
  }
  auto event = api_->get_read_wait_event(**session);
  auto waited = std::async(std::launch::async, [&] {
    WaitEvent* events[1] = {event.get()};
    return api_->wait_for_multiple_objects(events);
  });
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout) << "nothing queued: the wait parks";
  api_->end_session(*session);
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready) << "the session's end wakes the parked wait";
  auto r = waited.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  auto after = api_->receive_packet(**session);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, kErrorHandleEof);
}

TEST_F(LinuxWintunLab, APersistentLeftoverGoesWhenOpenedAndClosed) {
  // What a killed run can leave behind: a persistent "quil0" that nobody holds.
  ASSERT_EQ(lab::run_command({"ip", "tuntap", "add", "dev", "quil0", "mode", "tun"}), 0);
  ASSERT_NE(::if_nametoindex("quil0"), 0u);
  auto opened = api_->open_adapter("quil0");
  ASSERT_TRUE(opened) << opened.error().message;
  api_->close_adapter(std::move(*opened));
  EXPECT_EQ(::if_nametoindex("quil0"), 0u);
}

TEST_F(LinuxWintunLab, ReadWaitEndsOnTheDevicesRelease) {
  auto dev = TunDevice::create(api_, settings());
  ASSERT_TRUE(dev) << dev.error();
  auto halves = (*dev)->split();
  ASSERT_TRUE(halves);
  // Drain whatever the kernel sent at link-up, then park a read.
  auto reader = rt::spawn([](TunReadHalf r) -> asio::awaitable<std::expected<size_t, std::string>> {
    Bytes buf(65536);
    for (;;) {
      auto n = co_await r.read(buf);
      if (!n || *n == 0) co_return n;
    }
  }(std::move(halves->first)));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(reader.is_finished());
  reader.abort();
  auto j = rt::block_on(reader.join());
  EXPECT_FALSE(j.has_value());
  // The blocking wait held only the events: with the writer and device gone the
  // shutdown event wakes it and the adapter disappears.
  dev->reset();
  halves = std::unexpected(std::string("released"));
  for (int i = 0; i < 100 && ::if_nametoindex("quil0") != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(::if_nametoindex("quil0"), 0u);
}

// With offloads the kernel's TCP hands the adapter super-packets; the
// session hands each on whole, a valid IPv4 packet far past the MTU whose
// payload is the stream's bytes in order.
TEST_F(LinuxWintunLab, AKernelUploadArrivesInWholeSuperPackets) {
  auto halves = offload_halves();
  ASSERT_TRUE(halves);
  Bytes buf(65536);
  // The next IPv4 TCP packet the kernel sends into the adapter.
  auto next_tcp = [&]() -> std::optional<Bytes> {
    for (int i = 0; i < 50; ++i) {
      auto r = rt::block_on(rt::timeout(10s, halves->first.read(buf)));
      if (!r) return std::nullopt;  // the kernel sent nothing more
      auto& n = *r;
      if (!n || *n == 0) return std::nullopt;
      if (buf[0] >> 4 == 4 && buf[9] == 6) return Bytes(buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    return std::nullopt;
  };

  const std::string data = upload_bytes(200'000);
  auto up = start_kernel_upload(halves->second, next_tcp, 7000, data);
  ASSERT_TRUE(up) << "no connection whose first window left";
  // The first data segments can be one MSS each: the kernel sends what it
  // has when the connection opens, and on a loaded machine that can be one
  // segment's worth. Acked, the flight grows and super-packets follow.
  std::optional<Bytes> first;
  for (int i = 0; i < 400 && !first; ++i) {
    auto p = next_tcp();
    ASSERT_TRUE(p) << "no data segment from the kernel";
    if ((uint16_t((*p)[22]) << 8 | (*p)[23]) != up->port()) continue;
    const size_t data_off = 20 + ((*p)[32] >> 4) * 4;
    if (p->size() <= data_off) continue;
    if (p->size() > 1380u) {
      first = std::move(p);
      break;
    }
    ASSERT_TRUE(up->ack(halves->second, *p, data));
  }
  ASSERT_TRUE(first) << "only segments cut to the MTU, no super-packet";
  EXPECT_LE(first->size(), size_t(kMaxIpPacketSize));
  auto ip = vastrel::Ipv4Packet::new_checked(*first);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->total_len(), first->size());
  EXPECT_TRUE(ip->verify_checksum());
  auto tcp = vastrel::TcpPacket::new_checked(ip->payload());
  ASSERT_TRUE(tcp);
  EXPECT_TRUE(tcp->verify_checksum(ip->src_addr(), ip->dst_addr()));
  expect_stream_bytes(*up, tcp->seq_number().value, tcp->payload(), data);
}

// A whole super-packet comes in the layer's own read buffer, swapped for the
// reader's: no copy. The layer then reads into the buffer it got, so the
// next super-packet arrives in that one.
TEST_F(LinuxWintunLab, ASuperPacketComesInTheLayersBufferAndItsSpareIsReadIntoNext) {
  auto halves = offload_halves();
  ASSERT_TRUE(halves);
  constexpr size_t kHandOver = 4096;
  const std::string data = upload_bytes(200'000);
  // Each read of a super-packet: the buffer given, the one it came in.
  struct Swap {
    const uint8_t* given;
    const uint8_t* got;
  };
  std::vector<Swap> swaps;
  // Buffers read into stay alive, as packets the stack still holds.
  std::vector<Bytes> held;
  Bytes buf;
  auto fresh = [&] {
    buf = Bytes();
    buf.reserve(offload::kMaxReadPacket + 1);
    buf.resize(65536);
  };
  fresh();
  // The next IPv4 TCP packet, left in `buf`: its length.
  auto next_tcp = [&]() -> std::optional<size_t> {
    for (int i = 0; i < 50; ++i) {
      const uint8_t* given = buf.data();
      auto r = rt::block_on(rt::timeout(10s, halves->first.read(buf, kHandOver)));
      if (!r) return std::nullopt;  // the kernel sent nothing more
      auto& n = *r;
      if (!n || *n == 0) return std::nullopt;
      if (*n >= kHandOver) swaps.push_back({given, buf.data()});
      if (buf[0] >> 4 == 4 && buf[9] == 6) return *n;
    }
    return std::nullopt;
  };
  auto next_tcp_copy = [&]() -> std::optional<Bytes> {
    auto n = next_tcp();
    if (!n) return std::nullopt;
    return Bytes(buf.begin(), buf.begin() + static_cast<long>(*n));
  };
  // The next super-packet of data on `up`'s connection, left in `buf`: its
  // length. What comes is acknowledged at once, so the kernel's window grows
  // and its pacing soon sends whole bursts in one super-packet (a handshake
  // slowed by a loaded machine makes it pace the first window in pairs).
  auto next_data_on = [&](KernelUpload& up) -> std::optional<size_t> {
    for (int i = 0; i < 400; ++i) {
      auto n = next_tcp();
      if (!n) return std::nullopt;
      if ((uint16_t(buf[22]) << 8 | buf[23]) == up.port()) {
        if (*n >= kHandOver) return n;
        if (!up.ack(halves->second, std::span<const uint8_t>(buf.data(), *n), data)) return std::nullopt;
      }
      if (*n >= kHandOver) {
        held.push_back(std::move(buf));
        fresh();
      }
    }
    return std::nullopt;
  };
  auto first_up = start_kernel_upload(halves->second, next_tcp_copy, 7001, data);
  ASSERT_TRUE(first_up) << "no connection whose first window left";
  auto first = next_data_on(*first_up);
  ASSERT_TRUE(first) << "no super-packet from the kernel";
  EXPECT_EQ(buf.size(), *first) << "the buffer holds exactly the packet";
  auto ip = vastrel::Ipv4Packet::new_checked(buf);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->total_len(), *first);
  auto tcp = vastrel::TcpPacket::new_checked(ip->payload());
  ASSERT_TRUE(tcp);
  EXPECT_TRUE(tcp->verify_checksum(ip->src_addr(), ip->dst_addr()));
  expect_stream_bytes(*first_up, tcp->seq_number().value, tcp->payload(), data);
  held.push_back(std::move(buf));
  fresh();

  // A second connection's window: at least one more super-packet.
  auto second_up = start_kernel_upload(halves->second, next_tcp_copy, 7002, data);
  ASSERT_TRUE(second_up) << "no second connection whose first window left";
  ASSERT_TRUE(next_data_on(*second_up)) << "no super-packet on the second connection";

  ASSERT_GE(swaps.size(), 2u) << "super-packets read";
  for (size_t i = 0; i < swaps.size(); ++i) {
    EXPECT_NE(swaps[i].got, swaps[i].given) << "super-packet " << i << " was copied into the reader's buffer";
    if (i > 0) {
      EXPECT_EQ(swaps[i].got, swaps[i - 1].given)
          << "super-packet " << i << " was not read into the buffer the layer got for the one before";
    }
  }
}

}  // namespace
}  // namespace qv::platform::tun
