#pragma once
// A read-only ISO 9660 reader: the primary volume's root, directory
// listings with Rock Ridge names, case-insensitive path lookup, and copying
// a file's data to disk. Joliet, El Torito and every other Rock Ridge field
// are not used. Stateless: every call reads what it needs afresh.
#include "osimage/iso_source.hpp"
#include "platform/error.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmio {

inline constexpr uint64_t kISOBlockSize = 2048;

// One contiguous run of a file's data.
struct isoExtent {
    uint32_t lba = 0;
    uint32_t size = 0;
    bool operator==(const isoExtent&) const = default;
};

// One directory entry: its name (Rock Ridge, else the cleaned ISO
// identifier), the directory flag and its data runs (one per record of a
// multi-extent chain).
struct isoEntry {
    std::string name;
    bool isDir = false;
    std::vector<isoExtent> extents;
};

// The root directory of the primary volume (block and data length).
Result<isoExtent> findPrimaryVolumeRoot(const ISOByteSource& img);

// The entries of one directory, in record order. "." and ".." are left out;
// damaged records end the walk without an error.
Result<std::vector<isoEntry>> readISODirectory(const ISOByteSource& img, uint32_t lba, uint32_t size);

// Walks a slash-separated path from the given directory, matching names
// under Unicode simple case folding.
Result<isoEntry> lookupISOPath(const ISOByteSource& img, uint32_t lba, uint32_t size, std::string_view path);

// Drops the ";version" suffix and one final "." of an ISO 9660 identifier.
std::string cleanISOName(std::string_view id);

// The Rock Ridge (NM) name of a record's system use area, following at
// most three continuation areas; empty when there is none. Never fails.
std::string parseRockRidgeName(const ISOByteSource& img, std::string_view area);

// Called after each chunk with the bytes written so far of the entry.
using CopyProgress = std::function<void(uint64_t done)>;

// Writes the entry's data (all extents back to back) to dest, created anew
// with mode 0644 (whatever stood at dest, a link included, is removed
// first), and flushes it to stable storage. A partial file is left to
// the caller on failure.
Error extractISOEntry(const ISOByteSource& img, const isoEntry& entry, const std::string& dest,
                      const CopyProgress& progress = {});

// The total data length of an entry.
uint64_t isoEntrySize(const isoEntry& entry);

}  // namespace velmio
