#pragma once
// The client's side of the directory exchange: while a session runs, ask its
// node for peer hints (and bridge hints with a bridge token), merge what
// comes back into the client's store, and write the live store to a
// "QUVODIR1" cache file when anything was learned.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/rt/timings.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/net/connection/muxer/telemetry.h"
#include "core/net/directory/gossip.h"
#include "core/net/directory/store.h"
#include "core/net/error/tunnel_error.h"

namespace qv::directory {

inline constexpr std::string_view kHintLogTarget = "quillvane_core::net::directory::client::session";

// The client's descriptor set, shared with mesh route selection.
struct SharedDescriptorStore {
  std::mutex mu;
  DescriptorStore store;
};

struct HintTimings {
  rt::Millis first_delay{3000};  // once, before the task's first request
  rt::Millis no_leg_wait{1000};  // between checks while the session has no leg
  rt::Millis reply_wait{8000};   // for the node's answer
};

struct HintTaskConfig {
  std::optional<std::filesystem::path> cache_path;
  std::optional<std::string> bridge_token;
  std::chrono::nanoseconds interval{std::chrono::minutes(10)};
  net::WeakMuxer muxer;
  std::shared_ptr<SharedDescriptorStore> store;
  HintTimings timings{};
  // Uniform in [0, 1); empty: the process CSPRNG.
  std::function<double()> random_unit{};
};

asio::awaitable<void> directory_hint_session(HintTaskConfig cfg);
asio::awaitable<void> peer_hint_task(HintTaskConfig cfg);
asio::awaitable<void> bridge_hint_task(HintTaskConfig cfg);

struct HintAnswer {
  uint64_t learned = 0;  // inserted + replaced
  uint64_t rejected = 0;
};

// One request on a stream of its own; `bridge` picks the bridge variant.
asio::awaitable<std::expected<HintAnswer, net::TunnelError>> hint_exchange(net::Muxer m, HintTaskConfig cfg,
                                                                           bool bridge);

// The encoded request; the bridge token must be 1..=1024 bytes.
std::expected<qv::Bytes, GossipError> build_hint_request(const std::optional<std::string>& bridge_token);

// The cache path with its extension replaced by "tmp".
std::filesystem::path cache_tmp_path(const std::filesystem::path& path);
// "QUVODIR1", u32 count, then (u16 length, record) per live descriptor.
qv::Bytes encode_directory_cache(const DescriptorStore& store, uint64_t now);
// Writes the temporary file and renames it over `path`; false on any error.
bool write_directory_cache(const std::filesystem::path& path, SharedDescriptorStore& store, uint64_t now);

}  // namespace qv::directory
