/*
 * Converts the records to and from JSON by walking the describe overloads, which hand a record's
 * keys, members and omit flags to a visitor. Encoding either builds boost::json values or writes
 * text straight into a growing buffer, and the two paths must agree on keys, order and omissions.
 * Decoding looks up each described key in the parsed object, keeps the first type error and fills
 * the rest. DocumentTextCache holds the encoded text of the clients between calls: changed keys
 * are marked first, then pieces re-encodes those and writes the rest of the document anew.
 */
#include "store/records_json.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <concepts>
#include <fmt/format.h>

#include <type_traits>

namespace velmio {

namespace {

using namespace std::string_view_literals;

// ---- the field lists: one place names every key, its member and whether it
// is left out when empty; the encoders and the decoder all walk them.

template <class R, class Want>
concept recordOf = std::same_as<std::remove_const_t<R>, Want>;

// R is deduced as const for the encoders and non-const for the decoder, and recordOf strips the
// const, so one list serves both. The order of the calls is the order of the keys in the output.
template <class R, class F>
    requires recordOf<R, AdapterProfileOverride>
void describe(R& r, F&& f) {
    f("default_server"sv, r.DefaultServer, false);
    f("default_domain"sv, r.DefaultDomain, false);
    f("rd_gateway"sv, r.RDGateway, true);
}

template <class R, class F>
    requires recordOf<R, ServerSettings>
void describe(R& r, F&& f) {
    f("bind_ip"sv, r.BindIP, false);
    f("bind_ips"sv, r.BindIPs, true);
    f("adapter_overrides"sv, r.AdapterOverrides, true);
    f("http_port"sv, r.HTTPPort, false);
    f("admin_port"sv, r.AdminPort, false);
    f("enable_tftp"sv, r.EnableTFTP, false);
    f("enable_proxy_dhcp"sv, r.EnableProxyDHCP, false);
    f("force_admin_https"sv, r.ForceAdminHTTPS, false);
    f("transfer_protocol"sv, r.TransferProtocol, false);
    f("console_language"sv, r.ConsoleLanguage, false);
    f("admin_password_hash"sv, r.AdminPasswordHash, true);
    f("active_iso_version"sv, r.ActiveISOVersion, false);
    f("active_iso_name"sv, r.ActiveISOName, false);
    f("active_iso_imported"sv, r.ActiveISOImported, false);
}

template <class R, class F>
    requires recordOf<R, KioskProfile>
void describe(R& r, F&& f) {
    f("title"sv, r.Title, false);
    f("subtitle"sv, r.Subtitle, false);
    f("language"sv, r.Language, false);
    f("keyboard_layout"sv, r.KeyboardLayout, false);
    f("allow_user_lang_change"sv, r.AllowUserLangChange, false);
    f("allow_user_server_change"sv, r.AllowUserServerChange, false);
    f("allow_user_domain_change"sv, r.AllowUserDomainChange, false);
    f("allow_user_net_change"sv, r.AllowUserNetChange, false);
    f("allow_user_bt_change"sv, r.AllowUserBtChange, false);
    f("allow_user_audio_change"sv, r.AllowUserAudioChange, false);
    f("allow_user_mic_change"sv, r.AllowUserMicChange, false);
    f("allow_user_display_change"sv, r.AllowUserDisplayChange, false);
    f("default_server"sv, r.DefaultServer, false);
    f("default_domain"sv, r.DefaultDomain, false);
    f("rd_gateway"sv, r.RDGateway, true);
    f("default_user"sv, r.DefaultUser, false);
    f("clear_all_on_disconnect"sv, r.ClearAllOnDisconnect, false);
    f("enable_usb_drives"sv, r.EnableUSBDrives, false);
    f("enable_printers"sv, r.EnablePrinters, false);
    f("enable_smartcard"sv, r.EnableSmartcard, false);
    f("enable_webcam"sv, r.EnableWebcam, false);
    f("enable_audio"sv, r.EnableAudio, false);
    f("enable_microphone"sv, r.EnableMicrophone, false);
    f("enable_vnc"sv, r.EnableVNC, false);
    f("vnc_password"sv, r.VNCPassword, false);
    f("vnc_require_consent"sv, r.VNCRequireConsent, false);
    f("sink_volume"sv, r.SinkVolume, false);
    f("source_volume"sv, r.SourceVolume, false);
    f("extra_freerdp_args"sv, r.ExtraFreeRDPArgs, false);
    f("default_pxe_mode"sv, r.DefaultPXEMode, false);
}

template <class R, class F>
    requires recordOf<R, GroupRecord>
void describe(R& r, F&& f) {
    f("id"sv, r.ID, false);
    f("name"sv, r.Name, false);
    f("description"sv, r.Description, true);
    f("use_custom_config"sv, r.UseCustomConfig, false);
    f("pxe_mode"sv, r.PXEMode, false);
    f("profile"sv, r.Profile, false);
}

template <class R, class F>
    requires recordOf<R, ClientRecord>
void describe(R& r, F&& f) {
    f("mac"sv, r.MAC, false);
    f("name"sv, r.Name, false);
    f("group"sv, r.Group, true);
    f("hostname"sv, r.Hostname, false);
    f("notes"sv, r.Notes, false);
    f("use_custom_config"sv, r.UseCustomConfig, false);
    f("pxe_mode"sv, r.PXEMode, false);
    f("custom"sv, r.Custom, false);
    f("has_last_used"sv, r.HasLastUsed, false);
    f("last_used_server"sv, r.LastUsedServer, false);
    f("last_used_domain"sv, r.LastUsedDomain, false);
    f("last_used_user"sv, r.LastUsedUser, false);
    f("active_user"sv, r.ActiveUser, false);
    f("has_last_locale"sv, r.HasLastLocale, false);
    f("last_language"sv, r.LastLanguage, false);
    f("last_keyboard"sv, r.LastKeyboard, false);
    // A bool counts as empty when false, so this key appears in the output only while the flag is
    // set.
    f("reset_last_used"sv, r.ResetLastUsed, true);
    f("last_ip"sv, r.LastIP, false);
    f("last_version"sv, r.LastVersion, false);
    f("last_arch"sv, r.LastArch, false);
    f("last_seen"sv, r.LastSeen, false);
    f("boot_count"sv, r.BootCount, false);
}

template <class R, class F>
    requires recordOf<R, EventLogEntry>
void describe(R& r, F&& f) {
    f("time"sv, r.Time, false);
    f("level"sv, r.Level, false);
    f("message"sv, r.Message, false);
}

template <class R, class F>
    requires recordOf<R, persistedData>
void describe(R& r, F&& f) {
    f("settings"sv, r.Settings, false);
    f("global"sv, r.Global, false);
    f("groups"sv, r.Groups, true);
    // Not omitted when empty: a document without clients still carries "clients": {}.
    f("clients"sv, r.Clients, false);
}

template <class R, class F>
    requires recordOf<R, ConfigBackup>
void describe(R& r, F&& f) {
    f("format"sv, r.Format, false);
    f("version"sv, r.Version, false);
    f("created_at"sv, r.CreatedAt, false);
    f("settings"sv, r.Settings, false);
    f("global"sv, r.Global, false);
    f("groups"sv, r.Groups, true);
    f("clients"sv, r.Clients, false);
}

// The names that decoding errors show. The primary template has no definition, so decoding a new
// record type fails to compile until it gets a name here.
template <class T> struct typeName;
template <> struct typeName<AdapterProfileOverride> { static constexpr const char* v = "AdapterProfileOverride"; };
template <> struct typeName<ServerSettings> { static constexpr const char* v = "ServerSettings"; };
template <> struct typeName<KioskProfile> { static constexpr const char* v = "KioskProfile"; };
template <> struct typeName<GroupRecord> { static constexpr const char* v = "GroupRecord"; };
template <> struct typeName<ClientRecord> { static constexpr const char* v = "ClientRecord"; };
template <> struct typeName<EventLogEntry> { static constexpr const char* v = "EventLogEntry"; };
template <> struct typeName<persistedData> { static constexpr const char* v = "persistedData"; };
template <> struct typeName<ConfigBackup> { static constexpr const char* v = "ConfigBackup"; };
template <> struct typeName<std::string> { static constexpr const char* v = "string"; };
template <> struct typeName<bool> { static constexpr const char* v = "bool"; };
template <> struct typeName<int64_t> { static constexpr const char* v = "int64"; };

// True when a describe overload accepts T, const or not. The overloads have to stand above this
// concept: they live in the unnamed namespace, where argument-dependent lookup from a later
// template instantiation does not find them.
template <class T>
concept isRecord = requires(T& r) { describe(r, [](std::string_view, auto&, bool) {}); };

template <class T> struct isMap : std::false_type {};
template <class V> struct isMap<std::map<std::string, V>> : std::true_type {};
template <class T> struct isOptional : std::false_type {};
template <class V> struct isOptional<std::optional<V>> : std::true_type {};

// Builds the type name recursively for error messages: the type of persistedData::Clients gives
// "map[string]*ClientRecord".
template <class T>
std::string goTypeName() {
    if constexpr (isMap<T>::value) return "map[string]" + goTypeName<typename T::mapped_type>();
    else if constexpr (isOptional<T>::value) return "*" + goTypeName<typename T::value_type>();
    else if constexpr (std::is_same_v<T, std::vector<std::string>>) return "[]string";
    else return typeName<T>::v;
}

// Decides whether a member with the omit flag is left out. Both encoders ask it, which keeps their
// omissions the same. An optional falls into the last branch and so counts as not empty, even when
// it holds nothing.
template <class T>
bool isEmptyValue(const T& v) {
    if constexpr (std::is_same_v<T, bool>) return !v;
    else if constexpr (std::is_same_v<T, int64_t>) return v == 0;
    else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>> ||
                       isMap<T>::value)
        return v.empty();
    else return false;  // records are never empty
}

// ---- encoding through boost::json values

bj::value toValue(const std::string& s) { return bj::value(bj::string_view(s.data(), s.size())); }
bj::value toValue(bool b) { return bj::value(b); }
bj::value toValue(int64_t i) { return bj::value(i); }
bj::value toValue(const std::vector<std::string>& l) {
    bj::array a;
    a.reserve(l.size());
    for (const auto& s : l) a.emplace_back(bj::string_view(s.data(), s.size()));
    return a;
}
// Declared ahead of their bodies because maps, optionals and records nest in one another, and the
// bodies below must see all the overloads.
template <class T> bj::value toValue(const std::optional<T>& o);
template <class T> bj::value toValue(const std::map<std::string, T>& m);
// A nested record goes through toJSON to recordObject, which calls toValue again for its members;
// the recursion ends at strings, bools, numbers and lists of strings.
template <class T>
    requires isRecord<const T>
bj::value toValue(const T& r) { return toJSON(r); }

template <class T>
bj::value toValue(const std::optional<T>& o) {
    // The null keeps the entry's key in the output, so a null entry survives a round trip.
    if (!o) return nullptr;
    return toValue(*o);
}
template <class T>
bj::value toValue(const std::map<std::string, T>& m) {
    bj::object obj;
    obj.reserve(m.size());
    for (const auto& [k, v] : m) obj.emplace(k, toValue(v));  // std::map order is ascending byte order
    return obj;
}

template <class R>
bj::object recordObject(const R& r) {
    bj::object o;
    // Room for the largest record, the profile with its 30 keys, without growing again.
    o.reserve(32);
    describe(r, [&o](std::string_view key, const auto& member, bool omitEmpty) {
        if (omitEmpty && isEmptyValue(member)) return;
        o.emplace(key, toValue(member));
    });
    return o;
}

// ---- encoding straight to text (the save path of large inventories); the
// output equals json::encodeIndented / encodeCompact of the values above.

// The output buffer: a string grown ahead of need and written through a
// cursor, cut to length at the end (far cheaper than appending piecemeal).
struct TextOut {
    // Borrowed, not owned. Its size is the room available and only the first n bytes are output.
    // The cache never cuts its buffers but reads n bytes from them, so they keep their size for
    // the next call.
    std::string& s;
    bool pretty;
    size_t n = 0;

