#pragma once
// The access list of the data directory (security descriptor language):
// protected from its parent's entries (P), full control (FA) for SYSTEM
// (SY) and the Administrators (BA), inherited by files (OI) and folders
// (CI) created inside. Nobody else is named, so nobody else gets in.
namespace velmio::platform::windows {

inline constexpr wchar_t kDataDirAccess[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

}  // namespace velmio::platform::windows
