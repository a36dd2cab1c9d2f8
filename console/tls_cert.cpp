/*
 * Provides the TLS context for the console together with the certificate and key behind it.
 * ensureConsoleTLSCert loads the pair from the data directory, and generates and stores a
 * self-signed one when none loads or a self-signed one nears its end. Either way the pair travels
 * as PEM text into makeContext, which builds the server context from memory. The OpenSSL helpers
 * in between report failure by return value and clear the thread's error queue where a failure is
 * expected, so that a later message does not name an old error.
 */
#include "console/tls_cert.hpp"

#include "netboot/adapters.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "platform/timefmt.hpp"
#include "store/normalize.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace velmio {

namespace {

// The ECDSA entries serve the P-256 key generated here; the RSA ones are needed when the installed
// pair has an RSA key.
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The free function is a template argument, so the deleter holds no state and the pointer needs no
// extra argument. F must return void, which is why BIO uses BIO_free_all: BIO_free returns int and
// would not fit.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

std::string opensslError(const char* what) {
    // Takes the oldest queued error, usually the root cause, and drops the rest. With an empty
    // queue the message is just the text passed in.
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return what;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return fmt::format("{}: {}", what, buf);
}

bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// The parsed objects serve the checks; the PEM texts are kept because makeContext works from them.
// chain[0] is the server's own certificate, followed by the intermediates in file order.
struct LoadedPair {
    std::vector<X509Ptr> chain;
    PKeyPtr key;
    std::string certPEM, keyPEM;
};

// Loads certificate chain and key as a pair; false when anything is off.
bool loadPair(const std::string& certPath, const std::string& keyPath, LoadedPair& out) {
    if (!readFile(certPath, out.certPEM) || !readFile(keyPath, out.keyPEM)) return false;
    BIOPtr cb(BIO_new_mem_buf(out.certPEM.data(), int(out.certPEM.size())));
    // The end of the text is reported as an error too, so the loop stops on null and the queue is
    // cleared afterwards. Each certificate read is owned by the chain from then on.
    while (true) {
        X509* c = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
        if (!c) break;
        out.chain.emplace_back(c);
    }
    ERR_clear_error();
    if (out.chain.empty()) return false;
    BIOPtr kb(BIO_new_mem_buf(out.keyPEM.data(), int(out.keyPEM.size())));
    out.key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    if (!out.key) return false;
    // The key has to belong to the first certificate in the file; a chain that starts with an
    // intermediate is rejected here.
    if (X509_check_private_key(out.chain[0].get(), out.key.get()) != 1) {
        ERR_clear_error();
        return false;
    }
    return true;
}

// Gives the name as DER bytes so that two names can be compared as strings. Since buf starts as
// null, OpenSSL allocates it and it must be freed here.
std::string nameDER(const X509_NAME* n) {
    unsigned char* buf = nullptr;
    int len = i2d_X509_NAME(n, &buf);
    if (len <= 0) return {};
    std::string s(reinterpret_cast<char*>(buf), size_t(len));
    OPENSSL_free(buf);
    return s;
}

// A UTC calendar time as seconds since the epoch; a day past the month's
// end runs on into the next month, as timegm counts it (which Windows lacks).
std::time_t utcTime(const std::tm& tm) {
    using namespace std::chrono;
    // tm counts years from 1900 and months from 0. Starting at the first of the month and adding
    // days makes an overlong date roll over: 29 February 2034 is 1 February plus 28 days, hence 1
    // March.
    sys_days date = sys_days(year(tm.tm_year + 1900) / month(unsigned(tm.tm_mon + 1)) / 1) + days(tm.tm_mday - 1);
    return std::time_t((date + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec)).time_since_epoch().count());
}

bool notAfterTime(const X509* c, std::time_t& out) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(c), &tm) != 1) return false;
    out = utcTime(tm);
    return true;
}

std::string localDate(std::time_t t) {
    CivilTime c = toLocalCivil(std::chrono::system_clock::from_time_t(t));
    return fmt::format("{:02d}/{:02d}/{:04d}", c.day, c.month, c.year);
}

