// The console's settings change: validation, port probes, the save, and
// the running services brought in step without a restart.
#include "console/console.hpp"
#include "platform/http_json.hpp"
#include "platform/http_reply.hpp"
#include "platform/http_server.hpp"
#include "platform/json_text.hpp"
#include "platform/utf8.hpp"
#include "store/records_json.hpp"
#include "store/store.hpp"

#include <fmt/format.h>

namespace velmio {

namespace {

namespace bj = boost::json;

constexpr std::size_t kMaxSettingsBody = 1 << 20;
constexpr const char* kClearPassword = "__CLEAR__";

struct SettingsRequest {
    ServerSettings settings = emptyServerSettings();
    std::string newPassword;
    std::string confirmPassword;
    bool clearPassword = false;
};

// Absent or null members keep their empty value; a member of another JSON
// type makes the body invalid.
bool decodeSettingsRequest(const bj::value& v, SettingsRequest& out) {
    if (v.is_null()) return true;
    if (!v.is_object()) return false;
    const bj::object& o = v.get_object();
    if (const bj::value* s = o.if_contains("settings"); s && fromJSON(*s, out.settings)) return false;
    auto text = [&](std::string_view key, std::string& dst) {
        const bj::value* m = o.if_contains(key);
        if (!m || m->is_null()) return true;
        if (!m->is_string()) return false;
        dst = std::string(m->get_string());
        return true;
    };
    if (!text("new_password", out.newPassword) || !text("confirm_password", out.confirmPassword)) return false;
    if (const bj::value* c = o.if_contains("clear_password"); c && !c->is_null()) {
        if (!c->is_bool()) return false;
        out.clearPassword = c->get_bool();
    }
    return true;
}

void replyCoded(http::ResponseWriter& w, const char* code, const std::string& message) {
    http::writeJSON(w, 400, bj::object{{"error", message}, {"error_code", code}, {"ok", false}});
}

void replyPortInUse(http::ResponseWriter& w, const char* code, int port, const std::string& message) {
    http::writeJSON(w, 400, bj::object{{"error", message}, {"error_code", code}, {"ok", false}, {"port", port}});
}

Result<http::Listener> probe(int port) { return http::listenTCP(fmt::format("0.0.0.0:{}", port)); }

}  // namespace

void Console::handleAdminSettings(http::Request& r, http::ResponseWriter& w) {
    SettingsRequest req;
    auto body = http::readJSONBody(r, kMaxSettingsBody);
    if (!body || !decodeSettingsRequest(*body, req)) {
        http::replyError(w, 400, "JSON non valido");
        return;
    }
    const ServerSettings& s = req.settings;
    auto validPort = [](int64_t p) { return p >= 1 && p <= 65535; };
    if (!validPort(s.HTTPPort) || !validPort(s.AdminPort)) {
        replyCoded(w, "invalid_ports", "Le porte devono essere comprese tra 1 e 65535.");
        return;
    }
    if (s.HTTPPort == s.AdminPort) {
        replyCoded(w, "same_ports", "La porta HTTP PXE e la porta Console Admin devono essere diverse.");
        return;
    }
    if (!req.clearPassword && !trimSpace(req.newPassword).empty() && req.newPassword != req.confirmPassword) {
        http::replyError(w, 400, "La nuova password e la password di controllo non coincidono.");
        return;
    }

    const std::string passwordAction = req.clearPassword ? kClearPassword : trimmed(req.newPassword);
    const int H = host_.activeHTTPPort();
    const int A = host_.activeAdminPort();
    const int P = int(s.HTTPPort);
    const int Q = int(s.AdminPort);

    // Both new ports are bound before anything is saved, so a taken port
    // leaves settings and services untouched. Port 80 already served by the
    // additional listener needs no new socket: the move promotes it.
    http::Listener httpProbe;
    if (P != H && !(P == 80 && host_.http80Active())) {
        auto l = probe(P);
        if (!l) {
            replyPortInUse(w, "http_port_in_use", P,
                           fmt::format("La porta HTTP {} è già occupata da un altro servizio sul server.", P));
            return;
        }
        httpProbe = std::move(*l);
    }
    http::Listener adminProbe;
    if (Q != A) {
        auto l = probe(Q);
        if (!l) {
            if (httpProbe) httpProbe.close();
            replyPortInUse(w, "admin_port_in_use", Q,
                           fmt::format("La porta Console Admin {} è già occupata da un altro servizio sul server.", Q));
            return;
        }
        adminProbe = std::move(*l);
    }

    if (Error err = store_->UpdateSettings(passwordAction, s)) {
        if (httpProbe) httpProbe.close();
        if (adminProbe) adminProbe.close();
        http::replyError(w, 500, err.text());
        return;
    }
    // What was saved (normalised), for the services below.
    const ServerSettings saved = store_->GetSettings();

    host_.applySettings(saved, P, std::move(httpProbe), Q);

    store_->AddEvent("info", fmt::format("Impostazioni del servizio aggiornate (HTTP: {}, Console: {})", P, Q));

    http::writeJSON(w, 200,
                    bj::object{{"admin_port", Q}, {"admin_port_changed", Q != A}, {"http_port", host_.activeHTTPPort()}, {"ok", true}});

    // On a move the reply above goes out on a connection of the server
    // that the move replaces, as soon as the handler returns; that server
    // is closed only 350 ms later. (Not flushed here: a flushed reply loses
    // its Content-Length.)
    host_.moveConsole(Q, std::move(adminProbe));
}

}  // namespace velmio