    // Makes sure k bytes can be written at the cursor but does not move it; the caller adds to n
    // what it really wrote. The pointer holds only until the next call, since resize may move the
    // buffer. With size 4096, n 4000 and k 200 the buffer grows to 8296 bytes, the larger of twice
    // the size and n + k + 4096.
    char* room(size_t k) {
        if (n + k > s.size()) s.resize(std::max(s.size() * 2, n + k + 4096));
        return s.data() + n;
    }
    void put(char c) {
        *room(1) = c;
        ++n;
    }
    // The view must not point into s itself, because room may move the buffer before the copy.
    void put(std::string_view v) {
        std::memcpy(room(v.size()), v.data(), v.size());
        n += v.size();
    }
    void newline(int indent) {
        if (!pretty) return;
        // Spaces go in fixed 16-byte copies, which compile to plain stores
        // (a variable-length memset per line was a tenth of the save); the
        // copy may run past the indent into room reserved for it, and the
        // next write overwrites those bytes.
        static constexpr char kSpaces[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                             ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
        size_t spaces = size_t(indent) * 2;
        // One whole block beyond the indent covers the overrun: with 4 spaces the single copy ends
        // 17 bytes after p, and 21 are reserved.
        char* p = room(spaces + 1 + sizeof kSpaces);
        p[0] = '\n';
        for (size_t i = 0; i < spaces; i += sizeof kSpaces) std::memcpy(p + 1 + i, kSpaces, sizeof kSpaces);
        n += spaces + 1;
    }
    void key(std::string_view k) {
        // keys are plain ASCII: no escaping
        char* p = room(k.size() + 4);
        p[0] = '"';
        std::memcpy(p + 1, k.data(), k.size());
        p[k.size() + 1] = '"';
        p[k.size() + 2] = ':';
        size_t len = k.size() + 3;
        if (pretty) p[len++] = ' ';
        n += len;
    }
};

// Most texts are plain ASCII without characters to escape: they are copied
// in one piece, everything else goes through the full quoting.
struct PlainTable {
    bool plain[256];
    // Control characters, bytes from 0x80 up and the five characters tested here stay false, which
    // sends any text holding one of them to json::appendQuoted.
    constexpr PlainTable() : plain() {
        for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    }
};
constexpr PlainTable kPlain;

// Copies and checks in a single pass. The cursor moves only at the end, so when a byte needs more
// than copying, the partial copy is simply overwritten: for "a&b" the quote and the "a" are
// already in the buffer when the "&" is met, and put then writes the fully quoted text from the
// same position.
void quote(TextOut& t, std::string_view s) {
    char* p = t.room(s.size() + 2);
    p[0] = '"';
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (!kPlain.plain[static_cast<unsigned char>(c)]) {
            std::string q;
            json::appendQuoted(q, s);
            t.put(q);
            return;
        }
        p[i + 1] = c;
    }
    p[s.size() + 1] = '"';
    t.n += s.size() + 2;
}

// The scalar overloads take an indent they do not use, so that the containers can call writeText
// the same way for whatever they hold.
void writeText(TextOut& t, const std::string& s, int) { quote(t, s); }
void writeText(TextOut& t, bool b, int) { t.put(b ? "true"sv : "false"sv); }
void writeText(TextOut& t, int64_t i, int) {
    // The longest int64, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    t.put(std::string_view(buf, size_t(r.ptr - buf)));
}
// The indent is that of the line the list starts on: the elements go one level deeper and the
// closing bracket returns to it. An empty list stays "[]" in the indented form too.
void writeText(TextOut& t, const std::vector<std::string>& l, int indent) {
    if (l.empty()) { t.put("[]"sv); return; }
    t.put('[');
    bool first = true;
    for (const auto& s : l) {
        if (!first) t.put(',');
        first = false;
        t.newline(indent + 1);
        quote(t, s);
    }
    t.newline(indent);
    t.put(']');
}
// Declared early for the same reason as the toValue templates: the bodies call one another.
template <class T> void writeText(TextOut& t, const std::optional<T>& o, int indent);
template <class T> void writeText(TextOut& t, const std::map<std::string, T>& m, int indent);
template <class R>
    requires isRecord<const R>
void writeText(TextOut& t, const R& r, int indent);

template <class T>
void writeText(TextOut& t, const std::optional<T>& o, int indent) {
    if (!o) t.put("null"sv);
    else writeText(t, *o, indent);
}
template <class T>
void writeText(TextOut& t, const std::map<std::string, T>& m, int indent) {
    if (m.empty()) { t.put("{}"sv); return; }
    t.put('{');
    bool first = true;
    for (const auto& [k, v] : m) {
        if (!first) t.put(',');
        first = false;
        t.newline(indent + 1);
        // Map keys are data and may need escaping, so they go through quote and not through
        // TextOut::key, which copies its text as it is. The separator is therefore written
        // separately.
        quote(t, k);
        t.put(t.pretty ? ": "sv : ":"sv);
        writeText(t, v, indent + 1);
    }
    t.newline(indent);
    t.put('}');
}
template <class R>
    requires isRecord<const R>
void writeText(TextOut& t, const R& r, int indent) {
    t.put('{');
    bool first = true;
    describe(r, [&](std::string_view key, const auto& member, bool omitEmpty) {
        // The omission test comes before the comma, so a skipped member leaves neither a stray
        // comma nor an empty line.
        if (omitEmpty && isEmptyValue(member)) return;
        if (!first) t.put(',');
        first = false;
        t.newline(indent + 1);
        t.key(key);
        writeText(t, member, indent + 1);
    });
    if (first) { t.put('}'); return; }  // every key omitted: "{}"
    t.newline(indent);
    t.put('}');
}

// Sizes the buffer by a guess, writes, then cuts it to the bytes written. The text ends at the
// closing brace, without a final line break.
template <class R>
std::string recordText(const R& r, bool indented) {
    std::string out;
    size_t hint = 4096;
    // With 10 clients and 2 groups the guess is 4096 + 20480 + 3072 = 27648 bytes. Too low a guess
    // costs only a regrow in room.
    if constexpr (std::is_same_v<R, persistedData> || std::is_same_v<R, ConfigBackup>)
        hint += r.Clients.size() * 2048 + r.Groups.size() * 1536;
    out.resize(hint);
    TextOut t{out, indented};
    writeText(t, r, 0);
    out.resize(t.n);
    return out;
}

// ---- decoding, with the rules of a Go-style decoder: unknown keys are
// ignored, absent keys and nulls leave the target alone (a null list or map
// is cleared), a value of the wrong JSON type is an error naming the key.
// Decoding goes on after a type error so that the rest is filled, and the
// first error is returned.

struct DecodeCtx {
    // Set once by typeError; later errors do not replace it.
    Error first;
    // The keys from the outermost record down to the current member. The views point at the
    // literals in the describe lists, so they stay valid without copies.
    std::vector<std::string_view> path;
    // The innermost record being decoded, or null at the top level, where the message has no field
    // to name.
    const char* structName = nullptr;
};

const char* kindText(const bj::value& v) {
    switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64: case bj::kind::uint64: case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
    }
    return "value";
}

