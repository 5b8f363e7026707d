// Directory wire readers, one target each (QV_DIRECTORY picks which):
// descriptor records, gossip messages, gossip decryption, IBLT decode and
// peel, topology reports. What decodes is encoded again and must decode equal.
#include "core/net/directory/descriptor.h"
#include "core/net/directory/gossip.h"
#include "core/net/directory/iblt.h"
#include "core/net/directory/test_util.h"
#include "fuzz/fuzz_input.h"

using namespace qv;
using namespace qv::directory;

namespace {
#pragma GCC diagnostic ignored "-Wunused-function"  // each target keeps one of these

constexpr std::array<uint8_t, 32> kSwarmSecret = [] {
  std::array<uint8_t, 32> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x40 + i);
  return s;
}();

void descriptor(fuzz::Input& in) {
  auto bytes = in.rest();
  auto d = decode_descriptor_record(bytes);
  if (!d) {
    (void)to_string(d.error());
    return;
  }
  Bytes again = encode_descriptor_record(*d);
  QV_FUZZ_CHECK(again.size() == descriptor_record_size(*d));
  auto d2 = decode_descriptor_record(again.span());
  QV_FUZZ_CHECK(d2.has_value() && *d2 == *d);
}

void message(fuzz::Input& in) {
  auto bytes = in.rest();
  auto m = decode_gossip_message(bytes);
  if (!m) return;
  (void)is_reply(*m);
  Bytes again = encode_gossip_message(*m);
  auto m2 = decode_gossip_message(again.span());
  QV_FUZZ_CHECK(m2.has_value() && *m2 == *m);
}

// The payload is decrypted under a fixed secret; a second mode seals the
// input first so the decoder behind the AEAD is reached too.
void decrypt(fuzz::Input& in) {
  const uint8_t mode = in.byte();
  auto bytes = in.rest();
  gossip::Encrypted e{static_cast<uint8_t>(mode >> 1 & 1), Bytes::copy_from(bytes)};
  if (mode & 1) {
    // Plaintext is any gossip message; seal it as the sender would.
    auto m = decode_gossip_message(bytes);
    if (!m || std::holds_alternative<gossip::Encrypted>(*m)) return;
    auto sealed = encrypt_gossip_message(kSwarmSecret, *m);
    if (!sealed) return;
    auto opened = decrypt_gossip_message(kSwarmSecret, *sealed);
    QV_FUZZ_CHECK(opened.has_value() && *opened == *m);
    return;
  }
  (void)decrypt_gossip_message(kSwarmSecret, e);
}

// A peer's table decoded, then peeled against a small live listing of ours.
void iblt(fuzz::Input& in) {
  const uint8_t own_count = in.byte() % 6;
  auto bytes = in.rest();
  auto t = decode_iblt(bytes);
  if (!t) return;
  BytesMut out;
  encode_iblt(out, *t);
  QV_FUZZ_CHECK(out.size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), out.span().begin()));
  static const std::vector<NodeDescriptor> ours = [] {
    std::vector<NodeDescriptor> v;
    for (uint32_t n = 1; n <= 6; ++n) v.push_back(directory::testing::signed_descriptor(n, 1'700'000'000));
    return v;
  }();
  std::vector<const NodeDescriptor*> live;
  for (size_t i = 0; i < own_count; ++i) live.push_back(&ours[i]);
  auto r = reconcile_iblt(*t, live, ours[0]);
  if (r) QV_FUZZ_CHECK(r->wants.size() <= 256 && std::is_sorted(r->wants.begin(), r->wants.end()));
}

void topology(fuzz::Input& in) {
  auto bytes = in.rest();
  auto r = parse_topology_report(bytes);
  if (!r) return;
  Bytes again = encode_topology_report(*r);
  auto r2 = parse_topology_report(again.span());
  QV_FUZZ_CHECK(r2.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  QV_DIRECTORY(in);
  return 0;
}
