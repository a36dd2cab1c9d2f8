// The console's ISO imports: from a path on the server and by upload. Both
// extract into the boot root within the request and share one guard, so
// two imports never write the boot root at the same time.
#include "osimage/extract.hpp"
#include "osimage/os_image.hpp"
#include "platform/fs.hpp"
#include "platform/http_json.hpp"
#include "platform/http_reply.hpp"
#include "platform/multipart.hpp"
#include "platform/utf8.hpp"
#include "store/store.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <memory>
#include <utility>

namespace velmio {

namespace bj = boost::json;

namespace {

constexpr std::size_t kMaxImportPathBody = 1 << 20;
constexpr std::size_t kUploadBuffer = 1 << 20;
constexpr const char* kImportBusy = "Un'altra importazione ISO è già in corso.";

// Runs f when the scope ends, on every path out of it.
template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() { f_(); }

private:
    F f_;
};

void replyVersion(http::ResponseWriter& w, const std::string& version) {
    http::writeJSON(w, 200, bj::object{{"ok", true}, {"version", version}});
}

// The last element of a path, trailing separators ignored: "" gives ".",
// "/" gives "/".
std::string baseName(std::string_view p) {
    const auto seps = platform::kPathSeparators;
    if (p.empty()) return ".";
    while (p.size() > 1 && seps.find(p.back()) != std::string_view::npos) p.remove_suffix(1);
    if (p.size() == 1 && seps.find(p[0]) != std::string_view::npos) return std::string(p);
    auto slash = p.find_last_of(seps);
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The "iso_path" member of the body. Absent or null keeps it empty; a body
// that is not one JSON object (or null), or a member of another type, is
// invalid.
bool decodeImportPath(const bj::value& v, std::string& out) {
    if (v.is_null()) return true;
    if (!v.is_object()) return false;
    const bj::value* m = v.get_object().if_contains("iso_path");
    if (!m || m->is_null()) return true;
    if (!m->is_string()) return false;
    out = std::string(m->get_string());
    return true;
}

// A path pasted from a file manager often keeps its quotes.
std::string cleanImportPath(std::string_view raw) {
    std::string_view p = trimSpace(raw);
    while (!p.empty() && p.front() == '"') p.remove_prefix(1);
    while (!p.empty() && p.back() == '"') p.remove_suffix(1);
    return std::string(p);
}

// Copies the current part, piece by piece, into a new file at path.
Error copyPartToFile(http::MultipartReader& mr, const std::string& path) {
    auto file = platform::createExclusive(path, 0644);
    if (!file) return file.error();
    auto buf = std::make_unique<char[]>(kUploadBuffer);
    for (;;) {
        auto n = mr.read(buf.get(), kUploadBuffer);
        if (!n) return n.error();
        if (*n == 0) break;
        if (Error e = file->writeAll(std::string_view(buf.get(), *n))) return e;
    }
    return file->close();
}

}  // namespace

void OSImageService::handleImportISOPath(http::Request& r, http::ResponseWriter& w) {
    std::string rawPath;
    auto body = http::readJSONBody(r, kMaxImportPathBody);
    if (!body || !decodeImportPath(*body, rawPath)) {
        http::replyError(w, 400, "Richiesta non valida");
        return;
    }
    // An administrator names a file on this machine: opening whatever
    // they name is the point of the route.
    const std::string isoPath = cleanImportPath(rawPath);
    if (auto info = platform::statPath(isoPath); !info || info->isDir()) {
        http::replyError(w, 400, fmt::format("File ISO non trovato sul server: {}", isoPath));
        return;
    }

    if (!beginImport("Estrazione file di boot PXE dal file ISO in corso...")) {
        http::replyError(w, 409, kImportBusy);
        return;
    }
    ScopeExit idle([this] { endImport(); });

    const std::string name = baseName(isoPath);
    auto version = ExtractPXEAssetsFromISO(isoPath, store_->PXERoot());
    if (!version) {
        store_->AddEvent("error", fmt::format("Errore importazione ISO {}: {}", name, version.error().text()));
        http::replyError(w, 400, version.error().text());
        return;
    }
    (void)store_->SetActiveISO(*version, name);
    store_->AddEvent("info", fmt::format("Immagine PXE pronta: {} (versione {})", name, *version));
    replyVersion(w, *version);
}

void OSImageService::handleUploadISO(http::Request& r, http::ResponseWriter& w) {
    if (!beginImport("Caricamento ed estrazione file .ISO in corso...")) {
        http::replyError(w, 409, kImportBusy);
        return;
    }
    ScopeExit idle([this] { endImport(); });

    auto mr = http::MultipartReader::forRequest(r);
    if (!mr) {
        http::replyError(w, 400, "Formato caricamento multipart non valido");
        return;
    }

    const std::string isosDir = store_->DataDir() + "/isos";
    const std::string staging = isosDir + "/upload_staging.iso";
    const std::string active = isosDir + "/active.iso";
    // Declared after the guard, so it runs first: the staging file is gone
    // before another import may start.
    ScopeExit dropStaging([&staging] { (void)platform::removePath(staging); });

    for (;;) {
        auto more = mr->next();
        if (!more) {
            http::replyError(w, 400, more.error().text());
            return;
        }
        if (!*more) {
            http::replyError(w, 400, "Nessun file .ISO ricevuto");
            return;
        }
        if (mr->part().formName == "iso") break;
    }
    std::string displayName = baseName(mr->part().fileName);
    if (displayName == ".") displayName = "velmio-os.iso";

    if (Error e = platform::makeDirAll(isosDir, 0755)) {
        http::replyError(w, 500, e.text());
        return;
    }
    if (Error e = copyPartToFile(*mr, staging)) {
        http::replyError(w, 500, e.text());
        return;
    }

    auto version = ExtractPXEAssetsFromISO(staging, store_->PXERoot());
    if (!version) {
        store_->AddEvent("error",
                         fmt::format("Errore estrazione ISO caricata ({}): {}", displayName, version.error().text()));
        http::replyError(w, 400, version.error().text());
        return;
    }

    // The image is kept for the preconfigured USB export. rename replaces
    // an older active.iso in one step, so an export never finds it missing.
    if (Error e = platform::renamePath(staging, active))
        store_->AddEvent("warn", fmt::format("Impossibile conservare active.iso per export USB: {}", e.text()));
    (void)store_->SetActiveISO(*version, displayName);
    store_->AddEvent("info", fmt::format("Immagine PXE caricata ed estratta con successo: {} (versione {})",
                                         displayName, *version));
    replyVersion(w, *version);
}

}  // namespace velmio
