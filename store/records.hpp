#pragma once
// The records of config.json, of the console API and of the backup file.
// Field order here is the order of the JSON keys.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmio {

struct AdapterProfileOverride {
    std::string DefaultServer;  // default_server
    std::string DefaultDomain;  // default_domain
    std::string RDGateway;      // rd_gateway (omitted when empty)
    bool operator==(const AdapterProfileOverride&) const = default;
};

struct ServerSettings {
    std::string BindIP = "auto";                                     // bind_ip
    std::vector<std::string> BindIPs;                                // bind_ips (omitted when empty)
    std::map<std::string, AdapterProfileOverride> AdapterOverrides;  // adapter_overrides (omitted when empty)
    int64_t HTTPPort = 8080;                                         // http_port
    int64_t AdminPort = 8090;                                        // admin_port
    bool EnableTFTP = true;                                          // enable_tftp
    bool EnableProxyDHCP = true;                                     // enable_proxy_dhcp
    bool ForceAdminHTTPS = false;                                    // force_admin_https
    std::string TransferProtocol = "http";                           // transfer_protocol
    std::string ConsoleLanguage = "it";                              // console_language
    std::string AdminPasswordHash;                                   // admin_password_hash (omitted when empty)
    std::string ActiveISOVersion;                                    // active_iso_version
    std::string ActiveISOName;                                       // active_iso_name
    std::string ActiveISOImported;                                   // active_iso_imported
    bool operator==(const ServerSettings&) const = default;
};

struct KioskProfile {
    std::string Title = "Postazione Velmio";                                         // title
    std::string Subtitle = "Inserisci le credenziali per accedere al Server Windows";  // subtitle
    std::string Language = "it";                                                      // language
    std::string KeyboardLayout = "it";                                                // keyboard_layout
    bool AllowUserLangChange = true;       // allow_user_lang_change
    bool AllowUserServerChange = true;     // allow_user_server_change
    bool AllowUserDomainChange = true;     // allow_user_domain_change
    bool AllowUserNetChange = true;        // allow_user_net_change
    bool AllowUserBtChange = true;         // allow_user_bt_change
    bool AllowUserAudioChange = true;      // allow_user_audio_change
    bool AllowUserMicChange = true;        // allow_user_mic_change
    bool AllowUserDisplayChange = true;    // allow_user_display_change
    std::string DefaultServer;             // default_server
    std::string DefaultDomain;             // default_domain
    std::string RDGateway;                 // rd_gateway (omitted when empty)
    std::string DefaultUser;               // default_user
    bool ClearAllOnDisconnect = false;     // clear_all_on_disconnect
    bool EnableUSBDrives = true;           // enable_usb_drives
    bool EnablePrinters = true;            // enable_printers
    bool EnableSmartcard = true;           // enable_smartcard
    bool EnableWebcam = true;              // enable_webcam
    bool EnableAudio = true;               // enable_audio
    bool EnableMicrophone = true;          // enable_microphone
    bool EnableVNC = false;                // enable_vnc
    std::string VNCPassword;               // vnc_password
    bool VNCRequireConsent = true;         // vnc_require_consent
    int64_t SinkVolume = 85;               // sink_volume
    int64_t SourceVolume = 85;             // source_volume
    std::string ExtraFreeRDPArgs;          // extra_freerdp_args
    std::string DefaultPXEMode = "live";   // default_pxe_mode

    // A profile with every field empty, false or zero: what the decoder
    // starts from, so absent keys stay empty.
    static KioskProfile empty();
    bool operator==(const KioskProfile&) const = default;
};

struct GroupRecord {
    std::string ID;               // id
    std::string Name;             // name
    std::string Description;      // description (omitted when empty)
    bool UseCustomConfig = false; // use_custom_config
    std::string PXEMode;          // pxe_mode
    KioskProfile Profile = KioskProfile::empty();  // profile
    bool operator==(const GroupRecord&) const = default;
};

struct ClientRecord {
    std::string MAC;               // mac
    std::string Name;              // name
    std::string Group;             // group (omitted when empty)
    std::string Hostname;          // hostname
    std::string Notes;             // notes
    bool UseCustomConfig = false;  // use_custom_config
    std::string PXEMode;           // pxe_mode
    KioskProfile Custom = KioskProfile::empty();  // custom
    bool HasLastUsed = false;      // has_last_used
    std::string LastUsedServer;    // last_used_server
    std::string LastUsedDomain;    // last_used_domain
    std::string LastUsedUser;      // last_used_user
    std::string ActiveUser;        // active_user
    bool HasLastLocale = false;    // has_last_locale
    std::string LastLanguage;      // last_language
    std::string LastKeyboard;      // last_keyboard
    bool ResetLastUsed = false;    // reset_last_used (omitted when empty)
    std::string LastIP;            // last_ip
    std::string LastVersion;       // last_version
    std::string LastArch;          // last_arch
    std::string LastSeen;          // last_seen
    int64_t BootCount = 0;         // boot_count
    bool operator==(const ClientRecord&) const = default;
};

struct EventLogEntry {
    std::string Time;     // time
    std::string Level;    // level
    std::string Message;  // message
    bool operator==(const EventLogEntry&) const = default;
};

// The root of config.json. A map value of nullopt is an entry whose JSON
// value was null: it stays in the map but counts as absent everywhere.
struct persistedData {
    ServerSettings Settings;                                        // settings
    KioskProfile Global;                                            // global
    std::map<std::string, std::optional<GroupRecord>> Groups;       // groups (omitted when empty)
    std::map<std::string, std::optional<ClientRecord>> Clients;     // clients (always written)
    bool operator==(const persistedData&) const = default;
};

// The backup file.
struct ConfigBackup {
    std::string Format = "velmio-config-backup";                    // format
    int64_t Version = 1;                                            // version
    std::string CreatedAt;                                          // created_at
    ServerSettings Settings;                                        // settings
    KioskProfile Global;                                            // global
    std::map<std::string, std::optional<GroupRecord>> Groups;       // groups (omitted when empty)
    std::map<std::string, std::optional<ClientRecord>> Clients;     // clients
};

}  // namespace velmio
