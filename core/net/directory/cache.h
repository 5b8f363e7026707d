#pragma once
// Keeps the node's Merkle catalogue ready: once a second, when the cached
// catalogue was thrown away by a change, a new one is built off the lock on
// the blocking pool and stored if the state did not move meanwhile.

#include <memory>

#include <asio/awaitable.hpp>

#include "core/net/directory/exchange.h"

namespace qv::directory {

// True when the cached catalogue may answer a request at `now`.
bool cached_catalog_valid(const DirectoryState& st, uint64_t now);

// Holds only a weak reference: ends at the first tick after the state is
// gone. An empty `build` means build_merkle_catalog.
asio::awaitable<void> directory_cache_refresh_task(std::weak_ptr<DirectoryState> state, CacheRefreshTimings timings,
                                                   CatalogBuild build);

}  // namespace qv::directory
