/*
 * Turns workstation records into CSV text, and CSV text into changes on an inventory map. An
 * import takes two steps: planInventoryImport parses the text, resolves the columns and judges
 * each record against the current map without changing it; applyInventoryImport then writes the
 * lines that carry no error. The plan is all that passes between them, so its normalised MACs
 * become the map keys. No state is kept between calls.
 */
#include "console/inventory_csv.hpp"

#include "platform/utf8.hpp"
#include "store/normalize.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velmio {

namespace {

// The separator of the first line: ';' when it has one and no ',' outside
// quotes.
char detectSeparator(std::string_view text) {
    // A comma outside quotes decides at once, even after a semicolon: "mac;name,x" gives ',',
    // "mac;name" gives ';', and a lone "mac" falls back to ','.
    bool quoted = false, semicolon = false;
    for (char c : text) {
        if (c == '"') quoted = !quoted;
        else if (!quoted && (c == '\n' || c == '\r')) break;
        else if (!quoted && c == ',') return ',';
        else if (!quoted && c == ';') semicolon = true;
    }
    return semicolon ? ';' : ',';
}

// A line of separators alone, such as ";;", also counts as blank.
bool blankRecord(const std::vector<std::string>& fields) {
    return std::all_of(fields.begin(), fields.end(), [](const std::string& f) { return trimSpace(f).empty(); });
}

std::string quoted(std::string_view v) {
    std::string s(v);
    // The guard goes in before the quoting, so it ends up inside the quotes: =1,2 is written as
    // "'=1,2".
    if (!s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@')) s.insert(s.begin(), '\'');
    if (s.find_first_of(",;\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// The ' that the export puts before formula-like text comes off again.
std::string unguarded(std::string_view v) {
    std::string s(trimSpace(v));
    // The ' is removed only in front of a formula character: '-5 becomes -5, while 'abc stays as
    // it is.
    if (s.size() >= 2 && s[0] == '\'' && (s[1] == '=' || s[1] == '+' || s[1] == '-' || s[1] == '@')) s.erase(0, 1);
    return s;
}

// The comparison is case-sensitive, so the caller lowercases first. Empty is accepted and later
// stands for inherit.
bool knownBootMode(const std::string& m) {
    return m.empty() || m == "inherit" || m == "live" || m == "menu" || m == "nomodeset" || m == "install";
}

void lineError(CSVImportLine& l, std::string code, std::string text) {
    // A line has either an action or an error, never both.
    l.action.clear();
    l.errorCode = std::move(code);
    l.error = std::move(text);
}

}  // namespace

CSVText parseCSV(std::string_view text) {
    CSVText out;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    out.separator = detectSeparator(text);
    // line is the physical line being read, recordLine the one where the current record began, and
    // quoteLine the one of the last opening quote. They differ when a quoted field spans lines.
    std::size_t line = 1, recordLine = 1, quoteLine = 0;
    std::vector<std::string> fields(1);
    bool inQuotes = false, afterQuote = false;
    auto endRecord = [&] {
        if (!blankRecord(fields)) out.records.push_back({recordLine, std::move(fields)});
        // fields was just moved from or holds a dropped record; it restarts with one empty field
        // because the loop relies on fields.back() existing.
        fields.assign(1, std::string());
        afterQuote = false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inQuotes) {
            if (c == '"') {
                // A doubled quote inside quotes is one literal quote; the second is skipped so
                // that it does not close the field.
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    fields.back() += '"';
                    ++i;
                } else {
                    inQuotes = false;
                    afterQuote = true;
                }
            } else {
                // A CRLF inside quotes is counted once, at its LF, while a lone CR counts by
                // itself. The characters stay in the field.
                if (c == '\n' || (c == '\r' && !(i + 1 < text.size() && text[i + 1] == '\n'))) ++line;
                fields.back() += c;
            }
            continue;
        }
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            endRecord();
            recordLine = ++line;
        } else if (c == out.separator) {
            fields.emplace_back();
            afterQuote = false;
        } else if (c == '"' && !afterQuote && trimSpace(fields.back()).empty()) {
            // Spaces before an opening quote are dropped. A quote after other text does not open
            // anything: 5" disk keeps it as a character.
            fields.back().clear();
            inQuotes = true;
            quoteLine = line;
        } else {
            // Text after a closing quote is kept, as spreadsheets do.
            fields.back() += c;
        }
    }
    if (inQuotes) {
        out.error = fmt::format("virgolette non chiuse (aperte alla riga {})", quoteLine);
        out.errorLine = quoteLine;
    }
    // Stores a last record that has no line end. After a final line end there is just one empty
    // field, which is dropped as blank.
    endRecord();
    return out;
}

std::string inventoryCSV(const std::vector<ClientRecord>& clients) {
    std::string out;
    for (const char* col : kInventoryCSVColumns) {
        if (!out.empty()) out += ',';
        out += col;
    }
    out += "\r\n";
    for (const ClientRecord& c : clients) {
        for (std::string_view v : {std::string_view(c.MAC), std::string_view(c.Name), std::string_view(c.Group),
                                   std::string_view(c.Hostname), std::string_view(c.PXEMode),
                                   std::string_view(c.LastIP), std::string_view(c.LastSeen)}) {
            out += quoted(v);
            out += ',';
        }
        // The comma after the last value becomes the CR of the line end.
        out.back() = '\r';
        out += '\n';
    }
    return out;
}

