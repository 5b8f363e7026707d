// Seeds of the routing tools' output readers: the shapes their tests read;
// and of the routing state file, as a client writes it.
#include "client/tun/routing_state_file.h"
#include "fuzz/seeds.h"

namespace qv::fuzz {
namespace {

// The byte goes ahead of the text: mode(2, "12|...") gives a seed whose first byte is 2 and whose
// second is the character '1'.
Seed mode(uint8_t m, std::string_view text) {
  Seed s{m};
  append(s, text);
  return s;
}

const RegisterSeeds route_output("route_output", [](Seeds& s) {
  s.push_back(mode(0, "route add 0.0.0.0 mask 128.0.0.0 10.0.0.2 metric 5 if 12"));
  s.push_back(mode(0, "powershell -NoProfile -Command \"$a = 'x'; if ($a) { \\\"q\\\" }\" # trailing"));
  // 12 is the length of the address appended next. Nothing separates the address from the table
  // after it, so a longer or shorter address needs this byte changed too.
  Seed toward{1, 12};
  append(toward, "198.51.100.7");
  // The default route, the on-link /24 and the host route all cover 198.51.100.7. The default has
  // the lowest metric, 25, but the host route has the longest prefix, so choosing by metric alone
  // gives a different gateway.
  append(toward,
         "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
         "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.10     25\r\n"
         "     198.51.100.0    255.255.255.0         On-link    198.51.100.20    281\r\n"
         "     198.51.100.7  255.255.255.255      192.168.1.254  192.168.1.10     26\r\n");
  s.push_back(toward);
  // One tidy row, one padded with spaces, one without any field separator and one holding a number
  // alone.
  s.push_back(mode(2, "12|fe80::1|256\r\n  15| fe80::9 |300  \r\ngarbage\r\n 42\r\n"));
  s.push_back(mode(3, R"([{"dst":"default","gateway":"192.0.2.1","dev":"veth0","metric":100},)"
                      R"({"dst":"default","gateway":"fe80::2","dev":"veth0","metric":1024}])"));
  s.push_back(mode(4,
                   "*filter\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n:QVKS-00000001 - [0:0]\n"
                   "-A OUTPUT -m comment --comment \"Quillvane IPv6 Kill Switch\" -j QVKS-00000001\n"
                   "-A QVKS-00000001 ! -o quil0 -d 2000::/3 -j DROP\nCOMMIT\n"));
});

const RegisterSeeds routing_state("routing_state", [](Seeds& s) {
  using namespace qv::route;
  // One record serves all four seeds and keeps what was set before. The first has only the owner;
  // the later three share the undo list and saved defaults and differ in dns alone.
  client::tun::RoutingStateRecord r;
  r.owner = client::tun::ProcessIdentity{4242, 987654, "0d3c8f4e-5b7a-4c1e-9f2d-1a2b3c4d5e6f", 4026531840};
  s.push_back({});
  append(s.back(), client::tun::encode_routing_state(r));
  r.undo = {Ipv4RouteDelete{"198.51.100.7", std::string("255.255.255.255"), std::string("192.0.2.1")},
            Ipv6RouteDelete{"fc00::/7", 3}};
  r.saved_ipv4_default = DefaultRoute{"192.0.2.1", "veth0", 100};
  r.saved_ipv6_default_routes = {{"fe80::1", 3, 1024}};
  r.dns = ResolverFileDns{ResolverFileDns::Kind::File, "nameserver 192.0.2.53\nsearch lan\n", 0644};
  s.push_back({});
  append(s.back(), client::tun::encode_routing_state(r));
  r.dns = ResolvedLinkDns{};
  s.push_back({});
  append(s.back(), client::tun::encode_routing_state(r));
  r.dns = ResolverFileDns{ResolverFileDns::Kind::Symlink, "../run/systemd/resolve/stub-resolv.conf", 0777};
  s.push_back({});
  append(s.back(), client::tun::encode_routing_state(r));
});

}  // namespace
}  // namespace qv::fuzz
