#pragma once
// The keys of the plain "[kiosk]" configuration files (velmio.conf over
// HTTP for older kiosks, and on the USB drive), in the order written.
#include <array>
#include <string_view>

namespace velmio {

inline constexpr std::array<std::string_view, 27> kKioskConfKeys = {
    "language",
    "keyboard_layout",
    "allow_user_lang_change",
    "allow_user_server_change",
    "allow_user_domain_change",
    "allow_user_net_change",
    "allow_user_bt_change",
    "allow_user_audio_change",
    "allow_user_mic_change",
    "allow_user_display_change",
    "title",
    "subtitle",
    "default_server",
    "default_domain",
    "rd_gateway",
    "default_user",
    "clear_all_on_disconnect",
    "enable_usb_drives",
    "enable_printers",
    "enable_smartcard",
    "enable_webcam",
    "enable_audio",
    "enable_microphone",
    "enable_vnc",
    "vnc_password",
    "vnc_require_consent",
    "extra_freerdp_args",
};

}  // namespace velmio
