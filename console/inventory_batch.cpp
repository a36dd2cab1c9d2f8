/*
 * Exports the inventory, lets the callback edit its workstation map in place, and returns the
 * error of the import, if any.
 */
#include "console/inventory_batch.hpp"

#include "store/store.hpp"

namespace velmio {

Error changeInventory(Store& store, const std::function<void(ClientMap& clients, const KioskProfile& global)>& change) {
    ConfigBackup whole = store.ExportBackup();
    change(whole.Clients, whole.Global);
    auto restored = store.ImportBackup(whole);
    if (!restored) return restored.error();
    return {};
}

}  // namespace velmio
