// Lines on standard error: plain in a terminal, with the syslog priority of
// their level for the journal.
#include "app/stderr_log.hpp"

#include <gtest/gtest.h>

namespace velmio {
namespace {

TEST(StderrLine, JournalPrefixesEveryLineWithTheLevelsPriority) {
    const struct {
        const char* level;
        const char* text;
        const char* journal;
        const char* plain;
    } cases[] = {
        {"info", "[info] pronta", "<6>[info] pronta\n", "[info] pronta\n"},
        {"warn", "[warn] porta occupata", "<4>[warn] porta occupata\n", "[warn] porta occupata\n"},
        {"error", "Errore avvio server: x", "<3>Errore avvio server: x\n", "Errore avvio server: x\n"},
        {"debug", "altro", "<6>altro\n", "altro\n"},
        {"error", "riga 1\nriga 2", "<3>riga 1\n<3>riga 2\n", "riga 1\nriga 2\n"},
        {"warn", "a capo finale\n", "<4>a capo finale\n", "a capo finale\n"},
        {"info", "", "<6>\n", "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(stderrLine(c.level, c.text, true), c.journal);
        EXPECT_EQ(stderrLine(c.level, c.text, false), c.plain);
    }
}

}  // namespace
}  // namespace velmio
