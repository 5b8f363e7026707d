#pragma once
// The mesh's read view of the node's directory, backed by the exchange
// context: live held descriptors by node id, and the own descriptor as the
// re-signing keeps it.

#include <memory>

#include "core/net/directory/exchange.h"
#include "core/net/mesh/directory_view.h"

namespace qv::directory {

class ExchangeDirectoryView : public mesh::DirectoryView {
 public:
  explicit ExchangeDirectoryView(std::shared_ptr<DirectoryExchange> ex) : ex_(std::move(ex)) {}
  std::optional<NodeDescriptor> find_descriptor_by_node_id(const NodeId& id, uint64_t now_unix_s) const override {
    return directory::find_descriptor_by_node_id(*ex_, id, now_unix_s);
  }
  std::optional<NodeDescriptor> own_descriptor() const override {
    return refresh_own_descriptor(*ex_, unix_now_secs());
  }

 private:
  std::shared_ptr<DirectoryExchange> ex_;
};

}  // namespace qv::directory