CSVImportPlan planInventoryImport(std::string_view text,
                                  const std::map<std::string, std::optional<ClientRecord>>& current) {
    CSVImportPlan plan;
    const CSVText csv = parseCSV(text);
    if (csv.records.empty()) {
        plan.errorCode = "csv_empty";
        plan.error = "Il file CSV non contiene righe";
        return plan;
    }
    // Columns by name from the header; a first line that starts with a MAC
    // is data in the export's order.
    std::vector<std::string> columns;
    std::size_t first = 0;
    // A stored record has at least one field, so fields[0] exists.
    if (!NormalizeMAC(trimSpace(csv.records[0].fields[0])).empty()) {
        columns.assign(std::begin(kInventoryCSVColumns), std::end(kInventoryCSVColumns));
    } else {
        for (const std::string& f : csv.records[0].fields) columns.push_back(unicodeLower(trimSpace(f)));
        first = 1;
    }
    auto column = [&](std::string_view name) -> int {
        // The first match wins if the header repeats a name, and unknown names are ignored.
        auto it = std::find(columns.begin(), columns.end(), name);
        return it == columns.end() ? -1 : int(it - columns.begin());
    };
    const int macCol = column("mac"), nameCol = column("name"), groupCol = column("group"),
              hostCol = column("hostname"), modeCol = column("pxe_mode");
    if (macCol < 0) {
        plan.errorCode = "csv_no_mac_column";
        plan.error = "Il file CSV non ha la colonna mac";
        return plan;
    }
    // first is 1 with a header and 0 without, so the header is not counted: 20000 data lines pass,
    // 20001 are refused.
    if (csv.records.size() - first > kMaxInventoryCSVLines) {
        plan.errorCode = "csv_too_large";
        plan.error = fmt::format("Il file CSV ha più di {} righe", kMaxInventoryCSVLines);
        return plan;
    }

    // Only lines that pass the earlier checks are entered, so a rejected line does not turn a
    // later one with the same MAC into a duplicate.
    std::map<std::string, std::size_t> seen;  // MAC -> line that named it first
    for (std::size_t i = first; i < csv.records.size(); ++i) {
        const CSVRecord& rec = csv.records[i];
        CSVImportLine l;
        l.line = rec.line;
        auto field = [&](int col) { return col >= 0 && std::size_t(col) < rec.fields.size() ? unguarded(rec.fields[col]) : std::string(); };
        l.mac = field(macCol);
        // These flags follow the header, not the record. Under mac,name,group a record with two
        // fields still has hasGroup set and an empty group, which clears the stored group on
        // update.
        l.hasName = nameCol >= 0, l.hasGroup = groupCol >= 0, l.hasHostname = hostCol >= 0, l.hasPXEMode = modeCol >= 0;
        l.name = field(nameCol);
        l.group = field(groupCol);
        l.hostname = sanitizeHostname(field(hostCol));
        l.pxeMode = unicodeLower(field(modeCol));
        const std::string mac = NormalizeMAC(l.mac);
        if (!csv.error.empty() && rec.line >= csv.errorLine) {
            lineError(l, "csv_unclosed_quote", csv.error);
        } else if (rec.fields.size() > columns.size()) {
            lineError(l, "csv_too_many_fields",
                      fmt::format("troppi campi ({}, attesi al massimo {})", rec.fields.size(), columns.size()));
        } else if (mac.empty()) {
            lineError(l, "csv_bad_mac", "indirizzo MAC non valido");
        } else if (!knownBootMode(l.pxeMode)) {
            lineError(l, "csv_bad_pxe_mode", fmt::format("modalità di avvio non valida: {}", l.pxeMode));
        } else if (auto [it, fresh] = seen.emplace(mac, rec.line); !fresh) {
            lineError(l, "csv_duplicate_mac", fmt::format("MAC già presente alla riga {}", it->second));
        } else {
            l.mac = mac;
            auto cur = current.find(mac);
            if (cur == current.end() || !cur->second) {
                l.action = "create";
            } else {
                const ClientRecord& c = *cur->second;
                // The same substitution as when applying, so a blank mode against a stored
                // "inherit" counts as unchanged.
                const std::string mode = l.pxeMode.empty() ? "inherit" : l.pxeMode;
                const bool same = (!l.hasName || c.Name == l.name) && (!l.hasGroup || c.Group == l.group) &&
                                  (!l.hasHostname || c.Hostname == l.hostname) &&
                                  (!l.hasPXEMode || c.PXEMode == mode);
                l.action = same ? "unchanged" : "update";
            }
            // Unchanged lines count as valid too.
            ++plan.valid;
        }
        plan.lines.push_back(std::move(l));
    }
    return plan;
}

void applyInventoryImport(const CSVImportPlan& plan, std::map<std::string, std::optional<ClientRecord>>& clients,
                          const KioskProfile& global) {
    for (const CSVImportLine& l : plan.lines) {
        if (!l.error.empty()) continue;
        // operator[] adds an empty slot for an unknown MAC, and the block below fills it at once.
        auto& slot = clients[l.mac];
        if (!slot) {
            ClientRecord fresh;
            fresh.MAC = l.mac;
            fresh.PXEMode = "inherit";
            fresh.Custom = global;
            slot = std::move(fresh);
        }
        ClientRecord& c = *slot;
        // Only columns the header named are written; a new workstation keeps its starting values
        // for the rest.
        if (l.hasName) c.Name = l.name;
        if (l.hasGroup) c.Group = l.group;
        if (l.hasHostname) c.Hostname = l.hostname;
        if (l.hasPXEMode) c.PXEMode = l.pxeMode.empty() ? "inherit" : l.pxeMode;
    }
}

}  // namespace velmio
