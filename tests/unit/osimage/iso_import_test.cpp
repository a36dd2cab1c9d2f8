// The console's ISO imports driven through their handlers: the path import
// and the streamed upload, their replies, events, the import guard and the
// files left in isos/.
#include "../console/state_fixture.hpp"
#include "../file_attrs.hpp"
#include "iso_builder.hpp"

#include <cstring>
#include <fstream>
#include <iterator>

namespace velmio::testing {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Compared as part of the exact reply body, so it must match the handler's text letter for letter.
constexpr const char* kBusy = "Un'altra importazione ISO è già in corso.";

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison and not as a crash.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// One form-data part; fileName nullptr leaves the filename parameter out.
std::string part(const std::string& name, const char* fileName, const std::string& data) {
    // The delimiter is two dashes plus the boundary named in kMultipartType; change one and the
    // other must follow.
    std::string h = "--B0undary\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    // An empty string still writes filename="", which is a different request from leaving the
    // parameter out.
    if (fileName) h += std::string("; filename=\"") + fileName + "\"";
    // The CRLF after the data belongs to the next delimiter, so it must not end up in the stored
    // image.
    return h + "\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}
std::string closing() { return "--B0undary--\r\n"; }
constexpr const char* kMultipartType = "multipart/form-data; boundary=B0undary";

// A body handed out in small pieces; at the first read it notes what the
// import guard said, which shows the guard is held while the body arrives.
class WatchedBody : public http::BodySource {
public:
    WatchedBody(OSImageService& c, std::string data) : c_(c), data_(std::move(data)) {}
    // Returns at most 4096 bytes however large the buffer is, so the handler has to cope with
    // short reads. Once the data is used up k is 0, which signals the end of the body.
    Result<std::size_t> read(char* buf, std::size_t n) override {
        if (!seen) {
            seen = true;
            const auto st = c_.importStatus();
            importing = st.importing;
            message = st.message;
        }
        // pos_ grows only by k, which is at most what remains, so the subtraction cannot wrap
        // around.
        std::size_t k = std::min({n, std::size_t(4096), data_.size() - pos_});
        std::memcpy(buf, data_.data() + pos_, k);
        pos_ += k;
        return k;
    }
    bool seen = false, importing = false;
    std::string message;

private:
    // Held by reference, so the service must outlive the body.
    OSImageService& c_;
    std::string data_;
    std::size_t pos_ = 0;
};

using ImportMethod = void (OSImageService::*)(http::Request&, http::ResponseWriter&);

// importPath and upload build a request for one handler each, and both pass it to finish, which
// runs it and checks what holds for any reply.
class ISOImport : public ConsoleFixture {
protected:
    fs::path isos() const { return fs::path(dir) / "isos"; }
    fs::path pxe() const { return fs::path(dir) / "pxeroot"; }

    // Calls the handler through a member pointer and returns the status, raw text and parsed JSON.
    // It expects the guard to be free afterwards, so a test that holds the guard itself must call
    // the handler directly.
    Reply finish(ImportMethod m, http::Request& r) {
        http::ResponseRecorder w;
        (ctl->osImage().*m)(r, w);
        Reply out{w.code, {}, w.body};
        std::string err;
        EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
        EXPECT_TRUE(json::parse(w.body, out.json, err)) << w.body;
        // Whatever happened, the guard is idle once the handler is done.
        EXPECT_FALSE(ctl->osImage().importStatus().importing);
        EXPECT_EQ(ctl->osImage().importStatus().message, "");
        return out;
    }
    Reply importPath(const std::string& body) {
        http::Request r;
        r.method = "POST";
        r.setBody(body);
        return finish(&OSImageService::handleImportISOPath, r);
    }
    Reply upload(const std::string& body, const std::string& contentType = kMultipartType) {
        http::Request r;
        r.method = "POST";
        r.headers.set("Content-Type", contentType);
        r.setBody(body);
        return finish(&OSImageService::handleUploadISO, r);
    }
    // at() throws when the key is missing, so calling this on a success reply fails the test.
    static std::string error(const Reply& r) { return std::string(r.json.at("error").as_string()); }
    // ASSERT_TRUE returns from the enclosing function on failure, which is why this has to return
    // void. The guard stays taken for the rest of the test.
    void setBusy(const char* msg) { ASSERT_TRUE(ctl->osImage().beginImport(msg)); }
    std::vector<std::string> isosFiles() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(isos())) out.push_back(e.path().filename().string());
        // directory_iterator gives no fixed order, so the names are sorted before they are
        // compared.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ISOImport, PathImportRefusesBadRequestsBeforeTakingTheGuard) {
    // A folder with an .iso name exists on disk but is still reported as not found: the path must
    // lead to a file.
    fs::create_directory(fs::path(dir) / "folder.iso");
    const std::string folder = (fs::path(dir) / "folder.iso").string();
    struct Case {
        std::string body, error;
    } cases[] = {
        {"{", "Richiesta non valida"},
        {"[\"/x.iso\"]", "Richiesta non valida"},
        {"{\"iso_path\": 5}", "Richiesta non valida"},
        {"{\"iso_path\": \"/nowhere/a.iso\"}", "File ISO non trovato sul server: /nowhere/a.iso"},
        {"{\"iso_path\": \"  \\\"/nowhere/b.iso\\\" \"}", "File ISO non trovato sul server: /nowhere/b.iso"},
        {"{}", "File ISO non trovato sul server: "},
        {json::encodeCompact(bj::object{{"iso_path", folder}}), "File ISO non trovato sul server: " + folder},
    };
    for (const auto& c : cases) {
        auto r = importPath(c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        // Compares the whole body, including the trailing newline. The quoted /nowhere/b.iso case
        // shows that the message holds the path after spaces and quotes have been stripped.
        EXPECT_EQ(r.text, json::encodeCompact(bj::object{{"error", c.error}, {"ok", false}}) + "\n") << c.body;
    }
    EXPECT_EQ(events(), std::vector<std::string>{});
}

TEST_F(ISOImport, QuotedPathWithSpacesIsImportedWhereItLies) {
    // The version expected below is the file name without its last extension, so the dot inside
    // 2.4 stays.
    const fs::path iso = fs::path(dir) / "my os-2.4.iso";
    writeFile(iso, isotest::bootImage("p").bytes);
    // Whitespace surrounds an uneven set of quotes, two before the path and one after. The outer
    // characters must go while the space inside the file name stays.
    bj::object body{{"iso_path", " \t\"\"" + iso.string() + "\" \n"}};
    auto r = importPath(json::encodeCompact(body));
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.text, "{\"ok\":true,\"version\":\"my os-2.4\"}\n");
    EXPECT_EQ(readFile(pxe() / "boot" / "vmlinuz"), "p:vmlinuz");
    EXPECT_EQ(events(), std::vector<std::string>{"info Immagine PXE pronta: my os-2.4.iso (versione my os-2.4)"});
    auto s = store->GetSettings();
    EXPECT_EQ(s.ActiveISOName, "my os-2.4.iso");
    EXPECT_EQ(s.ActiveISOVersion, "my os-2.4");
    EXPECT_FALSE(s.ActiveISOImported.empty());
    // A path import reads the image in place: the source is neither moved nor deleted, and no copy
    // appears in isos/.
    EXPECT_TRUE(fs::exists(iso));
    EXPECT_EQ(isosFiles(), std::vector<std::string>{});
}

TEST_F(ISOImport, PathImportExtractionFailureIsAnErrorEvent) {
    // Together with the settings written next, this plays an earlier import whose active name must
    // survive the failure.
    writeFile(pxe() / "version.txt", "old\n");
    (void)store->SetActiveISO("old", "old.iso");
    const fs::path iso = fs::path(dir) / "broken.iso";
    // The first volume descriptor occupies bytes 32768 to 34815, so 40000 bytes are enough to read
    // it. The import therefore fails on the content and not on the length.
    writeFile(iso, std::string(40000, 'x'));
    auto r = importPath(json::encodeCompact(bj::object{{"iso_path", iso.string()}}));
    EXPECT_EQ(r.status, 400);
    const std::string err = error(r);
    EXPECT_FALSE(err.empty());
    // The reader's wording is not fixed here, but the reply and the event must carry the same
    // text.
    EXPECT_EQ(events(), std::vector<std::string>{"error Errore importazione ISO broken.iso: " + err});
    EXPECT_EQ(store->GetSettings().ActiveISOName, "old.iso");
}

TEST_F(ISOImport, BusyGuardRefusesBothRoutesAndLeavesTheRunningImportAlone) {
    setBusy("Caricamento ed estrazione file .ISO in corso...");
    // Stands in for the half-written file of the running upload, which a refused request must not
    // truncate or remove.
    writeFile(isos() / "upload_staging.iso", "first upload in progress");
    const fs::path iso = fs::path(dir) / "a.iso";
    writeFile(iso, isotest::bootImage("a").bytes);

    for (ImportMethod m : {&OSImageService::handleImportISOPath, &OSImageService::handleUploadISO}) {
        http::Request r;
        r.method = "POST";
        r.headers.set("Content-Type", kMultipartType);
        // Both requests would be valid on a free guard, so a 409 can only come from the guard
        // being held.
        r.setBody(m == &OSImageService::handleUploadISO
                      ? part("iso", "b.iso", isotest::bootImage("b").bytes) + closing()
                      : json::encodeCompact(bj::object{{"iso_path", iso.string()}}));
        http::ResponseRecorder w;
        (ctl->osImage().*m)(r, w);
        EXPECT_EQ(w.code, 409);
        EXPECT_EQ(w.body, std::string("{\"error\":\"") + kBusy + "\",\"ok\":false}\n");
    }
    // The refused handlers do not own the guard, so they must leave both the flag and the first
    // import's message as they were.
    EXPECT_TRUE(ctl->osImage().importStatus().importing);
    EXPECT_EQ(ctl->osImage().importStatus().message, "Caricamento ed estrazione file .ISO in corso...");
    EXPECT_EQ(readFile(isos() / "upload_staging.iso"), "first upload in progress");
    EXPECT_FALSE(fs::exists(pxe() / "boot" / "vmlinuz"));
    EXPECT_EQ(events(), std::vector<std::string>{});
}

TEST_F(ISOImport, UploadStreamsTheImageIntoActiveISO) {
    const std::string image = isotest::bootImage("up").bytes;
    http::Request r;
    r.method = "POST";
    r.headers.set("Content-Type", kMultipartType);
    // The text before the first delimiter and the part named note both have to be skipped. The
    // image is 24 blocks of 2048, or 49152 bytes, so at 4096 per read it arrives in at least
    // twelve pieces.
    WatchedBody body(ctl->osImage(), "preamble\r\n" + part("note", nullptr, "skipped") +
                               part("iso", "velmio-2612.iso", image) + closing());
    // The request gets the address of a local, so body must stay alive until finish has returned.
    r.setBodySource(&body);
    auto reply = finish(&OSImageService::handleUploadISO, r);

    ASSERT_EQ(reply.status, 200) << reply.text;
    // seen is checked too, because importing would also be false if the handler had not read the
    // body at all.
    EXPECT_TRUE(body.seen && body.importing);
    EXPECT_EQ(body.message, "Caricamento ed estrazione file .ISO in corso...");
    // Without version.txt the version comes from the staging file's name.
    EXPECT_EQ(reply.text, "{\"ok\":true,\"version\":\"upload_staging\"}\n");
    EXPECT_EQ(readFile(pxe() / "live" / "filesystem.squashfs"), "up:squashfs");
    // The staging file must be gone by now, with active.iso in its place.
    EXPECT_EQ(isosFiles(), std::vector<std::string>{"active.iso"});
    // A byte-for-byte match shows that no part header or closing CRLF leaked into the image.
    EXPECT_EQ(readFile(isos() / "active.iso"), image);
    if (testfiles::kFilesHaveModes) {
        // Octal 0020 is the group write bit, which must be off; platforms without such modes skip
        // the check.
        EXPECT_EQ(testfiles::modeOf(isos() / "active.iso") & 0020u, 0u);
    }
    EXPECT_EQ(events(), std::vector<std::string>{
                            "info Immagine PXE caricata ed estratta con successo: velmio-2612.iso (versione upload_staging)"});
    auto s = store->GetSettings();
    // The name shown to users is the one the client sent, not active.iso, the name on disk.
    EXPECT_EQ(s.ActiveISOName, "velmio-2612.iso");
    EXPECT_EQ(s.ActiveISOVersion, "upload_staging");
}

TEST_F(ISOImport, UploadWithoutFileNameIsNamedVelmioOS) {
    // A version file takes precedence over the staging file's name, and its newline is cut off.
    // The test image brings no version.txt of its own, so this one stays.
    writeFile(pxe() / "version.txt", "2612201200\n");
    fs::remove_all(isos());  // made again on demand
    // The cast gives both list elements the type const char*, without which the loop would not
    // compile. The second round also uploads over the active.iso left by the first.
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        auto r = upload(part("iso", name, isotest::bootImage("n").bytes) + closing());
        ASSERT_EQ(r.status, 200) << r.text;
        EXPECT_EQ(r.text, "{\"ok\":true,\"version\":\"2612201200\"}\n");
        EXPECT_EQ(store->GetSettings().ActiveISOName, "velmio-os.iso");
    }
    EXPECT_EQ(isosFiles(), std::vector<std::string>{"active.iso"});
}

