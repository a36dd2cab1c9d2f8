/*
 * Checks the JSON form of the stored records in both directions. The text written directly from
 * the records is compared with the encoding of a value tree built from them, so the two paths must
 * change together. A filled document is then written and read back and must come out equal. The
 * decoder tests start from prepared records, because the decoder changes only what the text
 * supplies, and go on to wrong types and the limits of 64-bit integers.
 */
#include "store/records_json.hpp"

#include <gtest/gtest.h>

using namespace velmio;

namespace {

// Gathers the values that are easy to get wrong in writing: quotes, a line break, angle brackets,
// null entries and a negative count. The title ends with the UTF-8 bytes of U+2028, which must
// come out as an escape.
persistedData sampleDocument() {
    persistedData d;
    d.Settings.BindIPs = {"10.0.0.1", "10.0.0.2"};
    d.Settings.BindIP = "multi";
    d.Settings.AdapterOverrides["10.0.0.1"] = {"rdp <1>", "DOM&", "gw"};
    d.Settings.AdapterOverrides["10.0.0.2"] = {"rdp2", "", ""};
    d.Settings.AdminPasswordHash = std::string(64, 'a');
    d.Global.Title = "Aula \"uno\"\n\xe2\x80\xa8";
    GroupRecord g;
    g.ID = "lab";
    g.Name = "Lab";
    g.Description = "note";
    g.PXEMode = "inherit";
    d.Groups["lab"] = g;
    d.Groups["zzz"] = std::nullopt;
    ClientRecord c;
    c.MAC = "AA:BB:CC:DD:EE:01";
    c.Name = "Pc 1";
    c.Group = "Lab";
    c.ResetLastUsed = true;
    c.BootCount = -7;
    c.Custom.SinkVolume = 100;
    d.Clients[c.MAC] = c;
    d.Clients["00:00:00:00:00:02"] = std::nullopt;
    return d;
}

}  // namespace

TEST(RecordsJSON, DirectTextEqualsValueEncoding) {
    // The three documents cover default values, empty values and filled ones, since which keys are
    // left out depends on the values.
    for (const persistedData& d : {persistedData{}, emptyPersistedData(), sampleDocument()}) {
        bj::value v = toJSON(d);
        EXPECT_EQ(toJSONText(d, true), json::encodeIndented(v));
        EXPECT_EQ(toJSONText(d, false), json::encodeCompact(v));
    }
    ConfigBackup b;
    b.Clients = sampleDocument().Clients;
    EXPECT_EQ(toJSONText(b, true), json::encodeIndented(toJSON(b)));
}

TEST(RecordsJSON, OmittedKeysAndOrder) {
    persistedData d;  // no groups, no clients, no bind list, no password
    std::string t = toJSONText(d, false);
    EXPECT_EQ(t.find("\"groups\""), std::string::npos);
    EXPECT_EQ(t.find("\"bind_ips\""), std::string::npos);
    EXPECT_EQ(t.find("\"adapter_overrides\""), std::string::npos);
    EXPECT_EQ(t.find("\"admin_password_hash\""), std::string::npos);
    EXPECT_EQ(t.find("\"rd_gateway\""), std::string::npos);
    // Unlike the groups, the workstations are written even when there are none, as an empty
    // object.
    EXPECT_NE(t.find("\"clients\":{}"), std::string::npos);
    EXPECT_LT(t.find("\"settings\""), t.find("\"global\""));

    std::string s = toJSONText(sampleDocument(), false);
    EXPECT_NE(s.find("\"zzz\":null"), std::string::npos);
    EXPECT_NE(s.find("\"reset_last_used\":true"), std::string::npos);
    EXPECT_NE(s.find("rdp \\u003c1\\u003e"), std::string::npos);
    EXPECT_NE(s.find("\\u2028"), std::string::npos);
    // The sample adds these two in the opposite order, so this shows that entries are written
    // sorted by key.
    EXPECT_LT(s.find("\"00:00:00:00:00:02\""), s.find("\"AA:BB:CC:DD:EE:01\""));
    ClientRecord c;
    std::string ct = toJSONText(c, false);
    EXPECT_EQ(ct.find("reset_last_used"), std::string::npos);
    EXPECT_EQ(ct.find("\"group\""), std::string::npos);
}

