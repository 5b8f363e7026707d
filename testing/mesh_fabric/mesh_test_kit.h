#pragma once
// What the mesh tests share: the size of a bulk transfer, a wait with a
// deadline, node services that answer nothing, and a node whose CONNECTs go
// through the product open.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/bytes.h"
#include "core/net/connection/handler/connect_open.h"
#include "core/net/connection/handler/dispatch.h"

namespace qv::meshfab {

// Bytes of a bulk transfer; less under the sanitizers, which are slow.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr uint64_t kBulk = 8ull << 20;
#else
inline constexpr uint64_t kBulk = 64ull << 20;
#endif

// Polls `p` until it holds or `limit` passes.
template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return p();
}

// Node services that answer nothing: CONNECTs are left alone, no control
// reply, no directory. Tests override what they watch.
class QuietNode : public net::NodeServices {
 public:
  asio::awaitable<void> open_connect(std::shared_ptr<net::FrameDispatchContext>, quvo::Frame, uint32_t,
                                     quvo::FrameType, bool, bool) override {
    co_return;
  }
  asio::awaitable<void> open_mesh_connect(std::shared_ptr<net::FrameDispatchContext>, quvo::Frame, uint32_t,
                                          bool) override {
    co_return;
  }
  std::optional<Bytes> peer_control(net::FrameDispatchContext&, uint32_t, std::span<const uint8_t>) override {
    return std::nullopt;
  }
  bool has_hint_directory() const override { return false; }
  bool gossip_directory_ready() const override { return false; }
  net::DirectoryOutcome handle_directory_exchange(net::DirectoryKind, Bytes, uint64_t) override { return {}; }
};

// A node whose CONNECTs go through the product open, with a NodeContext that
// `fill` completes; the session's Muxer is the leg's.
class OpenConnectNode : public QuietNode {
 public:
  explicit OpenConnectNode(std::function<void(net::NodeContext&)> fill) : fill_(std::move(fill)) {}
  asio::awaitable<void> open_connect(std::shared_ptr<net::FrameDispatchContext> ctx, quvo::Frame frame, uint32_t id,
                                     quvo::FrameType type, bool udp, bool secure) override {
    auto node = std::make_shared<net::NodeContext>();
    fill_(*node);
    node->session_muxer = ctx->muxer;
    auto opening = net::open_connect(node, id, std::move(frame.payload), static_cast<uint8_t>(type), udp, secure);
    co_await std::move(opening);
  }

 private:
  std::function<void(net::NodeContext&)> fill_;
};

}  // namespace qv::meshfab
