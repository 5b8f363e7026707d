#pragma once
// The node's ways to its peers over the pooled peer sessions: the hop-by-hop
// mesh stream's opener, and the probes that keep the peers' round-trip times
// and exit families fresh.

#include <optional>
#include <string>
#include <string_view>

#include "base/rt/timings.h"
#include "core/net/connection/handler/mesh.h"
#include "core/net/mesh/mesh_context.h"

namespace qv::net {

// The pooled session to the peer for the stream's credential (set up with
// the peer connect when there is none), then a Connect or UdpConnect with
// the target, confirmed by the peer's ready text.
MeshEgressOpener pooled_mesh_egress_opener(std::shared_ptr<mesh::MeshContext> context);

// The exit families of a "CAPS:v4=...;v6=..." answer; nothing for any other
// text.
struct PeerFamilyAnswer {
  bool v4 = false;
  bool v6 = false;
  friend bool operator==(const PeerFamilyAnswer&, const PeerFamilyAnswer&) = default;
};
std::optional<PeerFamilyAnswer> parse_caps_answer(std::string_view text);

struct PeerProbeResult {
  std::optional<uint32_t> rtt_ms;             // recorded into peer_rtts
  std::optional<PeerFamilyAnswer> families;  // recorded into peer_families
};

// Over the pooled session for `credential` (set up when there is none):
// "PING", whose reply's round trip goes into the state's peer_rtts, then
// "CAPS?", whose answer's families go into its peer_families. Each waits at
// most `reply_wait`; a missing or unreadable reply records nothing.
asio::awaitable<PeerProbeResult> probe_mesh_peer(std::shared_ptr<mesh::MeshContext> context,
                                                 std::shared_ptr<mesh::MeshNodeState> state, mesh::MeshPeer peer,
                                                 std::string credential, rt::Millis reply_wait);

}  // namespace qv::net