// Builds the message from the innermost record's name and the whole key path. A number as a
// client's profile title, met while decoding a persistedData, reads "json: cannot unmarshal number
// into Go struct field KioskProfile.clients.custom.title of type string"; the client's own map key
// is not part of the path.
void typeError(DecodeCtx& c, const bj::value& v, const std::string& target) {
    if (c.first) return;
    std::string what = kindText(v);
    // The Boost parser uses uint64 for integers above the int64 range, so the number itself is
    // what explains the refusal, as in "number 9223372036854775808".
    if (v.is_uint64()) what += " " + std::to_string(v.get_uint64());
    else if (v.is_double()) what += " " + bj::serialize(v);
    if (c.structName == nullptr) {
        c.first = Error::make(fmt::format("json: cannot unmarshal {} into Go value of type {}", what, target));
        return;
    }
    std::string field;
    for (auto p : c.path) {
        if (!field.empty()) field.push_back('.');
        field.append(p);
    }
    c.first = Error::make(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", what,
                                      c.structName, field, target));
}

void decodeInto(const bj::value& v, std::string& out, DecodeCtx& c) {
    if (v.is_string()) out.assign(v.get_string().data(), v.get_string().size());
    else if (!v.is_null()) typeError(c, v, "string");
}
void decodeInto(const bj::value& v, bool& out, DecodeCtx& c) {
    if (v.is_bool()) out = v.get_bool();
    else if (!v.is_null()) typeError(c, v, "bool");
}
void decodeInto(const bj::value& v, int64_t& out, DecodeCtx& c) {
    // Integers only, as the text gave them: 1.0, 1e3 and values past the
    // int64 range are refused.
    if (v.is_int64()) out = v.get_int64();
    else if (!v.is_null()) typeError(c, v, "int64");
}
void decodeInto(const bj::value& v, std::vector<std::string>& out, DecodeCtx& c) {
    if (v.is_null()) { out.clear(); return; }
    if (!v.is_array()) { typeError(c, v, "[]string"); return; }
    // An array replaces the old list, it is not appended. An element that is null or of the wrong
    // type still takes its place as an empty string: ["a", 5] gives "a" and "" along with an
    // error.
    out.clear();
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) {
        std::string s;
        decodeInto(e, s, c);
        out.push_back(std::move(s));
    }
}
template <class R>
    requires isRecord<R>
