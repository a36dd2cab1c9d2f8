// The inventory's CSV export and import, and the bulk actions on selected
// workstations, through their handlers.
#include "console/inventory_csv.hpp"
#include "state_fixture.hpp"

#include <gtest/gtest.h>

namespace velmio::testing {
namespace {

namespace bj = boost::json;

class InventoryCSV : public ConsoleFixture {
protected:
    void SetUp() override {
        // Must run first, because it creates the controller that the next line uses.
        ConsoleFixture::SetUp();
        ctl->assistance().wakeOnLAN = [this](const std::string& mac) -> Error {
            // Recorded before the result is chosen, so the address that fails is listed in woken
            // too.
            woken.push_back(mac);
            return mac == "0A:00:00:00:00:02" ? Error::make("sendto: network is unreachable") : Error{};
        };
    }
    // Returns the status, the raw text and, for a JSON reply only, the parsed value. A CSV reply
    // leaves json unset, so tests must read its text.
    Reply send(Method m, const std::string& method, const std::string& body, const std::string& query = "") {
        http::Request r;
        r.method = method;
        r.rawQuery = query;
        r.setBody(body);
        http::ResponseRecorder w;
        (ctl->console().*m)(r, w);
        Reply out{w.code, {}, w.body};
        std::string err;
        if (w.headers.get("Content-Type").starts_with("application/json")) {
            EXPECT_TRUE(json::parse(w.body, out.json, err));
        }
        // Reply has no field for the content type, so that of the latest call is kept here for the
        // test to read.
        lastType = w.headers.get("Content-Type");
        return out;
    }
    void add(const std::string& mac, const std::string& name, const std::string& group = "",
             const std::string& hostname = "") {
        ClientRecord c;
        c.MAC = mac;
        c.Name = name;
        c.Group = group;
        c.Hostname = hostname;
        ASSERT_FALSE(store->UpsertClientAdmin(c));
    }
    std::optional<ClientRecord> client(const std::string& mac) {
        // The map is keyed by the normalised MAC, so callers must pass the upper-case form with
        // colons; any other spelling is reported as absent.
        auto all = store->Snapshot().Clients;
        auto it = all.find(mac);
        return it == all.end() ? std::nullopt : it->second;
    }
    std::vector<std::string> woken;
    std::string lastType;
};

TEST(CSVText, QuotesSeparatorsAndLineNumbers) {
    // The literal is split after the byte order mark because the "a" would otherwise be read as
    // another hex digit of the last escape. The mark itself must not end up in the first field.
    CSVText t = parseCSV("\xEF\xBB\xBF" "a;b;c\r\n\"x;1\";\"say \"\"hi\"\"\";\"two\nlines\"\n\n  ;  \nlast;;");
    EXPECT_EQ(t.separator, ';');
    // The header, the quoted record and "last" remain. An empty line and a line with only blanks
    // and separators both count as blank.
    ASSERT_EQ(t.records.size(), 3u);  // the blank record is left out
    EXPECT_EQ(t.records[1].line, 2u);
    // Inside quotes the separator and the line break are plain text, and a doubled quote stands
    // for one.
    EXPECT_EQ(t.records[1].fields, (std::vector<std::string>{"x;1", "say \"hi\"", "two\nlines"}));
    EXPECT_EQ(t.records[2].line, 6u);  // after the quoted line break and the blank lines
    // Separators at the end still open fields, so "last;;" has three.
    EXPECT_EQ(t.records[2].fields, (std::vector<std::string>{"last", "", ""}));
    EXPECT_TRUE(t.error.empty());

    CSVText bad = parseCSV("mac,name\n0A:00:00:00:00:01,\"open\nstill open");
    EXPECT_EQ(bad.separator, ',');
    EXPECT_EQ(bad.errorLine, 2u);
    EXPECT_NE(bad.error.find("virgolette"), std::string::npos);
}

TEST_F(InventoryCSV, ExportThenImportRoundTripsAndGuardsFormulas) {
    // A spreadsheet would run a cell starting with "=" as a formula. The comma in the group checks
    // the quoting as well.
    add("0A:00:00:00:00:01", "=HYPERLINK(\"x\")", "Aula, 1");
    add("0A:00:00:00:00:02", "PC \"due\"");
    Reply out = send(&Console::handleAdminClientsCSV, "GET", "");
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(lastType, "text/csv; charset=utf-8");
    EXPECT_EQ(out.text.substr(0, out.text.find('\n') + 1), "mac,name,group,hostname,pxe_mode,last_ip,last_seen\r\n");
    // The name gains a leading apostrophe, which keeps it plain text in a spreadsheet, and its own
    // quotes are doubled inside the quoted field. The empty places are the host name and the last
    // address and time, as this workstation was never seen.
    EXPECT_NE(out.text.find("0A:00:00:00:00:01,\"'=HYPERLINK(\"\"x\"\")\",\"Aula, 1\",,inherit,,\r\n"), std::string::npos)
        << out.text;

    // The export read back changes nothing.
    Reply plan = send(&Console::handleAdminClientsCSV, "POST", out.text);
    ASSERT_EQ(plan.status, 200) << plan.text;
    // The import removes the apostrophe again; otherwise the first workstation would be listed as
    // an update.
    for (const auto& l : plan.json.at("lines").as_array()) EXPECT_EQ(l.at("action"), "unchanged") << l;
    EXPECT_EQ(plan.json.at("valid"), 2);
    EXPECT_EQ(client("0A:00:00:00:00:01")->Name, "=HYPERLINK(\"x\")");
}

TEST_F(InventoryCSV, ImportPreviewsPerLineErrorsAndAppliesOnlyValidLines) {
    add("0A:00:00:00:00:01", "Vecchio", "Lab");
    const std::string text =
        "MAC;Name;pxe_mode\n"           // no group column: groups stay as stored
        "0a-00-00-00-00-01;Nuovo;menu\n"  // update
        "zz:zz;Rotto;live\n"             // bad MAC
        "0A:00:00:00:00:03;Nuovo 3;\n"   // create
        "0A:00:00:00:00:04;X;turbo\n"    // bad boot mode
        "0A:00:00:00:00:03;Doppio;live\n"  // repeated MAC
        "0A:00:00:00:00:05;a;live;extra\n";  // too many fields
    // Without apply=1 the handler only reports what it would do.
    Reply preview = send(&Console::handleAdminClientsCSV, "POST", text);
    ASSERT_EQ(preview.status, 200) << preview.text;
    EXPECT_EQ(preview.json.at("applied"), 0);
    EXPECT_EQ(client("0A:00:00:00:00:01")->Name, "Vecchio");  // a preview changes nothing
    EXPECT_FALSE(client("0A:00:00:00:00:03"));

    struct Want {
        int line;
        const char* action;
        const char* code;
    };
    const Want want[] = {{2, "update", ""},           {3, "", "csv_bad_mac"},         {4, "create", ""},
                         {5, "", "csv_bad_pxe_mode"}, {6, "", "csv_duplicate_mac"}, {7, "", "csv_too_many_fields"}};
    const auto& lines = preview.json.at("lines").as_array();
    // Must stop the test on a mismatch, since the loop indexes want by the number of lines
    // returned.
    ASSERT_EQ(lines.size(), std::size(want));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& l = lines[i].as_object();
        EXPECT_EQ(l.at("line"), want[i].line);
        EXPECT_EQ(l.at("action"), bj::value(want[i].action)) << l;
        // An empty code marks a valid line, which must have no error key at all; a faulty line has
        // an empty action and both error fields.
        if (*want[i].code) {
            EXPECT_EQ(l.at("error_code"), bj::value(want[i].code));
            EXPECT_FALSE(l.at("error").as_string().empty());
        } else {
            EXPECT_FALSE(l.contains("error"));
        }
    }

