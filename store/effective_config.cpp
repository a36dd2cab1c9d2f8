#include "store/effective_config.hpp"

#include "platform/json_text.hpp"
#include "platform/utf8.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace velmio {

EffectiveConfig buildEffectiveConfig(const KioskProfile& e, const KioskProfile& global, const std::string& language,
                                     const std::string& keyboard, const std::string& hostname) {
    std::string vncPassword = trimmed(global.VNCPassword);
    bool vncEnabled = global.EnableVNC && !vncPassword.empty();

    EffectiveConfig m;
    m["title"] = e.Title;
    m["subtitle"] = e.Subtitle;
    m["language"] = language;
    m["keyboard_layout"] = keyboard;
    m["allow_user_lang_change"] = e.AllowUserLangChange;
    m["allow_user_server_change"] = e.AllowUserServerChange;
    m["allow_user_domain_change"] = e.AllowUserDomainChange;
    m["allow_user_net_change"] = e.AllowUserNetChange;
    m["allow_user_bt_change"] = e.AllowUserBtChange;
    m["allow_user_audio_change"] = e.AllowUserAudioChange;
    m["allow_user_mic_change"] = e.AllowUserMicChange;
    m["allow_user_display_change"] = e.AllowUserDisplayChange;
    m["default_server"] = e.DefaultServer;
    m["default_domain"] = e.DefaultDomain;
    m["rd_gateway"] = trimmed(e.RDGateway);
    m["default_user"] = e.DefaultUser;
    m["clear_all_on_disconnect"] = e.ClearAllOnDisconnect;
    m["enable_usb_drives"] = e.EnableUSBDrives;
    m["enable_printers"] = e.EnablePrinters;
    m["enable_smartcard"] = e.EnableSmartcard;
    m["enable_webcam"] = e.EnableWebcam;
    m["enable_audio"] = e.EnableAudio;
    m["enable_microphone"] = e.EnableMicrophone;
    m["enable_vnc"] = vncEnabled;
    m["vnc_password"] = vncEnabled ? vncPassword : std::string();
    m["vnc_require_consent"] = global.VNCRequireConsent;
    m["sink_volume"] = e.SinkVolume;
    m["source_volume"] = e.SourceVolume;
    m["extra_freerdp_args"] = e.ExtraFreeRDPArgs;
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