void decodeInto(const bj::value& v, R& out, DecodeCtx& c);
// Declared before the bodies because the record decoder calls these for its members and they call
// it for their elements.
template <class T> void decodeInto(const bj::value& v, std::optional<T>& out, DecodeCtx& c);
template <class T> void decodeInto(const bj::value& v, std::map<std::string, T>& out, DecodeCtx& c);

// The starting point for a decoded element. T{} does for an optional, which starts as null, and
// for AdapterProfileOverride, whose strings start empty; groups and clients go through the
// functions that define their empty form.
template <class T> T zeroValue() { return T{}; }
template <> GroupRecord zeroValue<GroupRecord>() { return emptyGroupRecord(); }
template <> ClientRecord zeroValue<ClientRecord>() { return emptyClientRecord(); }

template <class T>
void decodeInto(const bj::value& v, std::optional<T>& out, DecodeCtx& c) {
    if (v.is_null()) { out.reset(); return; }
    // A record that is already there is decoded in place and keeps the fields the JSON lacks. A
    // missing one is created before the type is checked, so a value of the wrong type leaves an
    // empty record here, not null.
    if (!out) out = zeroValue<T>();
    decodeInto(v, *out, c);
}
template <class T>
void decodeInto(const bj::value& v, std::map<std::string, T>& out, DecodeCtx& c) {
    if (v.is_null()) { out.clear(); return; }
    if (!v.is_object()) { typeError(c, v, goTypeName<std::map<std::string, T>>()); return; }
    // Merges into the map: keys absent from the JSON stay as they were, while a key that is
    // present gets a wholly new value with nothing kept from the old one.
    for (const auto& kv : v.get_object()) {
        // every map value starts from its zero value, as a fresh element
        T elem = zeroValue<T>();
        decodeInto(kv.value(), elem, c);
        out.insert_or_assign(std::string(kv.key()), std::move(elem));
    }
}
template <class R>
    requires isRecord<R>
