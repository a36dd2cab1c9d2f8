// The thin-client API: configuration delivery and the two reports a
// running kiosk posts (last login, chosen language and keyboard).
#include "netboot/boot_service.hpp"
#include "netboot/client_request.hpp"
#include "netboot/reply_after_saves.hpp"
#include "platform/http_json.hpp"
#include "platform/http_reply.hpp"
#include "platform/utf8.hpp"
#include "store/normalize.hpp"
#include "store/store.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <string>

namespace velmio {

namespace {

namespace bj = boost::json;

// The kiosk posts a few short strings; anything far larger is no request
// of ours and is not read into memory.
constexpr std::size_t kMaxClientBody = 64 * 1024;

// A missing key and a value that is not a string both give empty text, so callers cannot tell them
// apart.
std::string configText(const EffectiveConfig& cfg, const char* key) {
    auto it = cfg.find(key);
    if (it == cfg.end() || !it->second.is_string()) return {};
    return std::string(it->second.get_string());
}

// The common front of the two POST routes.
template <class Body, class Decode>
bool readPostedBody(http::Request& r, http::ResponseWriter& w, Body& body, Decode decode) {
    // The decoder returns an Error, which is true on failure. Testing v first keeps *v from being
    // read when the body could not be parsed or exceeded the limit.
    auto v = http::readJSONBody(r, kMaxClientBody);
    if (!v || decode(*v, body)) {
        // On false the 400 reply has already been written, so the caller must return without
        // writing another.
        http::replyError(w, 400, "JSON non valido");
        return false;
    }
    return true;
}

}  // namespace

void BootService::handleClientConfigAPI(http::Request& r, http::ResponseWriter& w) {
    const http::QueryParams& q = r.query();
    // A MAC that normalizes to empty does not fail the request: the configuration is still
    // resolved and sent, but the active user and the boot event are skipped.
    const std::string mac = NormalizeMAC(q.get("mac"));
    const std::string ip = reportedClientIP(r, q.get("ip"));
    const bool boot = q.get("boot") == "1";

    // The reply waits for the contact to be durable, but not on this thread.
    auto after = ReplyAfterSaves::start(w);
    ResolvedConfig rc = store_->ResolveEffectiveConfigForNetwork(
        mac, ip, requestLocalIP(r), trimmed(q.get("ver")), trimmed(q.get("hostname")), boot, expectSave(after));

    // Present even when empty: an empty value means nobody is logged in.
    if (auto active = q.find("active_user"); active && !mac.empty())
        store_->SetClientActiveUser(mac, trimmed(*active), expectSave(after));

    // Ordinary configuration fetches stay out of the event log; only boot=1 with a usable MAC adds
    // a line.
    if (boot && !mac.empty()) {
        std::string server = configText(rc.config, "default_server");
        if (server.empty()) server = "(maschera libera)";
        store_->AddEvent("info", fmt::format("Configurazione consegnata al PC {} ({}) -> Server RDP: {} [{}/{}]", mac,
                                             ip, server, configText(rc.config, "language"),
                                             configText(rc.config, "keyboard_layout")));
    }

    bj::object cfg;
    cfg.reserve(rc.config.size());
    for (const auto& [k, v] : rc.config) cfg.emplace(k, v);
    bj::object reply;
    reply.emplace("config", std::move(cfg));
    reply.emplace("ok", true);
    reply.emplace("revision", rc.revision);
    // Without a pending-save object the reply is written at once, on this thread.
    if (!after) return http::writeJSON(w, 200, reply);
    // The text is built now and moved into the callback, which may run after this function has
    // returned. It must therefore use the writer passed to it and none of the locals here.
    after->send([body = http::jsonReplyText(reply)](http::ResponseWriter& out) { http::writeJSONText(out, 200, body); });
}

void BootService::handleClientLastLoginAPI(http::Request& r, http::ResponseWriter& w) {
    LastLoginBody b;
    if (!readPostedBody(r, w, b, decodeLastLoginBody)) return;
    // The save comes before the event, so a refused report gets a 400 with the store's message and
    // leaves no line in the log.
    if (Error err = store_->SaveClientLastLogin(b.mac, b.server, b.domain, b.user, b.reset)) {
        http::replyError(w, 400, err.text());
        return;
    }
    const std::string mac = NormalizeMAC(b.mac);
    // Reset takes precedence over a server sent in the same body. A report with a blank server is
    // still saved and answered OK, but adds no event.
    if (b.reset) {
        store_->AddEvent("info",
                         fmt::format("Azzerati dati ultimo accesso per {} (ripristinati valori di default)", mac));
    } else if (!trimSpace(b.server).empty()) {
        store_->AddEvent("info", fmt::format("Memorizzato ultimo accesso per {}: {} @ {}", mac, b.user, b.server));
    }
    http::replyOK(w);
}

void BootService::handleClientLocaleAPI(http::Request& r, http::ResponseWriter& w) {
    LocaleBody b;
    if (!readPostedBody(r, w, b, decodeLocaleBody)) return;
    if (Error err = store_->SaveClientLocale(b.mac, b.language, b.keyboardLayout, b.reset)) {
        http::replyError(w, 400, err.text());
        return;
    }
    // A reset is saved without an event; otherwise the line shows the normalized values, not the
    // posted text.
    if (!b.reset) {
        store_->AddEvent("info", fmt::format("Aggiornata lingua/tastiera su {}: {} / {}", NormalizeMAC(b.mac),
                                             NormalizeLanguage(b.language), NormalizeKeyboardLayout(b.keyboardLayout)));
    }
    http::replyOK(w);
}

}  // namespace velmio
