// Remote assistance: the console's WebSocket relayed to a workstation's VNC port.
#include "assist/vnc_proxy.hpp"

#include "assist/assistance.hpp"
#include "assist/relay_sessions.hpp"
#include "assist/relay_target.hpp"
#include "assist/websocket.hpp"
#include "netboot/adapters.hpp"
#include "platform/goformat.hpp"
#include "platform/http_reply.hpp"
#include "platform/runtime.hpp"
#include "platform/utf8.hpp"
#include "store/normalize.hpp"
#include "store/store.hpp"

#include <fmt/format.h>

namespace velmio {

// Connects an admin's browser to a workstation's VNC port and leaves a trail in the event log and
// the audit log. The handler checks the stored target first, then dials the workstation, and only
// then upgrades the request, so an unreachable workstation can still be answered with a plain HTTP
// error. After the upgrade a session id is taken, START is recorded and the relay runs on its own.
// END is written by a callback once both sides are closed, and that callback also gives the
// session id back.
std::string vncTargetAddress(std::string_view ip, uint16_t port) {
    if (ip.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", ip, port);
    return fmt::format("{}:{}", ip, port);
}

// Integer division cuts toward zero, so half a second is added first and negative values are
// mirrored: 1.5 s becomes 2.0 and gives 2, 2.4 s becomes 2.9 and gives 2, -1.5 s gives -2.
int64_t roundDurationSeconds(std::chrono::nanoseconds d) {
    constexpr int64_t second = 1'000'000'000;
    int64_t ns = d.count();
    if (ns < 0) return -((-ns + second / 2) / second);
    return (ns + second / 2) / second;
}

void Assistance::handleAdminVNCProxy(http::Request& r, http::ResponseWriter& w) {
    std::string mac = NormalizeMAC(r.query().get("mac"));
    if (mac.empty()) return http::writeError(w, "Indirizzo MAC mancante", 400);
    VNCTarget t = store_->GetClientVNCTarget(mac);
    if (!t.found) return http::writeError(w, "Postazione non trovata", 404);
    // A password of white space alone counts as none.
    if (!t.enabled || trimmed(t.password).empty())
        return http::writeError(w, "VNC non abilitato su questa postazione", 403);
    if (t.address.empty()) return http::writeError(w, "Indirizzo IP della postazione non disponibile", 502);

    std::string admin = r.remoteAddr.ip.empty() ? r.remoteAddr.str() : r.remoteAddr.ip;
    // Loaded once, so the port dialed and the port in the logs agree even if the value changes
    // meanwhile.
    uint16_t port = vncTargetPort.load();
    std::string target = vncTargetAddress(t.address, port);
    std::string name = goQuote(t.name);

    // A refused address fails like an unreachable one, without a connection.
    std::vector<ServerAddress> own;
    for (const NetAdapterInfo& a : ListIPv4Adapters()) own.push_back({a.IP, a.BroadcastIP});
    // An empty result means the address may be dialed; otherwise it is the reason, and becomes the
    // dial error below.
    const std::string refused = refusedRelayTarget(t.address, own, vncLoopbackTargetsAllowed.load());
    auto dialed = refused.empty() ? dialTCP4(t.address, port, kVNCConnectTimeout)
                                  : Result<std::unique_ptr<tcpConn>>(
                                        Error::make(fmt::format("connessione a {}: {}", target, refused)));
    if (!dialed) {
        const std::string& err = dialed.error().text();
        store_->AddEvent("warn", fmt::format("Connessione VNC fallita verso {} ({}): {}", mac, target, err));
        store_->AppendVNCAudit(
            fmt::format("FAIL admin={} mac={} name={} target={} err={}", admin, mac, name, target, goQuote(err)));
        return http::writeError(w, fmt::format("Impossibile raggiungere VNC su {}: {}", target, err), 502);
    }
    std::unique_ptr<tcpConn> tcp = std::move(*dialed);
    (void)tcp->setNoDelayKeepAlive();

    auto ws = upgradeWebSocket(w, r);
    if (!ws) {
        (void)tcp->close();
        return http::writeError(w, ws.error().text(), 400);
    }

    std::string label = t.name.empty() ? mac : fmt::format("{} ({})", t.name, mac);
    // From here on each path must reach leave(id) once; record does that as its last step.
    auto id = sessions_->enter();
    if (!id) {  // the feature is stopping
        (void)tcp->close();
        (void)(*ws)->Close();
        return;
    }
    auto started = std::chrono::steady_clock::now();
    store_->AddEvent("info", fmt::format("Richiesta assistenza VNC verso {} [{}] da {} (consenso={})", label, target,
                                         admin, goBool(t.requireConsent)));
    store_->AppendVNCAudit(fmt::format("START admin={} mac={} name={} target={} consent_required={}", admin, mac, name,
                                       target, goBool(t.requireConsent)));

    // The session's end is recorded from the runtime, later; this thread
    // goes back to the pool once the relay has started.
    auto record = [store = store_, sessions = sessions_, id = *id, consent = t.requireConsent, label, admin, mac, name,
                   target, started](relayCounts n, std::chrono::steady_clock::time_point ended) {
        int64_t seconds = roundDurationSeconds(ended - started);
        // With consent required, a workstation that sent no byte at all is taken as a refusal or a
        // timeout. With rx = 12, or without the consent setting, the outcome is CLOSED.
        bool denied = consent && n.rx == 0;
        const char* outcome = denied ? "DENIED_OR_TIMEOUT" : "CLOSED";
        if (denied)
            store->AddEvent("warn",
                            fmt::format("Assistenza VNC rifiutata o scaduta sulla postazione {} ({}s)", label, seconds));
        else
            store->AddEvent("info", fmt::format("Sessione assistenza VNC chiusa per {} (durata {}s)", label, seconds));
        store->AppendVNCAudit(
            fmt::format("END outcome={} admin={} mac={} name={} target={} duration_sec={} rx_bytes={} tx_bytes={}",
                        outcome, admin, mac, name, target, seconds, n.rx, n.tx));
        sessions->leave(id);
    };
    auto close = bridgeWebSocketToTCP(**ws, std::move(tcp), [record](relayCounts n) {
        // Taken before the work is queued, so time spent waiting for a pool thread does not
        // lengthen the session.
        auto ended = std::chrono::steady_clock::now();
        platform::postBlocking([record, n, ended] { record(n, ended); });
    });
    // A failed bridge never calls its callback, so END is written and the id released here.
    if (!close) return record({}, std::chrono::steady_clock::now());
    sessions_->attach(*id, std::move(*close));
}

}  // namespace velmio