bool addExt(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is named as issuer and as subject. The "hash" value of the subject key
    // identifier is computed from the subject's public key, so the key must be set before this is
    // called.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    // The certificate takes a copy, so the extension is freed whether or not this worked.
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Ownership moves inwards: each string belongs to its GENERAL_NAME once set, and each name to the
// list once pushed. The certificate receives an encoded copy, so freeing the list at the end
// releases everything.
bool addSubjectAltNames(X509* cert, const CertNames& names) {
    GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
    if (!gens) return false;
    for (const auto& dns : names.dnsNames) {
        ASN1_IA5STRING* s = ASN1_IA5STRING_new();
        ASN1_STRING_set(s, dns.data(), int(dns.size()));
        GENERAL_NAME* g = GENERAL_NAME_new();
        GENERAL_NAME_set0_value(g, GEN_DNS, s);
        sk_GENERAL_NAME_push(gens, g);
    }
    for (const auto& ip : names.ipAddresses) {
        ASN1_OCTET_STRING* s = a2i_IPADDRESS(ip.c_str());
        // An address that does not parse is left out and the others are still added.
        if (!s) continue;
        GENERAL_NAME* g = GENERAL_NAME_new();
        GENERAL_NAME_set0_value(g, GEN_IPADD, s);
        sk_GENERAL_NAME_push(gens, g);
    }
    bool ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, gens, 0, X509V3_ADD_DEFAULT) == 1;
    GENERAL_NAMES_free(gens);
    return ok;
}

