#pragma once
// A realistic document with n workstations, for the store benchmarks and the
// crash-safety loop: every workstation has a name, a group, a full custom
// profile and contact data, as after some weeks of use.
#include "store/records.hpp"

#include <fmt/format.h>

#include <string>

namespace velmio::benchdoc {

inline std::string macFor(int i) {
    return fmt::format("02:00:00:{:02X}:{:02X}:{:02X}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
}

inline persistedData makeDocument(int n) {
    persistedData d;
    for (int g = 0; g < 10; ++g) {
        GroupRecord gr;
        gr.ID = fmt::format("aula {}", g);
        gr.Name = fmt::format("Aula {}", g);
        gr.PXEMode = "inherit";
        gr.Profile = d.Global;
        d.Groups[gr.ID] = gr;
    }
    for (int i = 0; i < n; ++i) {
        ClientRecord c;
        c.MAC = macFor(i);
        c.Name = fmt::format("Postazione {}", i);
        c.Group = fmt::format("Aula {}", i % 10);
        c.Hostname = fmt::format("pc-{}", i);
        c.Notes = "piano terra";
        c.PXEMode = "inherit";
        c.Custom = d.Global;
        c.HasLastUsed = true;
        c.LastUsedServer = "rds01.scuola.local";
        c.LastUsedDomain = "SCUOLA";
        c.LastUsedUser = fmt::format("studente{}", i);
        c.LastIP = fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
        c.LastVersion = "2.4.1";
        c.LastArch = "UEFI 64-bit";
        c.LastSeen = "2026-12-21T08:15:00Z";
        c.BootCount = i % 300;
        d.Clients[c.MAC] = c;
    }
    return d;
}

}  // namespace velmio::benchdoc
