// Console login: one administrator password (stored as a hash), sliding
// 12-hour sessions kept in memory and carried by the tc_admin_sess cookie.
// Failed logins slow their address down (LoginThrottle); the session table
// is bounded.
#include "console/console.hpp"
#include "platform/http_json.hpp"
#include "platform/http_reply.hpp"
#include "store/records_json.hpp"
#include "store/store.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>

namespace velmio {

namespace {

constexpr const char* kSessionCookie = "tc_admin_sess";
constexpr auto kSessionLifetime = std::chrono::hours(12);
// Sessions never presented again are dropped at their expiry; beyond this
// many the one idle longest makes room for a new login.
constexpr std::size_t kMaxSessions = 1000;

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

}  // namespace

bool Console::isAuthenticated(const http::Request& r) {
    if (store_->GetSettings().AdminPasswordHash.empty()) return true;
    auto token = r.cookie(kSessionCookie);
    if (!token || token->empty()) return false;
    const SystemTime t = now();
    std::lock_guard lk(sessMu_);
    auto it = sessions_.find(*token);
    if (it != sessions_.end() && t <= it->second) {
        it->second = t + kSessionLifetime;
        return true;
    }
    if (it != sessions_.end()) sessions_.erase(it);
    return false;
}

std::size_t Console::sessionCount() {
    std::lock_guard lk(sessMu_);
    return sessions_.size();
}

void Console::handleAdminLogin(http::Request& r, http::ResponseWriter& w) {
    const std::string& address = r.remoteAddr.ip;
    const SystemTime t = now();
    // A refused address is answered without looking at the password.
    if (auto wait = throttle_.refusedFor(address, t); wait > SystemTime::duration::zero()) {
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
        w.header().set("Retry-After", std::to_string(seconds));
        http::replyError(w, 429, fmt::format("Troppi tentativi di accesso falliti: riprova tra {} secondi.", seconds));
        return;
    }
    // A body that is not the login object simply carries no password.
    std::string password;
    if (auto v = http::readJSONBody(r, 1 << 20); v && v->is_object()) {
        if (const auto* p = v->get_object().if_contains("password"); p && p->is_string())
            password = std::string(p->get_string());
    }
    const ServerSettings settings = store_->GetSettings();
    const std::string& stored = settings.AdminPasswordHash;
    if (!stored.empty() && !sameHash(HashPassword(password), stored)) {
        throttle_.failed(address, t);
        http::replyError(w, 401, "Password amministratore non corretta.");
        return;
    }
    throttle_.succeeded(address);
    std::string token = newSessionToken();
    if (token.empty()) {
        http::replyError(w, 500, "generatore casuale non disponibile");
        return;
    }
    {
        std::lock_guard lk(sessMu_);
        for (auto it = sessions_.begin(); it != sessions_.end();) it = t > it->second ? sessions_.erase(it) : std::next(it);
        if (sessions_.size() >= kMaxSessions) {
            auto idlest = std::min_element(sessions_.begin(), sessions_.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
            sessions_.erase(idlest);
        }
        sessions_[token] = t + kSessionLifetime;
    }
    http::Cookie c;
    c.name = kSessionCookie;
    c.value = token;
    c.path = "/";
    c.httpOnly = true;
    c.sameSite = http::Cookie::SameSite::Lax;
    // Over HTTPS with HTTPS forced the browser must never send it in clear.
    c.secure = r.secure && settings.ForceAdminHTTPS;
    w.setCookie(c);
    http::replyOK(w);
}

void Console::handleAdminLogout(http::Request& r, http::ResponseWriter& w) {
    if (auto token = r.cookie(kSessionCookie)) {
        std::lock_guard lk(sessMu_);
        sessions_.erase(*token);
    }
    http::Cookie c;
    c.name = kSessionCookie;
    c.path = "/";
    c.maxAge = 0;
    w.setCookie(c);
    http::replyOK(w);
}

}  // namespace velmio
