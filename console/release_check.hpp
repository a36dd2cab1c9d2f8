#pragma once
// The release manifest published by the maker and the comparison of build
// versions. The fetch itself is Console::refreshLatestRelease.
#include <optional>
#include <string>
#include <string_view>

namespace velmio {

// Where the manifest is published, and the page the console links to.
inline constexpr const char* kReleaseManifestURL = "https://www.velmio.it/downloads/version.json";
inline constexpr const char* kReleaseDownloadPageURL = "https://www.velmio.it/downloads/";

// The addresses a server checks; a site without internet turns the check
// off with an empty manifest address (or "off" on the command line).
struct ReleaseEndpoints {
    std::string manifestURL = kReleaseManifestURL;
    std::string downloadPageURL = kReleaseDownloadPageURL;
};
// "off" (any case) and blanks mean no address.
std::string releaseURLSetting(std::string_view value);

struct ReleaseManifest {
    std::string tag;            // "version", else the server's version
    std::string serverVersion;  // "server"."version", else the tag
    std::string osVersion;      // "os"."version", else the tag
};

// What the console shows of the last release check.
struct LatestRelease {
    std::string tag;            // the manifest's version tag
    std::string url;            // the release page to link to
    std::string serverVersion;  // newest published server build
    std::string osVersion;      // newest published OS image build
};

// Decodes a manifest body; nothing when it is not a manifest object or
// names no version at all.
std::optional<ReleaseManifest> parseReleaseManifest(std::string_view body);

// True when candidate is a newer build than current: both are decimal
// 64-bit integers (after trimming) and current is not a development build.
bool isNewerVersion(std::string_view candidate, std::string_view current);

}  // namespace velmio
