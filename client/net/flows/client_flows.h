#pragma once
// The engine's flow side: ingress classification, the connection manager's
// poll and the download pipe, plugged into the engine loop.

#include <memory>

#include "client/net/engine/engine.h"
#include "client/net/flows/download_pipe.h"

namespace qv::client {

class ClientFlows final : public EngineFlows {
 public:
  // Wires the engine's connection manager: flow tasks on the runtime, the
  // command queue, the DNS filter from the engine's configuration.
  explicit ClientFlows(Engine& e);

  bool retry_pending_downloads(Engine& e) override;
  void handle_event(Engine& e, net::EngineCommand event) override;
  void classify_ingress_packet(Engine& e, std::span<const uint8_t> packet) override;
  void poll_connection_manager(Engine& e, vastrel::Instant now_us) override;
  size_t held_download_bytes(vastrel::SocketHandle h) const override;
  DownloadPipeStats download_pipe_stats() const override;
  bool awaiting_room() const override;

  DownloadPipe& pipe() { return pipe_; }

 private:
  const ConnectionManager* cm_;
  DownloadPipe pipe_;
};

std::unique_ptr<EngineFlows> make_client_flows(Engine& e);

}  // namespace qv::client