void decodeInto(const bj::value& v, R& out, DecodeCtx& c) {
    if (v.is_null()) return;
    if (!v.is_object()) { typeError(c, v, typeName<R>::v); return; }
    const bj::object& o = v.get_object();
    // The walk follows the describe list and not the JSON text, so unknown keys are never looked
    // at, and of several type errors the one reported is the first in that list's order.
    describe(out, [&](std::string_view key, auto& member, bool) {
        auto it = o.find(key);
        if (it == o.end()) return;
        // Saved because a nested record overwrites it; without the restore below, an error in a
        // later member would name the wrong record.
        const char* savedStruct = c.structName;
        c.structName = typeName<R>::v;
        c.path.push_back(key);
        decodeInto(it->value(), member, c);
        c.path.pop_back();
        c.structName = savedStruct;
    });
}

// Decodes on top of what out already holds. Start from one of the empty forms when absent keys
// must read as empty, and expect out to be partly filled when an error comes back.
template <class R>
Error decodeRecord(const bj::value& v, R& out) {
    DecodeCtx c;
    decodeInto(v, out, c);
    return c.first;
}

// Writes the document as writeText(t, d, 0) does, except the value of
// "clients", which is left to clientsValue(t).
template <class ClientsValue>
void writeDocumentText(TextOut& t, const persistedData& d, ClientsValue&& clientsValue) {
    t.put('{');
    bool first = true;
    describe(d, [&](std::string_view key, const auto& member, bool omitEmpty) {
        if (omitEmpty && isEmptyValue(member)) return;
        if (!first) t.put(',');
        first = false;
        t.newline(1);
        t.key(key);
        // The member is recognised by its type alone. Groups maps to a different record and takes
        // the other branch, but another member with the type of Clients would also be handed to
        // clientsValue.
        if constexpr (std::is_same_v<std::decay_t<decltype(member)>, decltype(persistedData::Clients)>)
            clientsValue(t);
        else
            writeText(t, member, 1);
    });
    // No check for an empty object is needed, since settings, global and clients are always
    // written.
    t.newline(0);
    t.put('}');
}

}  // namespace

