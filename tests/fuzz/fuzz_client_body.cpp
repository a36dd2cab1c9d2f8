// The bodies a workstation posts (last login, locale) and the address it
// reports: decoding never fails other than by an error value, and only an
// IPv4 address or the peer's address can become the stored address.
#include "netboot/client_request.hpp"
#include "netboot/ipv4_text.hpp"
#include "platform/json_text.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string s(reinterpret_cast<const char*>(data), size);
    boost::json::value v;
    std::string err;
    if (velmio::json::parse(s, v, err)) {
        velmio::LastLoginBody login;
        (void)velmio::decodeLastLoginBody(v, login);
        velmio::LocaleBody locale;
        (void)velmio::decodeLocaleBody(v, locale);
    }

    velmio::http::Request r;
    r.remoteAddr = {"192.0.2.9", 1};
    std::string ip = velmio::reportedClientIP(r, s);
    if (ip != "192.0.2.9" && !velmio::parseIPv4(ip)) __builtin_trap();
    return 0;
}
