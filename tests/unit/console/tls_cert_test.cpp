#include "console/tls_cert.hpp"

#include "../file_attrs.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace velmio;
namespace fs = std::filesystem;

namespace {

struct Events {
    std::vector<std::pair<std::string, std::string>> list;
    EventReporter reporter() {
        return [this](const std::string& l, const std::string& m) { list.emplace_back(l, m); };
    }
};

fs::path tempDir() {
    char tmpl[] = "/tmp/velmio-tls-XXXXXX";
    return fs::path(mkdtemp(tmpl));
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

X509* readCert(const fs::path& p) {
    std::string pem = slurp(p);
    BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
    X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return c;
}

// What a PEM writer put into a memory buffer, saved as the file p.
template <class Write>
void writePEM(const fs::path& p, Write write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::ofstream(p, std::ios::binary).write(data, n);
    BIO_free(b);
}

// Writes a certificate valid until now + `days` (negative: already expired),
// self-signed or signed by a separate issuer key and name.
void writeTestPair(const fs::path& dir, double days, bool selfSigned) {
    fs::create_directories(dir / "tls");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    EVP_PKEY* issuerKey = selfSigned ? key : EVP_EC_gen("P-256");
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 7);
    X509_NAME* subj = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_UTF8, (const unsigned char*)"test", -1, -1, 0);
    X509_NAME* iss = X509_NAME_new();
    X509_NAME_add_entry_by_txt(iss, "CN", MBSTRING_UTF8, (const unsigned char*)(selfSigned ? "test" : "Some CA"), -1,
                               -1, 0);
    X509_set_issuer_name(c, iss);
    X509_NAME_free(iss);
    std::time_t now = std::time(nullptr);
    ASN1_TIME_set(X509_getm_notBefore(c), now - 400 * 86400);
    ASN1_TIME_set(X509_getm_notAfter(c), now + std::time_t(days * 86400));
    X509_set_pubkey(c, key);
    X509_sign(c, issuerKey, EVP_sha256());
    writePEM(dir / "tls/console.crt", [&](BIO* b) { PEM_write_bio_X509(b, c); });
    writePEM(dir / "tls/console.key",
             [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(c);
    if (issuerKey != key) EVP_PKEY_free(issuerKey);
    EVP_PKEY_free(key);
}

}  // namespace

TEST(ConsoleTLSCert, GeneratesSelfSignedPairOnFirstUse) {
    fs::path dir = tempDir();
    Events ev;
    auto r = ensureConsoleTLSCert(dir.string(), ev.reporter());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->certPath, dir.string() + "/tls/console.crt");
    EXPECT_TRUE(ev.list.empty());

    if (testfiles::kFilesHaveModes) {
        EXPECT_EQ(testfiles::modeOf(dir / "tls"), 0700u);
        EXPECT_EQ(testfiles::modeOf(dir / "tls/console.crt"), 0644u);
        EXPECT_EQ(testfiles::modeOf(dir / "tls/console.key"), 0600u);
    }
    EXPECT_NE(slurp(dir / "tls/console.key").find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);

    X509* c = readCert(dir / "tls/console.crt");
    ASSERT_NE(c, nullptr);
    char buf[256];
    X509_NAME_oneline(X509_get_subject_name(c), buf, sizeof buf);
    EXPECT_STREQ(buf, "/O=Tarventi/CN=Velmio Server");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(c), X509_get_issuer_name(c)), 0);
    EVP_PKEY* pub = X509_get0_pubkey(c);
    EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
    char group[64];
    size_t glen = 0;
    EVP_PKEY_get_group_name(pub, group, sizeof group, &glen);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_check_ca(c), 0);
    EXPECT_TRUE(X509_get_extended_key_usage(c) & XKU_SSL_SERVER);
    EXPECT_FALSE(X509_get_extended_key_usage(c) & XKU_SSL_CLIENT);
    EXPECT_EQ(X509_get_key_usage(c), uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
    EXPECT_EQ(X509_check_host(c, "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(c, "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(c, "::1", 0), 1);
    int days = 0, secs = 0;
    ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(c));
    EXPECT_GT(days, 3640);
    X509_free(c);

    // A second start keeps the same pair.
    std::string before = slurp(dir / "tls/console.crt");
    ASSERT_TRUE(ensureConsoleTLSCert(dir.string(), ev.reporter()).ok());
    EXPECT_EQ(slurp(dir / "tls/console.crt"), before);
    fs::remove_all(dir);
}

TEST(ConsoleTLSCert, RenewalAndKeepRules) {
    struct Case {
        const char* name;
        double days;
        bool selfSigned;
        bool replaced;
        const char* eventLevel;  // nullptr: no event
    } cases[] = {
        {"own, 29 days left", 29, true, true, "info"},
        {"own, 31 days left", 31, true, false, nullptr},
        {"administrator's, expired yesterday", -1, false, false, "warn"},
        {"administrator's, far from expiry", 300, false, false, nullptr},
    };
    for (const auto& c : cases) {
        fs::path dir = tempDir();
        writeTestPair(dir, c.days, c.selfSigned);
        std::string before = slurp(dir / "tls/console.crt");
        Events ev;
        auto r = ensureConsoleTLSCert(dir.string(), ev.reporter());
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
        EXPECT_EQ(slurp(dir / "tls/console.crt") != before, c.replaced) << c.name;
        if (c.eventLevel) {
            ASSERT_EQ(ev.list.size(), 1u) << c.name;
            EXPECT_EQ(ev.list[0].first, c.eventLevel) << c.name;
            if (!c.selfSigned) {
                EXPECT_NE(ev.list[0].second.find(r->certPath), std::string::npos) << c.name;
            }
        } else {
            EXPECT_TRUE(ev.list.empty()) << c.name;
        }
        fs::remove_all(dir);
    }
}

TEST(ConsoleTLSCert, MissingOrMismatchedKeyRegeneratesBoth) {
    fs::path dir = tempDir();
    writeTestPair(dir, 300, false);
    std::string before = slurp(dir / "tls/console.crt");
    fs::remove(dir / "tls/console.key");
    Events ev;
    ASSERT_TRUE(ensureConsoleTLSCert(dir.string(), ev.reporter()).ok());
    EXPECT_NE(slurp(dir / "tls/console.crt"), before);
    EXPECT_TRUE(fs::exists(dir / "tls/console.key"));

    // A key from another pair does not match the certificate.
    std::string cert = slurp(dir / "tls/console.crt");
    writeTestPair(dir / "other", 300, true);
    // Removed first: the mingw library's copy_file refuses to overwrite.
    fs::remove(dir / "tls/console.key");
    fs::copy_file(dir / "other/tls/console.key", dir / "tls/console.key");
    ASSERT_TRUE(ensureConsoleTLSCert(dir.string(), ev.reporter()).ok());
    EXPECT_NE(slurp(dir / "tls/console.crt"), cert);
    fs::remove_all(dir);
}

TEST(ConsoleTLSCert, NamesAreListedOnce) {
    CertNames n = consoleCertNames("localhost", {"10.0.0.5", "10.0.0.5", "not-an-ip", "192.168.1.2"});
    EXPECT_EQ(n.dnsNames, (std::vector<std::string>{"localhost"}));
    EXPECT_EQ(n.ipAddresses, (std::vector<std::string>{"127.0.0.1", "::1", "10.0.0.5", "192.168.1.2"}));
    n = consoleCertNames("aula-server", {});
    EXPECT_EQ(n.dnsNames, (std::vector<std::string>{"localhost", "aula-server"}));
}