TEST(RecordsJSON, RoundTrip) {
    persistedData d = sampleDocument();
    // The flag is put back to false, in which case its key is left out of the text.
    d.Clients["AA:BB:CC:DD:EE:01"]->ResetLastUsed = false;
    persistedData back = emptyPersistedData();
    ASSERT_FALSE(decodeJSONText(toJSONText(d, true), back));
    EXPECT_EQ(back, d);
}

TEST(RecordsJSON, DecoderRules) {
    KioskProfile p = KioskProfile::empty();
    p.Title = "keep";
    // A null leaves the old title in place, an unknown key is passed over with everything nested
    // in it, and -0 is accepted as an integer.
    ASSERT_FALSE(decodeJSONText(R"({"unknown":[1,{}],"subtitle":"s","title":null,"sink_volume":-0,"source_volume":42})", p));
    EXPECT_EQ(p.Title, "keep");
    EXPECT_EQ(p.Subtitle, "s");
    EXPECT_EQ(p.SourceVolume, 42);
    EXPECT_EQ(p.Language, "");
    EXPECT_FALSE(p.AllowUserLangChange);

    persistedData d = emptyPersistedData();
    ASSERT_FALSE(decodeJSONText(R"({"groups":{"a":null,"b":{"name":"B"}},"clients":{"x":null}})", d));
    EXPECT_FALSE(d.Groups.at("a").has_value());
    EXPECT_EQ(d.Groups.at("b")->Name, "B");
    EXPECT_FALSE(d.Groups.at("b")->Profile.AllowUserLangChange);  // starts from empty values
    EXPECT_FALSE(d.Clients.at("x").has_value());
}

// A number with a fraction or an exponent is no integer here, even if its value is whole, as with
// 1.0 and 1e3. The two long numbers lie just one step outside the signed 64-bit range, above and
// below.
TEST(RecordsJSON, WrongTypesAreErrors) {
    const char* bad[] = {
        R"({"global":{"sink_volume":"85"}})",
        R"({"global":{"sink_volume":1.0}})",
        R"({"global":{"sink_volume":1e3}})",
        R"({"global":{"sink_volume":9223372036854775808}})",
        R"({"global":{"sink_volume":-9223372036854775809}})",
        R"({"global":{"title":5}})",
        R"({"global":{"enable_vnc":"true"}})",
        R"({"settings":{"bind_ips":"10.0.0.1"}})",
        R"({"settings":{"bind_ips":[1]}})",
        R"({"settings":{"adapter_overrides":[]}})",
        R"({"groups":{"a":"b"}})",
        R"({"clients":[]})",
        R"([])",
        R"("x")",
    };
    for (const char* t : bad) {
        persistedData d = emptyPersistedData();
        EXPECT_TRUE(decodeJSONText(t, d)) << t;
    }
    persistedData d = emptyPersistedData();
    Error e = decodeJSONText(R"({"global":{"sink_volume":"85"}})", d);
    // The message names the innermost record type and then the full path of keys, which leads to
    // the wrong entry in the file.
    EXPECT_EQ(e.text(), "json: cannot unmarshal string into Go struct field KioskProfile.global.sink_volume of type int64");
    persistedData d2 = emptyPersistedData();
    // Text after the closing brace is an error even though the document before it is complete.
    EXPECT_TRUE(decodeJSONText(R"({"settings":{"http_port":1}} x)", d2));
    // The largest 64-bit value is still accepted, one below the number refused in the table.
    ASSERT_FALSE(decodeJSONText(R"({"global":{"sink_volume":9223372036854775807}})", d2));
    EXPECT_EQ(d2.Global.SinkVolume, INT64_MAX);
}
