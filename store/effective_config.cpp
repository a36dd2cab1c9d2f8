#include "store/effective_config.hpp"

#include "platform/json_text.hpp"
#include "platform/utf8.hpp"
#include "store/records_json.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace velmio {

EffectiveConfig buildEffectiveConfig(const KioskProfile& e, const KioskProfile& global, const std::string& language,
                                     const std::string& keyboard, const std::string& hostname) {
    const std::string vncPassword = trimmed(global.VNCPassword);
    const bool vncEnabled = global.EnableVNC && !vncPassword.empty();

    // The profile as the workstation gets it: its locale, the trimmed
    // gateway, and remote assistance as the global profile sets it.
    KioskProfile shown = e;
    shown.Language = language;
    shown.KeyboardLayout = keyboard;
    shown.RDGateway = trimmed(e.RDGateway);
    shown.EnableVNC = vncEnabled;
    shown.VNCPassword = vncEnabled ? vncPassword : std::string();
    shown.VNCRequireConsent = global.VNCRequireConsent;

    // Every key of the profile but the boot menu's mode, and the host name.
    const std::string_view bootMode = profileKey(&KioskProfile::DefaultPXEMode);
    EffectiveConfig m;
    forEachProfileField(shown, [&](std::string_view key, boost::json::value v) {
        if (key != bootMode) m.emplace(std::string(key), std::move(v));
    });
    m["hostname"] = hostname;
    return m;
}

std::string effectiveConfigRevision(const EffectiveConfig& cfg) {
    boost::json::object obj;
    obj.reserve(cfg.size());
    for (const auto& [k, v] : cfg) obj[k] = v;  // std::map order: ascending bytes
    std::string text = json::encodeCompact(obj);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 8) return {};
    std::string out;
    out.reserve(16);
    for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

}  // namespace velmio
