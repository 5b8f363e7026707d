#include "base/rt/cancel.h"

#include <algorithm>

namespace qv::rt {

namespace detail {

void TokenState::cancel() noexcept {
  std::vector<std::weak_ptr<TokenState>> kids;
  {
    detail::Guard lk(mu);
    if (cancelled.exchange(true, std::memory_order_acq_rel)) return;
    waiters.wake_all();
    kids.swap(children);
  }
  for (auto& k : kids) {
    if (auto s = k.lock()) s->cancel();
  }
}

}  // namespace detail

CancellationToken CancellationToken::child() const {
  auto kid = std::make_shared<detail::TokenState>();
  {
    detail::Guard lk(st_->mu);
    if (!st_->cancelled.load(std::memory_order_relaxed)) {
      auto& v = st_->children;
      if (v.size() >= st_->prune_at) {
        // Released children leave expired entries behind; drop them in bulk.
        v.erase(std::remove_if(v.begin(), v.end(), [](const auto& w) { return w.expired(); }), v.end());
        st_->prune_at = std::max<size_t>(8, v.size() * 2);
      }
      v.push_back(kid);
      return CancellationToken(std::move(kid));
    }
  }
  kid->cancelled.store(true, std::memory_order_release);
  return CancellationToken(std::move(kid));
}

}  // namespace qv::rt
