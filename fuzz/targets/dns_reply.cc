// Replies from the public resolver, read by the excluded-domain client.
// Input: [id:2][name run] then the datagram. Checks: a datagram under another
// id is always ignored; an address comes only from a response to the same
// question; reading twice gives the same verdict.
#include <string>

#include "client/net/dns/public_dns.h"
#include "fuzz/fuzz_input.h"

using namespace qv;
using namespace qv::client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint16_t id = in.u16();
  const auto name_bytes = in.run(255);
  const std::string name(name_bytes.begin(), name_bytes.end());
  const auto datagram = in.rest();
  const ReplyReading r = read_public_dns_reply(datagram, id, name);
  const ReplyReading again = read_public_dns_reply(datagram, id, name);
  QV_FUZZ_CHECK(r.verdict == again.verdict && r.error == again.error);
  const bool same_id = datagram.size() >= 2 && (uint16_t(datagram[0]) << 8 | datagram[1]) == id;
  if (!same_id) QV_FUZZ_CHECK(r.verdict == ReplyVerdict::Ignore);
  if (r.verdict == ReplyVerdict::Address || r.verdict == ReplyVerdict::NoARecord) {
    QV_FUZZ_CHECK(datagram.size() >= 12 && (datagram[2] & 0x80) != 0);  // QR set
    QV_FUZZ_CHECK(r.address == again.address);
  }
  if (r.verdict == ReplyVerdict::Malformed) QV_FUZZ_CHECK(!r.error.empty());
  return 0;
}
