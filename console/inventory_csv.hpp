#pragma once
// The inventory as CSV: the export text, and the reading of an import into
// one planned change per line (create, update, unchanged, or the line's
// error), which the console previews and then applies.
#include "store/records.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmio {

// Largest import body and number of data lines accepted.
inline constexpr std::size_t kMaxInventoryCSV = 4u << 20;
inline constexpr std::size_t kMaxInventoryCSVLines = 20000;

// The columns of the export, in order; an import names its own in the
// header line (mac is required, the others optional, any order).
inline constexpr const char* kInventoryCSVColumns[] = {"mac", "name", "group", "hostname", "pxe_mode", "last_ip",
                                                        "last_seen"};

// One record of a CSV text: its first line number and its fields.
struct CSVRecord {
    std::size_t line = 0;
    std::vector<std::string> fields;
};

struct CSVText {
    char separator = ',';
    std::vector<CSVRecord> records;  // blank lines left out
    std::string error;               // an unclosed quote: where it began
    std::size_t errorLine = 0;
};

// RFC 4180 fields separated by ',' or, when the first line has a ';' but
// no ',' outside quotes, by ';' (spreadsheets in most of Europe). A UTF-8
// byte order mark is skipped; CRLF, LF and CR end a record.
CSVText parseCSV(std::string_view text);

// The export: the header, then one line per workstation. Text that a
// spreadsheet would run as a formula (=, +, -, @ first) gets a leading '.
std::string inventoryCSV(const std::vector<ClientRecord>& clients);

// One line of an import and what it does.
struct CSVImportLine {
    std::size_t line = 0;
    std::string mac, name, group, hostname, pxeMode;
    bool hasName = false, hasGroup = false, hasHostname = false, hasPXEMode = false;  // columns named
    std::string action;     // "create", "update", "unchanged"; empty with an error
    std::string error;      // Italian text for people
    std::string errorCode;  // machine-readable, for the console's own texts
};

struct CSVImportPlan {
    std::string error;      // the whole file is refused (no mac column, ...)
    std::string errorCode;
    std::vector<CSVImportLine> lines;
    std::size_t valid = 0;  // lines without an error
};

// Reads an import against the current inventory (keyed by canonical MAC).
// Columns the header does not name keep their stored values on an update.
CSVImportPlan planInventoryImport(std::string_view text,
                                  const std::map<std::string, std::optional<ClientRecord>>& current);

// Applies the valid lines of a plan to an inventory; new workstations start
// from the global profile, as the console's own save does.
void applyInventoryImport(const CSVImportPlan& plan, std::map<std::string, std::optional<ClientRecord>>& clients,
                          const KioskProfile& global);

}  // namespace velmio