// A fresh self-signed ECDSA P-256 certificate and its key, PEM-encoded.
Error generatePair(std::string& certPEM, std::string& keyPEM) {
    PKeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return Error::make(opensslError("generazione chiave ECDSA"));

    X509Ptr cert(X509_new());
    // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);

    // Every generated certificate has the same issuer name, so the random serial number is what
    // tells a renewed one from its predecessor.
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return Error::make(opensslError("numero di serie"));
    BNPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())))
        return Error::make(opensslError("numero di serie"));

    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Tarventi"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Velmio Server"), -1, -1, 0);
    // Equal issuer and subject are how ensureConsoleTLSCert later recognises a certificate it may
    // renew.
    X509_set_issuer_name(cert.get(), name);

    std::time_t now = std::time(nullptr);
    // Ten calendar years on, same day and time (29 February: 1 March).
    using namespace std::chrono;
    auto nowSecs = sys_seconds(seconds(now));
    auto today = floor<days>(nowSecs);
    year_month_day ymd{today};
    std::tm until{};
    until.tm_year = int(ymd.year()) + 10 - 1900;
    until.tm_mon = int(unsigned(ymd.month())) - 1;
    until.tm_mday = int(unsigned(ymd.day()));
    // The whole time of day goes into the seconds field, which utcTime simply adds: 01:00:30
    // becomes 3630.
    until.tm_sec = int((nowSecs - today).count());
    std::time_t notAfter = utcTime(until);
    // Starting five minutes back lets a browser whose clock runs slightly behind accept the
    // certificate at once.
    ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 5 * 60);
    ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter);
    X509_set_pubkey(cert.get(), key.get());

    // The names are fixed at this moment. An adapter address or host name that changes later is
    // not covered until a new pair is generated.
    std::string hostname = platform::hostName();
    std::vector<std::string> ips;
    for (const auto& a : ListIPv4Adapters()) ips.push_back(a.IP);
    CertNames names = consoleCertNames(hostname, ips);

    if (!addExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
        !addExt(cert.get(), NID_ext_key_usage, "serverAuth") ||
        !addExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !addExt(cert.get(), NID_subject_key_identifier, "hash") || !addSubjectAltNames(cert.get(), names))
        return Error::make(opensslError("estensioni del certificato"));

    // Signing comes last because the signature covers all the fields above; a change after it
    // would make the certificate invalid. The result is the signature's length, so zero also means
    // failure.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return Error::make(opensslError("firma del certificato"));

    BIOPtr cb(BIO_new(BIO_s_mem()));
    BIOPtr kb(BIO_new(BIO_s_mem()));
    // The traditional form of an EC key is the SEC 1 "EC PRIVATE KEY" block.
    if (PEM_write_bio_X509(cb.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey_traditional(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return Error::make(opensslError("codifica PEM"));
    // p points into the BIO's own memory, which has no terminating null to rely on and goes away
    // with the BIO, so the text is copied by length.
    char* p = nullptr;
    long n = BIO_get_mem_data(cb.get(), &p);
    certPEM.assign(p, size_t(n));
    n = BIO_get_mem_data(kb.get(), &p);
    keyPEM.assign(p, size_t(n));
    return {};
}

int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
    // Only HTTP/1.1 is spoken; a client that does not offer it gets no ALPN.
    static const unsigned char proto[] = "http/1.1";
    // The offer is a row of names, each after a length byte. For h2 and http/1.1 it has 12 bytes:
    // at 0 the length is 2, so i moves to 3, where length 8 ends exactly at 12 and matches. A
    // length that runs past the end stops the search.
    for (unsigned int i = 0; i < inlen;) {
        unsigned int len = in[i];
        if (i + 1 + len > inlen) break;
        if (len == 8 && std::memcmp(in + i + 1, proto, 8) == 0) {
            *out = in + i + 1;
            *outlen = 8;
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + len;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

Result<std::shared_ptr<boost::asio::ssl::context>> makeContext(const std::string& certPEM, const std::string& keyPEM) {
    // The asio calls throw while the raw OpenSSL calls return codes; both end up as an Error, so
    // no exception of that kind leaves this function.
    try {
        auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
        SSL_CTX* raw = ctx->native_handle();
        SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
        // TLS 1.2 only with forward secrecy and an AEAD cipher (no CBC, no
        // SHA-1 MACs); the TLS 1.3 suites stay as the library has them.
        if (SSL_CTX_set_cipher_list(raw, kTLS12Ciphers) != 1) return Error::make(opensslError("elenco cifrari TLS"));
        ctx->use_certificate_chain(boost::asio::buffer(certPEM));
        ctx->use_private_key(boost::asio::buffer(keyPEM), boost::asio::ssl::context::pem);
        if (SSL_CTX_check_private_key(raw) != 1) return Error::make(opensslError("coppia certificato/chiave"));
        SSL_CTX_set_alpn_select_cb(raw, selectALPN, nullptr);
        return ctx;
    } catch (const std::exception& e) {
        return Error::make(fmt::format("configurazione TLS: {}", e.what()));
    }
}

}  // namespace

CertNames consoleCertNames(const std::string& hostname, const std::vector<std::string>& adapterIPs) {
    CertNames n;
    n.dnsNames.push_back("localhost");
    if (!hostname.empty() && hostname != "localhost") n.dnsNames.push_back(hostname);
    n.ipAddresses = {"127.0.0.1", "::1"};
    for (const auto& ip : adapterIPs) {
        std::string dotted;
        if (!parseIPv4Text(ip, dotted)) continue;
        bool seen = false;
        for (const auto& have : n.ipAddresses) seen = seen || have == dotted;
        if (!seen) n.ipAddresses.push_back(dotted);
    }
    return n;
}

Result<ConsoleTLS> ensureConsoleTLSCert(const std::string& dataDir, const EventReporter& report) {
    std::string dir = dataDir + "/tls";
    if (Error e = platform::makeDirAll(dir, 0700)) return e;
    std::string certPath = dir + "/console.crt";
    std::string keyPath = dir + "/console.key";

    std::string certPEM, keyPEM;
    // Stays true when the pair does not load, be it missing, unreadable or mismatched; the files
    // are then written anew.
    bool generate = true;
    LoadedPair pair;
    if (loadPair(certPath, keyPath, pair)) {
        generate = false;
        std::time_t notAfter;
        const std::time_t now = std::time(nullptr);
        if (notAfterTime(pair.chain[0].get(), notAfter)) {
            // The limit is 30 days ahead: with 29 days left the certificate counts as expiring,
            // with 31 it does not. If the end date cannot be read, the loaded pair is used as it
            // is.
            bool expiring = notAfter < now + 30 * 24 * 3600;
            bool selfSigned = nameDER(X509_get_subject_name(pair.chain[0].get())) ==
                              nameDER(X509_get_issuer_name(pair.chain[0].get()));
            if (expiring && selfSigned) {
                if (report)
                    report("info", fmt::format("Certificato HTTPS autofirmato scaduto o in scadenza ({}): "
                                               "rigenerazione automatica per altri 10 anni.",
                                               localDate(notAfter)));
                generate = true;
            } else if (expiring) {
                if (report)
                    report("warn", fmt::format("Certificato HTTPS personalizzato ({}) scaduto o in scadenza il {}: "
                                               "non verrà sovrascritto, aggiornalo manualmente.",
                                               certPath, localDate(notAfter)));
            }
        }
        if (!generate) {
            certPEM = pair.certPEM;
            keyPEM = pair.keyPEM;
        }
    }
    if (generate) {
        if (Error e = generatePair(certPEM, keyPEM)) return e;
        // Each file is replaced separately. If the process stops between the two, the new
        // certificate stands beside an old or absent key, loadPair refuses that pair, and the next
        // call generates again. Only the owner may read the key.
        if (Error e = platform::replaceFileDurably(certPath, certPEM, 0644)) return e;
        if (Error e = platform::replaceFileDurably(keyPath, keyPEM, 0600)) return e;
    }
    auto ctx = makeContext(certPEM, keyPEM);
    if (!ctx) return ctx.error();
    return ConsoleTLS{*ctx, certPath};
}

}  // namespace velmio