// Overwrites the defaults of the members through describe, so Title becomes "" and SinkVolume 0
// instead of 85. A member missing from the describe list would keep its default.
KioskProfile KioskProfile::empty() {
    KioskProfile p;
    describe(p, [](std::string_view, auto& m, bool) { m = {}; });
    return p;
}

// Cleared the same way as the profile: the ports, for example, become 0 and BindIP "" instead of
// "auto".
ServerSettings emptyServerSettings() {
    ServerSettings s;
    describe(s, [](std::string_view, auto& m, bool) { m = {}; });
    return s;
}
// A default-made group or client is already empty, because the nested profile starts from
// KioskProfile::empty().
GroupRecord emptyGroupRecord() { return GroupRecord{}; }
ClientRecord emptyClientRecord() { return ClientRecord{}; }
// The maps start empty by themselves; only the settings and the global profile carry defaults that
// must go.
persistedData emptyPersistedData() {
    persistedData d;
    d.Settings = emptyServerSettings();
    d.Global = KioskProfile::empty();
    return d;
}
// Format and Version are cleared as well, so that decoding a backup without these keys leaves ""
// and 0 and not the values of a valid header.
ConfigBackup emptyConfigBackup() {
    ConfigBackup b;
    b.Format.clear();
    b.Version = 0;
    b.Settings = emptyServerSettings();
    b.Global = KioskProfile::empty();
    return b;
}

