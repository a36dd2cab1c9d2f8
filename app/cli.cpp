#include "app/cli.hpp"

#include "app/browser.hpp"
#include "app/datadir.hpp"
#include "app/server_mode.hpp"
#include "build_version.hpp"
#include "console/release_check.hpp"
#include "osimage/extract_cli.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"
#include "store/store.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace velmio {

void defineFlags(FlagSet& fs, CliOptions& opt, const std::string& defaultDataDir) {
    fs.stringVar(&opt.dataDir, "data-dir", defaultDataDir, "Cartella dati e configurazioni del server PXE");
    fs.boolVar(&opt.console, "console", false, "Esegui in primo piano da console invece che come Servizio Windows");
    fs.boolVar(&opt.openAdmin, "open-admin", false, "Apre il Pannello Web di Gestione nel browser predefinito");
    fs.intVar(&opt.setHTTPPort, "set-http-port", 0, "Imposta la porta HTTP PXE/API (1-65535) in config.json ed esce");
    fs.intVar(&opt.setAdminPort, "set-admin-port", 0,
              "Imposta la porta Console Web Admin (1-65535) in config.json ed esce");
    fs.stringVar(&opt.extractISO, "extract-iso", "", "Estrae un file .iso nella cartella pxeroot ed esce (test/CLI)");
    fs.stringVar(&opt.releaseManifestURL, "release-manifest-url", kReleaseManifestURL,
                 "Indirizzo del manifest delle versioni pubblicate (vuoto o off: nessun controllo aggiornamenti)");
    fs.stringVar(&opt.releaseDownloadURL, "release-download-url", kReleaseDownloadPageURL,
                 "Pagina di download delle versioni, mostrata dalla Console");
}

namespace {

int runSetPorts(const CliOptions& opt) {
    auto st = Store::NewStore(opt.dataDir);
    if (!st) {
        fmt::print(stderr, "Errore apertura data-dir: {}\n", st.error());
        return 1;
    }
    // Values outside 1-65535 (70000, or 0 for the flag not given) keep
    // that port; the store decides.
    if (Error err = (*st)->SetPorts(opt.setHTTPPort, opt.setAdminPort)) {
        fmt::print(stderr, "Errore salvataggio porte: {}\n", err);
        return 1;
    }
    ServerSettings s = (*st)->GetSettings();
    fmt::print("Porte configurate con successo: HTTP={}, Admin={}\n", s.HTTPPort, s.AdminPort);
    return 0;
}

int runOpenAdmin(const CliOptions& opt) {
    openInBrowser(adminConsoleURL(opt.dataDir));
    return 0;
}


}  // namespace

int runMode(const CliOptions& opt) {
    if (opt.setHTTPPort > 0 || opt.setAdminPort > 0) return runSetPorts(opt);
    if (opt.openAdmin) return runOpenAdmin(opt);
    if (!opt.extractISO.empty()) return runExtractISOMode(opt.extractISO, opt.dataDir);
    ReleaseEndpoints release{releaseURLSetting(opt.releaseManifestURL), trimmed(opt.releaseDownloadURL)};
    return runServerMode(opt.dataDir, opt.console, release);
}

int runMain(int argc, char** argv) {
    // On every start, before the flags: this also moves the directory of
    // the older layout into place when -data-dir points elsewhere.
    const char* base = std::getenv("ProgramData");
    std::string defDir = defaultDataDir(base ? base : "");

    CliOptions opt;
    FlagSet fs;
    defineFlags(fs, opt, defDir);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::string program = argc > 0 && argv[0] ? argv[0] : "velmio-server";

    FlagSet::ParseResult r = fs.parse(args);
    if (r.outcome == FlagSet::Outcome::Help) {
        std::fputs(fs.usage(program).c_str(), stderr);
        return 0;
    }
    if (r.outcome == FlagSet::Outcome::Error) {
        fmt::print(stderr, "{}\n{}", r.error, fs.usage(program));
        return 2;
    }
    // Arguments after the flags are ignored. Every mode opens the store,
    // which creates what is missing of the data directory; the directory
    // itself is made first, private where the system needs it said (a
    // failure shows when the store opens).
    (void)platform::makeDataDir(opt.dataDir, 0755);
    return runMode(opt);
}

}  // namespace velmio
