#pragma once
// Changes to many workstations at once, made durable with one save: the
// inventory is copied out of the store, changed, and put back whole. The
// copy and the put-back are a few milliseconds apart; a workstation
// contact recorded in between is overwritten by its own next contact.
#include "platform/error.hpp"
#include "store/records.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace velmio {

class Store;

using ClientMap = std::map<std::string, std::optional<ClientRecord>>;

// Calls change with the workstations (keyed by canonical MAC) and the
// global profile, then stores the result with one save.
Error changeInventory(Store& store, const std::function<void(ClientMap& clients, const KioskProfile& global)>& change);

}  // namespace velmio
