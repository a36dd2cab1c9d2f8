// Console login: one administrator password (stored as a hash), sliding
// 12-hour sessions kept in memory and carried by the tc_admin_sess cookie.
#include "app/controller.hpp"
#include "platform/http_reply.hpp"
#include "store/records_json.hpp"
#include "store/store.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fmt/format.h>

namespace velmio {

namespace {

constexpr const char* kSessionCookie = "tc_admin_sess";
constexpr auto kSessionLifetime = std::chrono::hours(12);

std::string newSessionToken() {
    unsigned char raw[24];
    if (RAND_bytes(raw, sizeof raw) != 1) return {};
    std::string hex;
    hex.reserve(48);
    for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
    return hex;
}

// Compares two hashes without leaking where they differ.
bool sameHash(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

boost::json::object okObject(bool ok) { return boost::json::object{{"ok", ok}}; }

}  // namespace

bool AppController::isAuthenticated(const http::Request& r) {
    if (store_->GetSettings().AdminPasswordHash.empty()) return true;
    auto token = r.cookie(kSessionCookie);
    if (!token || token->empty()) return false;
    const SystemTime t = now();
    std::lock_guard lk(sessMu);
    auto it = sessions.find(*token);
    if (it != sessions.end() && t <= it->second) {
        it->second = t + kSessionLifetime;
        return true;
    }
    if (it != sessions.end()) sessions.erase(it);
    return false;
}

http::Handler AppController::requireAdmin(http::Handler h) {
    return [this, h = std::move(h)](http::Request& r, http::ResponseWriter& w) {
        if (!isAuthenticated(r)) {
            // Keys in ascending order, as every map-built reply.
            http::writeJSON(w, 401,
                            boost::json::object{{"auth_required", true}, {"error", "Autenticazione richiesta"}, {"ok", false}});
            return;
        }
        h(r, w);
    };
}

void AppController::handleAdminLogin(http::Request& r, http::ResponseWriter& w) {
    if (r.method != "POST") {
        http::writeJSON(w, 405, okObject(false));
        return;
    }
    // A body that is not the login object simply carries no password.
    std::string password;
    if (auto body = r.readBodyAll(1 << 20); body.ok()) {
        boost::json::value v;
        std::string err;
        if (json::parse(*body, v, err) && v.is_object()) {
            if (const auto* p = v.get_object().if_contains("password"); p && p->is_string())
                password = std::string(p->get_string());
        }
    }
    const std::string stored = store_->GetSettings().AdminPasswordHash;
    if (!stored.empty() && !sameHash(HashPassword(password), stored)) {
        http::writeJSON(w, 401, boost::json::object{{"error", "Password amministratore non corretta."}, {"ok", false}});
        return;
    }
    std::string token = newSessionToken();
    if (token.empty()) {
        http::writeJSON(w, 500, boost::json::object{{"error", "generatore casuale non disponibile"}, {"ok", false}});
        return;
    }
    {
        std::lock_guard lk(sessMu);
        sessions[token] = now() + kSessionLifetime;
    }
    http::Cookie c;
    c.name = kSessionCookie;
    c.value = token;
    c.path = "/";
    c.httpOnly = true;
    c.sameSite = http::Cookie::SameSite::Lax;
    w.setCookie(c);
    http::writeJSON(w, 200, okObject(true));
}

void AppController::handleAdminLogout(http::Request& r, http::ResponseWriter& w) {
    if (auto token = r.cookie(kSessionCookie)) {
        std::lock_guard lk(sessMu);
        sessions.erase(*token);
    }
    http::Cookie c;
    c.name = kSessionCookie;
    c.path = "/";
    c.maxAge = 0;
    w.setCookie(c);
    http::writeJSON(w, 200, okObject(true));
}

void AppController::handleAdminHTTPSRedirect(const http::Handler& next, http::Request& r, http::ResponseWriter& w) {
    if (!r.secure && store_->GetSettings().ForceAdminHTTPS) {
        int status = (r.method == "GET" || r.method == "HEAD") ? 302 : 307;
        http::redirect(r, w, "https://" + r.host + r.target, status);
        return;
    }
    next(r, w);
}

}  // namespace velmio
