// The interface's ingress path: several packets per input go through one
// interface with a listening TCP socket and a bound UDP socket, each followed
// by a poll; whatever the stack answers is drained and must parse as IP.
// Input: [flags] then packets as [u16 length][bytes].
#include "fuzz/fuzz_input.h"
#include "netstack/device/queue_device.h"
#include "netstack/dgram/udp_socket.h"
#include "netstack/iface/interface.h"
#include "netstack/iface/socket_set.h"
#include "netstack/socket/tcp.h"
#include "netstack/storage/ring_buffer.h"

using namespace vastrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::Input in(data, size);
  const uint8_t flags = in.byte();
  const ChecksumCapabilities caps = flags & 1 ? ChecksumCapabilities{} : ChecksumCapabilities::ignored();
  QueueDevice device(DeviceCapabilities{1380, std::nullopt, caps});
  Interface iface(InterfaceConfig{7}, device, Instant::zero());
  iface.set_any_ip(flags & 2);
  iface.update_ip_addrs([](IpAddrList& l) {
    (void)l.push(IpCidr(IpAddress::parse("10.0.0.2"), 24));
    (void)l.push(IpCidr(IpAddress::parse("fd00::2"), 64));
  });
  SocketSet sockets;
  TcpSocket listener(new_ring_buffer<uint8_t>(4096), new_ring_buffer<uint8_t>(4096));
  (void)listener.tcp_listen({std::nullopt, 80});
  sockets.add(std::move(listener));
  UdpSocket udp(UdpPacketBuffer(4, 4096), UdpPacketBuffer(4, 4096));
  (void)udp.bind({std::nullopt, 53});
  sockets.add(std::move(udp));

  Instant now;
  for (int i = 0; i < 16 && !in.empty(); ++i) {
    auto p = in.run(2048);
    (void)push_packet_bounded(device, Packet(p.begin(), p.end()));
    iface.poll(now, device, sockets);
    now += Duration::from_micros(10);
    while (auto out = pop_packet(device.tx_queue())) {
      // Egress writes well-formed IP of either family.
      const bool v4 = !out->empty() && (*out)[0] >> 4 == 4;
      if (v4) QV_FUZZ_CHECK(Ipv4Packet::new_checked(*out).has_value());
      else QV_FUZZ_CHECK(Ipv6Packet::new_checked(*out).has_value());
    }
  }
  return 0;
}
