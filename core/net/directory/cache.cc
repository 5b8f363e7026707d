/*
 * Refills an empty catalogue slot in the background. Each round copies the state under its lock,
 * builds from the copy without the lock, then locks again and stores the result only if it still
 * fits.
 */
#include "core/net/directory/cache.h"

#include <exception>
#include <optional>
#include <utility>

#include "base/rt/runtime.h"

namespace qv::directory {

bool cached_catalog_valid(const DirectoryState& st, uint64_t now) {
  return st.merkle_cache && st.merkle_cache->generation == st.generation && now < st.merkle_cache->earliest_expiry &&
         st.merkle_cache->own_sequence == st.own_descriptor.sequence;
}

asio::awaitable<void> directory_cache_refresh_task(std::weak_ptr<DirectoryState> weak, CacheRefreshTimings timings,
                                                   CatalogBuild build) {
  if (!build) {
    build = [](const CatalogSnapshot& s) { return build_merkle_catalog(s.store, s.own, s.generation, s.now); };
  }
  rt::Interval ticks(timings.tick);
  for (;;) {
    co_await ticks.tick();
    std::optional<CatalogSnapshot> snap;
    {
      // The strong reference ends with this block, so a long build does not keep the state alive.
      auto st = weak.lock();
      if (!st) co_return;
      std::lock_guard lk(st->mu);
      if (!st->merkle_enabled || st->merkle_cache) continue;
      snap.emplace(CatalogSnapshot{st->store, st->own_descriptor, st->generation, st->last_request_at});
    }
    const uint64_t snap_generation = snap->generation;
    auto job = [build, s = std::move(*snap)]() -> std::optional<MerkleCatalog> { return build(s); };
    std::optional<MerkleCatalog> built;
    try {
      auto op = rt::spawn_blocking(std::move(job));
      built = co_await std::move(op);
    } catch (...) {
      // Cancellation has to leave the loop; swallowing it here would keep the task running.
      if (rt::detail::is_cancellation(std::current_exception())) throw;
      // A failed build leaves the slot empty; the next tick tries again.
      continue;
    }
    auto st = weak.lock();
    if (!st) co_return;
    std::lock_guard lk(st->mu);
    // A request may have filled the slot, or a change may have moved the generation or the own
    // descriptor's sequence, during the build; in each case the result is dropped.
    if (built && !st->merkle_cache && st->generation == snap_generation &&
        st->own_descriptor.sequence == built->own_sequence) {
      st->merkle_cache = std::move(*built);
    }
  }
}

}  // namespace qv::directory
