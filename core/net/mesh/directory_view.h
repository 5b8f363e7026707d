#pragma once
// What the mesh reads of the node's directory: live descriptors by node id,
// and the node's own descriptor. The directory service fills it; tests back
// it with a DescriptorStore.

#include <memory>
#include <mutex>
#include <optional>

#include "core/net/directory/descriptor.h"
#include "core/net/directory/store.h"

namespace qv::mesh {

class DirectoryView {
 public:
  virtual ~DirectoryView() = default;
  // The descriptor of that node when it is live at `now_unix_s`.
  virtual std::optional<directory::NodeDescriptor> find_descriptor_by_node_id(const directory::NodeId& id,
                                                                              uint64_t now_unix_s) const = 0;
  virtual std::optional<directory::NodeDescriptor> own_descriptor() const = 0;
};

// A DescriptorStore under a lock of its own.
class StoreDirectoryView : public DirectoryView {
 public:
  explicit StoreDirectoryView(directory::DescriptorStore store, std::optional<directory::NodeDescriptor> own = {})
      : store_(std::move(store)), own_(std::move(own)) {}
  std::optional<directory::NodeDescriptor> find_descriptor_by_node_id(const directory::NodeId& id,
                                                                      uint64_t now_unix_s) const override {
    std::lock_guard lk(mu_);
    auto it = store_.descriptors.find(id);
    if (it == store_.descriptors.end() || !directory::is_live(store_, it->second, now_unix_s)) return std::nullopt;
    return it->second;
  }
  std::optional<directory::NodeDescriptor> own_descriptor() const override {
    std::lock_guard lk(mu_);
    return own_;
  }

 private:
  mutable std::mutex mu_;
  directory::DescriptorStore store_;
  std::optional<directory::NodeDescriptor> own_;
};

}  // namespace qv::mesh
