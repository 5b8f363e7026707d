// Seeds of the routing tools' output readers: the shapes their tests read.
#include "fuzz/seeds.h"

namespace qv::fuzz {
namespace {

Seed mode(uint8_t m, std::string_view text) {
  Seed s{m};
  append(s, text);
  return s;
}

const RegisterSeeds route_output("route_output", [](Seeds& s) {
  s.push_back(mode(0, "route add 0.0.0.0 mask 128.0.0.0 10.0.0.2 metric 5 if 12"));
  s.push_back(mode(0, "powershell -NoProfile -Command \"$a = 'x'; if ($a) { \\\"q\\\" }\" # trailing"));
  Seed toward{1, 12};
  append(toward, "198.51.100.7");
  append(toward,
         "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
         "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.10     25\r\n"
         "     198.51.100.0    255.255.255.0         On-link    198.51.100.20    281\r\n"
         "     198.51.100.7  255.255.255.255      192.168.1.254  192.168.1.10     26\r\n");
  s.push_back(toward);
  s.push_back(mode(2, "12|fe80::1|256\r\n  15| fe80::9 |300  \r\ngarbage\r\n 42\r\n"));
  s.push_back(mode(3, R"([{"dst":"default","gateway":"192.0.2.1","dev":"veth0","metric":100},)"
                      R"({"dst":"default","gateway":"fe80::2","dev":"veth0","metric":1024}])"));
  s.push_back(mode(4,
                   "*filter\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n:QVKS-00000001 - [0:0]\n"
                   "-A OUTPUT -m comment --comment \"Quillvane IPv6 Kill Switch\" -j QVKS-00000001\n"
                   "-A QVKS-00000001 ! -o quil0 -d 2000::/3 -j DROP\nCOMMIT\n"));
});

}  // namespace
}  // namespace qv::fuzz
