#pragma once
// The configuration slot of a Velmio OS image: 16 KiB reserved inside the
// ISO, starting with a marker line. The server finds it once per image and
// streams the image with the slot filled by the site's configuration; the
// file on disk is never changed.
#include "platform/error.hpp"
#include "platform/http_types.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace velmio {

inline constexpr std::string_view kPreconfSlotMarker = "#VELMIO_PRECONF_SLOT_V1\n";
inline constexpr int64_t kPreconfSlotSize = 16384;

// Byte offset of the first marker whose 16 KiB slot fits inside the file.
// Reads the file sequentially in 1 MiB pieces; fails with "slot
// preconfigurazione USB non trovato nella ISO ..." when there is none, or
// with the platform's error when the file cannot be opened or read.
Result<int64_t> FindPreconfSlotOffset(const std::string& path);

// The 16,384 bytes written over the slot: the marker, the configuration
// text with LF line ends (and a final LF), spaces, and a closing LF. Fails
// when marker and text take more than 16,383 bytes.
Result<std::string> buildPreconfSlot(std::string_view confText);

// Writes the whole image to out with the slot at slotOffset replaced by
// buildPreconfSlot(confText). The bytes around the slot go through
// out.writeFile, so the image is never held in memory. Returns the first
// error met; a too large configuration fails before anything is written.
Error StreamPreconfiguredISO(const std::string& path, int64_t slotOffset, std::string_view confText,
                             http::ResponseWriter& out);

}  // namespace velmio
