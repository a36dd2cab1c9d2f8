// The data directory: made with its parents when missing, left alone when
// present, and on Windows private to SYSTEM and the Administrators.
#include "platform/fs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#ifdef _WIN32
#include "platform/windows/data_dir_access.hpp"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#endif

namespace velmio::platform {
namespace {

namespace sfs = std::filesystem;

// Runs makeDataDir on a scratch tree under the system's temporary directory, made anew for each
// test and named after it. The call returns an error value that is true on failure, so
// ASSERT_FALSE means the directory was made or accepted. The first test covers creation, a
// repeated call and a failure on every platform. On Windows the access list is then read back as
// text and compared with kDataDirAccess, whose own entries are checked one by one; elsewhere the
// mode bits are compared.
class DataDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = sfs::temp_directory_path() /
               ("velmio-datadir-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A run that died before TearDown leaves its tree behind, and the "first" call would then
        // find the directory already present.
        sfs::remove_all(base);
        sfs::create_directories(base);
    }
    void TearDown() override { sfs::remove_all(base); }
    sfs::path base;
};

#ifdef _WIN32
// The access list of path as security descriptor text ("" when unreadable).
std::wstring accessListOf(const sfs::path& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Windows allocates the descriptor and leaves it to the caller to release with LocalFree. The
    // list is read through sd alone, so the separate owner, group and list pointers stay null.
    if (::GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return L"";
    LPWSTR text = nullptr;
    std::wstring out;
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                               nullptr)) {
        // The text is copied out first, because the buffer is also the caller's and is released
        // next.
        out = text;
        ::LocalFree(text);
    }
    ::LocalFree(sd);
    return out;
}
#endif

TEST_F(DataDirTest, MadeWithItsParentsWhenMissingAndLeftAloneWhenPresent) {
    sfs::path dir = base / "ProgramData" / "VelmioServer";
    // Neither ProgramData nor VelmioServer exists yet, so a call that made only the last level
    // would fail here.
    ASSERT_FALSE(makeDataDir(dir.string(), 0755)) << "first";
    EXPECT_TRUE(sfs::is_directory(dir));
    // This file shows whether the second call emptied or remade the directory.
    std::ofstream(dir / "config.json") << "{}";
    EXPECT_FALSE(makeDataDir(dir.string(), 0755)) << "again";
    EXPECT_TRUE(sfs::exists(dir / "config.json"));

    // A regular file where a parent must be makes creation fail whatever rights the test runs
    // with, root included.
    std::ofstream(base / "file") << "x";
    EXPECT_TRUE(makeDataDir((base / "file" / "VelmioServer").string(), 0755)) << "below a file";
}

#ifdef _WIN32
bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
    BYTE buf[SECURITY_MAX_SID_SIZE];
    // The size goes in as the buffer's capacity and comes back as the length of the SID written.
    DWORD n = sizeof buf;
    return ::CreateWellKnownSid(type, nullptr, buf, &n) && ::EqualSid(sid, buf);
}

// The list itself: protected from the parent's entries, and exactly two
// entries, full control inherited by files and folders, for SYSTEM and
// the Administrators.
TEST(DataDirAccess, OnlySystemAndAdministratorsInheritedBelow) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(windows::kDataDirAccess, SDDL_REVISION_1, &sd,
                                                                       nullptr));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    // Both are needed: a list that is present but null grants everyone full access, and AceCount
    // could not be read from it.
    ASSERT_TRUE(present && dacl);
    // Ends the test on any other count, since expected has just two elements to index.
    ASSERT_EQ(dacl->AceCount, 2);
    WELL_KNOWN_SID_TYPE expected[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid};
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, &ace));
        // Access entries of any type begin with the same header, so AceType can be read through
        // this cast before the type is known. SidStart is the first word of a SID stored inside
        // the entry, hence its address serves as the SID.
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << i;
        EXPECT_EQ(allowed->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) << i;
        EXPECT_EQ(allowed->Mask, DWORD(FILE_ALL_ACCESS)) << i;
        EXPECT_TRUE(isWellKnown(&allowed->SidStart, expected[i])) << i;
    }
    ::LocalFree(sd);
}

// Wine keeps no access lists on disk (it maps them onto the Linux mode),
// so the list read back is Windows' own only.
bool underWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST_F(DataDirTest, NewDirectoryCarriesTheListAndExistingOneKeepsItsOwn) {
    if (underWine()) GTEST_SKIP() << "Wine keeps no access lists on disk";
    sfs::path dir = base / "VelmioServer";
    ASSERT_FALSE(makeDataDir(dir.string(), 0755));
    // Compared as text, so the order of the entries and the spelling of the rights must match the
    // constant exactly.
    EXPECT_EQ(accessListOf(dir), windows::kDataDirAccess);
    sfs::create_directories(base / "existing");
    // Made by the standard library, this directory has whatever list it got from its parent, so it
    // is recorded rather than assumed.
    std::wstring before = accessListOf(base / "existing");
    ASSERT_FALSE(makeDataDir((base / "existing").string(), 0755));
    EXPECT_EQ(accessListOf(base / "existing"), before);
}
#else
TEST_F(DataDirTest, ExistingDirectoryKeepsItsMode) {
    sfs::create_directories(base / "existing");
    // 0700 differs from the 0755 asked for below, so a mode change on an existing directory would
    // show.
    sfs::permissions(base / "existing", sfs::perms::owner_all);
    ASSERT_FALSE(makeDataDir((base / "existing").string(), 0755));
    // The mask drops the set-id and sticky bits and leaves the nine permission bits.
    EXPECT_EQ(sfs::status(base / "existing").permissions() & sfs::perms::all, sfs::perms::owner_all);
}
#endif

}  // namespace
}  // namespace velmio::platform
