// The adapter snapshot behind CachedIPv4Adapters: taken again on the
// blocking pool when the system reports a change or the snapshot ages, so
// that a per-packet caller never waits for the enumeration. The snapshot
// itself is published atomically: LatestIPv4Adapters reads it without the
// cache's lock.
#include "netboot/adapters.hpp"

#include "platform/runtime.hpp"

#include <atomic>
#include <mutex>

namespace velmio {

namespace {

using Clock = std::chrono::steady_clock;
using Snapshot = std::shared_ptr<const std::vector<NetAdapterInfo>>;

struct AdapterCache {
    std::mutex mu;  // guards everything but snap
    std::atomic<Snapshot> snap;
    Clock::time_point takenAt{};
    bool refreshing = false;
    bool changedWhileRefreshing = false;
    bool watching = false;

    void refreshAsync() {
        std::lock_guard lk(mu);
        startRefreshLocked(true);
    }

    // changed: the system reported a change, which a listing already under
    // way may have missed.
    void startRefreshLocked(bool changed) {
        if (refreshing) {
            if (changed) changedWhileRefreshing = true;  // list once more when this one ends
            return;
        }
        refreshing = true;
        platform::postBlocking([this] { refresh(); });
    }

    void refresh() {
        for (;;) {
            auto fresh = std::make_shared<const std::vector<NetAdapterInfo>>(ListIPv4Adapters());
            std::lock_guard lk(mu);
            snap.store(std::move(fresh));
            takenAt = Clock::now();
            if (!changedWhileRefreshing) {
                refreshing = false;
                return;
            }
            changedWhileRefreshing = false;
        }
    }

    Snapshot get() {
        std::unique_lock lk(mu);
        if (!watching) {
            watching = true;
            lk.unlock();
            // A change before the first listing is covered by that listing.
            platform::watchAddressChanges([this] { refreshAsync(); });
            lk.lock();
        }
        if (!snap.load()) {
            lk.unlock();
            auto first = std::make_shared<const std::vector<NetAdapterInfo>>(ListIPv4Adapters());
            lk.lock();
            if (!snap.load()) {
                snap.store(std::move(first));
                takenAt = Clock::now();
            }
            return snap.load();
        }
        if (Clock::now() - takenAt > kAdapterSnapshotMaxAge) startRefreshLocked(false);
        return snap.load();
    }

    Snapshot latest() {
        if (Snapshot s = snap.load()) return s;
        return get();
    }
};

// Never destroyed: the address watch and pool tasks may outlive main.
AdapterCache& cache() {
    static AdapterCache* c = new AdapterCache();
    return *c;
}

}  // namespace

std::shared_ptr<const std::vector<NetAdapterInfo>> CachedIPv4Adapters() { return cache().get(); }

std::shared_ptr<const std::vector<NetAdapterInfo>> LatestIPv4Adapters() { return cache().latest(); }

}  // namespace velmio
