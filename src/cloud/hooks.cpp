/*
 * Keeps one process-wide set of callbacks behind a mutex; setting swaps in a whole new set, while
 * reading returns a copy that outlives the lock.
 */
#include "cloud/hooks.h"

#include <memory>
#include <mutex>

namespace tarnwicket::cloud {

namespace {
std::mutex g_mu;
std::shared_ptr<const CloudHooks> g_hooks = std::make_shared<const CloudHooks>();
}  // namespace

void set_cloud_hooks(CloudHooks hooks) {
    auto p = std::make_shared<const CloudHooks>(std::move(hooks));
    std::lock_guard lk(g_mu);
    g_hooks = std::move(p);
}

CloudHooks cloud_hooks() {
    std::lock_guard lk(g_mu);
    return *g_hooks;
}

}  // namespace tarnwicket::cloud