    Reply applied = send(&Console::handleAdminClientsCSV, "POST", text, "apply=1");
    ASSERT_EQ(applied.status, 200) << applied.text;
    // Two of the six lines are good and are saved although the other four fail.
    EXPECT_EQ(applied.json.at("applied"), 2);
    EXPECT_EQ(applied.json.at("errors"), 4);
    auto updated = client("0A:00:00:00:00:01");
    EXPECT_EQ(updated->Name, "Nuovo");
    // The file has no group column, so the stored group is kept, not emptied.
    EXPECT_EQ(updated->Group, "Lab");
    EXPECT_EQ(updated->PXEMode, "menu");
    auto created = client("0A:00:00:00:00:03");
    ASSERT_TRUE(created);
    // The boot mode was left blank on this line, so a new workstation gets "inherit".
    EXPECT_EQ(created->PXEMode, "inherit");
    EXPECT_EQ(created->Custom.Title, store->GetGlobalProfile().Title);  // starts from the global profile
    EXPECT_FALSE(client("0A:00:00:00:00:04"));
    EXPECT_EQ(events().back(), "info Importate 2 postazioni da file CSV (4 righe con errori)");
}

TEST_F(InventoryCSV, WholeFileRefusals) {
    struct Case {
        std::string body, code;
    } cases[] = {{"", "csv_empty"}, {"\r\n  \r\n", "csv_empty"}, {"name,group\nx,y\n", "csv_no_mac_column"}};
    // With apply=1 these files are still refused as a whole: one error code for the reply and no
    // list of lines.
    for (const auto& c : cases) {
        Reply r = send(&Console::handleAdminClientsCSV, "POST", c.body, "apply=1");
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.json.at("error_code"), bj::value(c.code)) << c.body;
    }
    EXPECT_EQ(route("PUT", "/api/admin/clients-csv").code, 405);
    // A first line that starts with a MAC is data in the export's order.
    Reply r = send(&Console::handleAdminClientsCSV, "POST", "0A:00:00:00:00:09,Senza intestazione\n", "apply=1");
    // Without a heading the columns are taken in the export's order, MAC first and name second.
    EXPECT_EQ(r.json.at("applied"), 1);
    EXPECT_EQ(client("0A:00:00:00:00:09")->Name, "Senza intestazione");
}