// recordObject cannot be reached from other sources, so each record type has its own overload.
// toValue needs one too for every record that is nested in another.
bj::object toJSON(const AdapterProfileOverride& r) { return recordObject(r); }
bj::object toJSON(const ServerSettings& r) { return recordObject(r); }
bj::object toJSON(const KioskProfile& r) { return recordObject(r); }
bj::object toJSON(const GroupRecord& r) { return recordObject(r); }
bj::object toJSON(const ClientRecord& r) { return recordObject(r); }
bj::object toJSON(const EventLogEntry& r) { return recordObject(r); }
bj::object toJSON(const persistedData& r) { return recordObject(r); }
bj::object toJSON(const ConfigBackup& r) { return recordObject(r); }

std::string toJSONText(const ServerSettings& r, bool indented) { return recordText(r, indented); }
std::string toJSONText(const KioskProfile& r, bool indented) { return recordText(r, indented); }
std::string toJSONText(const GroupRecord& r, bool indented) { return recordText(r, indented); }
std::string toJSONText(const ClientRecord& r, bool indented) { return recordText(r, indented); }
std::string toJSONText(const persistedData& r, bool indented) { return recordText(r, indented); }
std::string toJSONText(const ConfigBackup& r, bool indented) { return recordText(r, indented); }

Error fromJSON(const bj::value& v, AdapterProfileOverride& out) { return decodeRecord(v, out); }
Error fromJSON(const bj::value& v, ServerSettings& out) { return decodeRecord(v, out); }
Error fromJSON(const bj::value& v, KioskProfile& out) { return decodeRecord(v, out); }
Error fromJSON(const bj::value& v, GroupRecord& out) { return decodeRecord(v, out); }
Error fromJSON(const bj::value& v, ClientRecord& out) { return decodeRecord(v, out); }
Error fromJSON(const bj::value& v, persistedData& out) { return decodeRecord(v, out); }
Error fromJSON(const bj::value& v, ConfigBackup& out) { return decodeRecord(v, out); }

// Calls f in describe order for every member and ignores the omit flag, so rd_gateway is passed on
// even when it is empty.
void forEachProfileField(const KioskProfile& p, const std::function<void(std::string_view, bj::value)>& f) {
    describe(p, [&](std::string_view key, const auto& member, bool) { f(key, toValue(member)); });
}

namespace {
// Finds a member's key by address: it walks a probe profile and compares each member with the one
// the pointer selects, so &KioskProfile::EnableVNC gives "enable_vnc". The type test keeps
// pointers of different types from being compared. The result views a literal and outlives the
// call; it is empty if describe does not list the member.
template <class T>
std::string_view keyOfMember(T KioskProfile::*member) {
    static const KioskProfile probe;
    std::string_view found;
    describe(probe, [&](std::string_view key, const auto& m, bool) {
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, T>)
            if (&m == &(probe.*member)) found = key;
    });
    return found;
}
}  // namespace

std::string_view profileKey(bool KioskProfile::*member) { return keyOfMember(member); }
std::string_view profileKey(std::string KioskProfile::*member) { return keyOfMember(member); }
std::string_view profileKey(int64_t KioskProfile::*member) { return keyOfMember(member); }

// Needed after a client is added, altered or removed; an unmarked edit to an existing client
// leaves its old text in the output. Once everything is marked, single keys add nothing.
void DocumentTextCache::markClientChanged(const std::string& key) {
    if (!allChanged_) changed_.insert(key);
}

// The single marks are dropped because pieces will encode all clients again anyway.
void DocumentTextCache::markAllClientsChanged() {
    allChanged_ = true;
    changed_.clear();
}

