// Console login: one administrator password (stored as a hash), sliding
// 12-hour sessions kept in memory and carried by the tc_admin_sess cookie.
#include "console/console.hpp"
#include "platform/http_json.hpp"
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
    // A body that is not the login object simply carries no password.
    std::string password;
    if (auto v = http::readJSONBody(r, 1 << 20); v && v->is_object()) {
        if (const auto* p = v->get_object().if_contains("password"); p && p->is_string())
            password = std::string(p->get_string());
    }
    const std::string stored = store_->GetSettings().AdminPasswordHash;
    if (!stored.empty() && !sameHash(HashPassword(password), stored)) {
        http::replyError(w, 401, "Password amministratore non corretta.");
        return;
    }
    std::string token = newSessionToken();
    if (token.empty()) {
        http::replyError(w, 500, "generatore casuale non disponibile");
        return;
    }
    {
        std::lock_guard lk(sessMu_);
        sessions_[token] = now() + kSessionLifetime;
    }
    http::Cookie c;
    c.name = kSessionCookie;
    c.value = token;
    c.path = "/";
    c.httpOnly = true;
    c.sameSite = http::Cookie::SameSite::Lax;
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