TEST_F(InventoryCSV, BulkMoveWakeDeleteAndNameFromHostname) {
    add("0A:00:00:00:00:01", "Uno", "Lab");
    add("0A:00:00:00:00:02", "Due");
    add("0A:00:00:00:00:03", "Tre");
    // Unnamed with a host name, and below it one with neither: the pair needed by the last step of
    // this test.
    add("0A:00:00:00:00:04", "", "", "pc-quattro");
    add("0A:00:00:00:00:05", "", "", "");
    auto bulk = [&](const std::string& body) { return send(&Console::handleAdminClientsBulk, "POST", body); };

    // The group is trimmed and the MACs are normalised before the lookup. "nope" is skipped
    // without failing the request, but it still counts in total: 2 of 3.
    Reply moved = bulk(R"({"action":"move","group":" Aula 9 ","macs":["0a:00:00:00:00:01","0A-00-00-00-00-02","nope"]})");
    ASSERT_EQ(moved.status, 200) << moved.text;
    EXPECT_EQ(moved.json.at("affected"), 2);
    EXPECT_EQ(moved.json.at("total"), 3);
    EXPECT_EQ(client("0A:00:00:00:00:01")->Group, "Aula 9");
    EXPECT_EQ(client("0A:00:00:00:00:02")->Group, "Aula 9");
    EXPECT_EQ(client("0A:00:00:00:00:03")->Group, "");
    EXPECT_EQ(events().back(), "info Spostate 2 postazioni nel gruppo 'Aula 9'");
    // The new group name is a group of the console, as after a restore.
    auto groups = store->ListGroups();
    EXPECT_NE(std::find(groups.begin(), groups.end(), "Aula 9"), groups.end());

    // The action is accepted in upper case too.
    Reply wake = bulk(R"({"action":"WAKE","macs":["0A:00:00:00:00:01","0A:00:00:00:00:02"]})");
    EXPECT_EQ(wake.json.at("affected"), 1);  // one send failed
    EXPECT_EQ(wake.json.at("total"), 2);
    EXPECT_EQ(woken, (std::vector<std::string>{"0A:00:00:00:00:01", "0A:00:00:00:00:02"}));

    Reply gone = bulk(R"({"action":"delete","macs":["0A:00:00:00:00:01","0A:00:00:00:00:03","0A:00:00:00:00:0F"]})");
    // The last address is well formed but not in the inventory, so it is passed over and not
    // counted.
    EXPECT_EQ(gone.json.at("affected"), 2);
    EXPECT_FALSE(client("0A:00:00:00:00:01"));
    EXPECT_FALSE(client("0A:00:00:00:00:03"));
    EXPECT_TRUE(client("0A:00:00:00:00:02"));
    EXPECT_EQ(events().back(), "info Rimosse 2 postazioni dall'inventario");

    struct Refused {
        const char* body;
        int status;
        const char* error;
    } refused[] = {
        {"not json", 400, "JSON non valido"},
        {R"({"action":"move"})", 400, "JSON non valido"},
        {R"({"action":"move","macs":"0A:00:00:00:00:02"})", 400, "JSON non valido"},
        {R"({"action":"explode","macs":["0A:00:00:00:00:02"]})", 400, "Azione non supportata"},
        {R"({"action":"delete","macs":[]})", 400, "Seleziona almeno una postazione"},
        {R"({"action":"delete","macs":["zz"]})", 400, "Seleziona almeno una postazione"},
    };
    // A missing list, or one that is not an array, is bad JSON. An empty list and a list without a
    // single valid MAC both count as no selection.
    for (const auto& c : refused) {
        Reply r = bulk(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.json.at("error"), bj::value(c.error)) << c.body;
    }
    EXPECT_EQ(route("GET", "/api/admin/clients-bulk").body, "{\"ok\":false}\n");
    // Several refused requests named this workstation or asked for a deletion, and none of them
    // touched it.
    EXPECT_TRUE(client("0A:00:00:00:00:02"));

    // Only an unnamed workstation with a host name gets it as its name.
    Reply named = bulk(R"({"action":"name_from_hostname","macs":["0A:00:00:00:00:02","0A:00:00:00:00:04","0A:00:00:00:00:05"]})");
    // The first already has a name and the last has no host name to take, so only the middle one
    // changes.
    EXPECT_EQ(named.json.at("affected"), 1);
    EXPECT_EQ(client("0A:00:00:00:00:04")->Name, "pc-quattro");
    EXPECT_EQ(client("0A:00:00:00:00:02")->Name, "Due");
    EXPECT_EQ(client("0A:00:00:00:00:05")->Name, "");
}