TEST_F(ISOImport, UploadFailuresKeepThePreviousActiveImage) {
    writeFile(isos() / "active.iso", "previous image");
    const std::string junk(40000, 'j');
    struct Case {
        const char* what;
        std::string contentType, body;
        // A body that breaks off before the iso part is a bad request, 400. One that breaks off
        // while the image is being copied gives 500. The first cut, at 30 bytes, falls inside the
        // part's headers; the second, at 20000, falls inside the 40000 bytes of data.
        int status;
        std::string error;  // empty: only checked to be non-empty
    } cases[] = {
        {"not multipart", "application/json", "{}", 400, "Formato caricamento multipart non valido"},
        {"no boundary", "multipart/form-data", "", 400, "Formato caricamento multipart non valido"},
        {"no iso part", kMultipartType, part("file", "a.iso", junk) + closing(), 400, "Nessun file .ISO ricevuto"},
        {"empty form", kMultipartType, closing(), 400, "Nessun file .ISO ricevuto"},
        {"cut before the part", kMultipartType, part("note", nullptr, "x").substr(0, 30), 400, ""},
        {"cut inside the image", kMultipartType, part("iso", "a.iso", junk).substr(0, 20000), 500, ""},
        {"not an image", kMultipartType, part("iso", "junk.iso", junk) + closing(), 400, ""},
    };
    for (const auto& c : cases) {
        auto r = upload(c.body, c.contentType);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.json.at("ok"), false) << c.what;
        if (!c.error.empty()) EXPECT_EQ(error(r), c.error) << c.what;
        else EXPECT_FALSE(error(r).empty()) << c.what;
        // The cases share one folder, so a staging file left behind by a failure would show here.
        EXPECT_EQ(isosFiles(), std::vector<std::string>{"active.iso"}) << c.what;
    }
    EXPECT_EQ(readFile(isos() / "active.iso"), "previous image");
    // Only the extraction failure is an event.
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    // rfind with position 0 tests for a prefix; the reader's own message after it is left open.
    EXPECT_EQ(ev[0].rfind("error Errore estrazione ISO caricata (junk.iso): ", 0), 0u) << ev[0];
    EXPECT_EQ(store->GetSettings().ActiveISOName, "");
}

TEST_F(ISOImport, UploadIntoAnUnusableIsosFolderIsAServerError) {
    fs::remove_all(isos());
    // A plain file under the folder's name makes it impossible to create or write into. The
    // request itself is well formed, hence 500 and not 400.
    writeFile(isos(), "a file where the folder should be");
    auto r = upload(part("iso", "a.iso", isotest::bootImage("a").bytes) + closing());
    EXPECT_EQ(r.status, 500);
    EXPECT_FALSE(error(r).empty());
    EXPECT_FALSE(fs::exists(pxe() / "boot" / "vmlinuz"));
}

}  // namespace
}  // namespace velmio::testing
