/*
 * Passes cancellation down a tree of tokens; a parent holds its children weakly, so a released
 * child leaves only an expired entry.
 */
#include "base/rt/cancel.h"

#include <algorithm>

namespace qv::rt {

namespace detail {

void TokenState::cancel() noexcept {
  std::vector<std::weak_ptr<TokenState>> kids;
  {
    detail::Guard lk(mu);
    // The exchange lets one caller through, so waiters, children and on_cancel are each handled
    // once.
    if (cancelled.exchange(true, std::memory_order_acq_rel)) return;
    waiters.wake_all();
    kids.swap(children);
  }
  for (auto& k : kids) {
    if (auto s = k.lock()) s->cancel();
  }
  if (on_cancel) on_cancel();
}

void TokenState::adopt(std::shared_ptr<TokenState> kid) {
  {
    detail::Guard lk(mu);
    if (!cancelled.load(std::memory_order_relaxed)) {
      if (children.size() >= prune_at) {
        // Released children leave expired entries behind; drop them in bulk.
        children.erase(std::remove_if(children.begin(), children.end(), [](const auto& w) { return w.expired(); }),
                       children.end());
        // With 8 children still live, the next sweep waits until there are 16.
        prune_at = std::max<size_t>(8, children.size() * 2);
      }
      children.push_back(std::move(kid));
      return;
    }
  }
  // Checking the flag under mu means a racing cancel() either finds the kid in the list or leaves
  // it to be cancelled here.
  kid->cancel();
}

}  // namespace detail

CancellationToken CancellationToken::child() const {
  auto kid = std::make_shared<detail::TokenState>();
  st_->adopt(kid);
  return CancellationToken(std::move(kid));
}

}  // namespace qv::rt