TEST_F(InventoryCSV, NewRoutesNeedASessionOnceAPasswordIsSet) {
    add("0A:00:00:00:00:01", "Uno");
    ServerSettings s = store->GetSettings();
    ASSERT_FALSE(store->UpdateSettings("segreta", s));
    http::Handler mux = ctl->buildAdminMux();
    // Both methods get the same 401, so the login is checked before the method or the body is
    // looked at.
    for (const char* method : {"GET", "POST"}) {
        for (const char* path : {"/api/admin/clients-bulk", "/api/admin/clients-csv"}) {
            http::Request r;
            r.method = method;
            // The path is set directly, because nothing here parses the target before the mux sees
            // the request.
            r.target = r.path = path;
            r.host = "localhost";
            // A valid deletion on purpose: if it got past the login on the bulk route, the
            // workstation would be gone at the final check.
            r.setBody(R"({"action":"delete","macs":["0A:00:00:00:00:01"]})");
            http::ResponseRecorder w;
            mux(r, w);
            EXPECT_EQ(w.code, 401) << method << " " << path;
            EXPECT_EQ(w.body, "{\"auth_required\":true,\"error\":\"Autenticazione richiesta\",\"ok\":false}\n");
        }
    }
    EXPECT_TRUE(client("0A:00:00:00:00:01"));
}

}  // namespace
}  // namespace velmio::testing
