// Seeds of the node's CONNECT target readers: the targets the client's flows
// send, written by its fake-address reverse lookup.
#include "client/net/dns/fake_ip_store.h"
#include "fuzz/seeds.h"

namespace qv::fuzz {
namespace {

RegisterSeeds egress("egress_target", [](Seeds& s) {
  client::FakeIpStore store;
  const auto fake = store.assign_v4("www.Example.com.");
  const auto fake6 = store.assign_v6("api.example.net");
  const vastrel::IpAddress dsts[] = {fake, fake6, vastrel::IpAddress::parse("203.0.113.9"),
                                     vastrel::IpAddress::parse("2001:db8:1::5"),
                                     vastrel::IpAddress::parse("::ffff:10.1.2.3")};
  uint8_t prefix = 8;
  for (const auto& d : dsts) {
    if (auto t = client::reverse_lookup_fake_ip(store, d, 443)) {
      s.push_back(Seed{prefix});
      append(s.back(), t->target);
      prefix = static_cast<uint8_t>(prefix + 24);
    }
  }
  // Addresses with trailing dots, which both readers must take as addresses.
  for (const char* t : {"192.0.2.7.:443", "127.0.0.1...:80", "example.test.:443"}) {
    s.push_back(Seed{prefix});
    append(s.back(), std::string_view(t));
  }
});

}  // namespace
}  // namespace qv::fuzz