// Produces one entry exactly as writeText would inside the document's clients map: a comma, a new
// line with four spaces, the quoted key and the record at level 2. The comma is always stored, so
// the text does not depend on the record's position. scratch_ is reused between calls, and out
// receives just the bytes written.
void DocumentTextCache::encodeClient(const std::string& key, const std::optional<ClientRecord>& value,
                                     std::string& out) {
    TextOut one{scratch_, true};
    one.put(',');
    one.newline(2);
    quote(one, key);
    one.put(": "sv);
    writeText(one, value, 2);
    out.assign(scratch_.data(), one.n);
}

// layout_: the frame up to the records, "{", each record, "\n  }", the
// frame after them; or the frame, "{}", the frame when there is none.
constexpr size_t kFirstRecordPiece = 2;

// The view points into c.text and must be taken again whenever that text is assigned.
std::string_view DocumentTextCache::pieceOf(const ClientText& c) const {
    // The first record has no comma before it.
    return c.piece == kFirstRecordPiece ? std::string_view(c.text).substr(1) : std::string_view(c.text);
}

// Rebuilds the list of views and notes in each record where its piece sits. For two clients the
// pieces are 0 the front frame, 1 "{", 2 and 3 the records, 4 the closing brace and 5 the rear
// frame. The first and last stay blank until pieces fills them.
void DocumentTextCache::layOut() {
    layout_.clear();
    layout_.reserve(clients_.size() + 4);
    layout_.push_back({});
    if (clients_.empty()) {
        layout_.push_back("{}"sv);
    } else {
        layout_.push_back("{"sv);
        for (auto& [key, c] : clients_) {
            c.piece = layout_.size();
            layout_.push_back(pieceOf(c));
        }
        layout_.push_back("\n  }"sv);
    }
    layout_.push_back({});
}

// Returns the whole indented document as views to be written one after another. They point into
// the cache's own strings and so hold only until the next call. Settings, global profile and
// groups are encoded afresh each time and need no marks.
void DocumentTextCache::pieces(const persistedData& d, Pieces& out) {
    // Set when the layout must be rebuilt because records came or went; a mere change of text
    // replaces a single view.
    bool keysChanged = allChanged_;
    if (!allChanged_) {
        for (const auto& key : changed_) {
            auto it = d.Clients.find(key);
            auto cached = clients_.find(key);
            if (it == d.Clients.end()) {
                if (cached != clients_.end()) clients_.erase(cached);
                // The layout still holds a view of the erased text and must not be used before
                // layOut has run.
                keysChanged = true;
            } else if (cached == clients_.end()) {
                encodeClient(key, it->second, clients_[key].text);
                keysChanged = true;
            } else {
                encodeClient(key, it->second, cached->second.text);
                // The new text may sit in other memory, so the view is renewed at once. When
                // keysChanged is set, the noted positions may be stale and layOut renews all the
                // views later.
                if (!keysChanged) layout_[cached->second.piece] = pieceOf(cached->second);
            }
        }
        // A record added or removed without its mark: start afresh rather
        // than write a document that lacks it.
        allChanged_ = clients_.size() != d.Clients.size();
    }
    if (allChanged_) {
        clients_.clear();
        // The keys arrive in ascending order, so the hint at the end makes each insertion cheap.
        for (const auto& [key, value] : d.Clients)
            encodeClient(key, value, clients_.emplace_hint(clients_.end(), key, ClientText{})->second.text);
        keysChanged = true;
    }
    // The marks are used up here, and the next call starts from the clients as they are now.
    changed_.clear();
    allChanged_ = false;
    if (keysChanged) layOut();

    // Only ever grows, by the same guess as recordText but without the clients, whose texts are
    // kept apart: 2 groups ask for 7168 bytes.
    if (frame_.size() < 4096 + d.Groups.size() * 1536) frame_.resize(4096 + d.Groups.size() * 1536);
    TextOut t{frame_, true};
    // The callback writes nothing and notes the position right after the "clients" key, which is
    // where the record pieces belong.
    writeDocumentText(t, d, [&](TextOut& o) { clientsAt_ = o.n; });
    // Taken only after the writing is done, because growing the buffer may have moved it.
    const std::string_view frame(frame_.data(), t.n);
    layout_.front() = frame.substr(0, clientsAt_);
    layout_.back() = frame.substr(clientsAt_);
    // Copies the views, not the texts behind them.
    out.assign(layout_.begin(), layout_.end());
}

}  // namespace velmio
