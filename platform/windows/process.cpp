// Starting programs on Windows: CreateProcessW with a command line quoted
// the way the C runtime of the child splits it again, no console window.
#include "platform/process.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/win_error.hpp"

#include <windows.h>

namespace velmio::platform {

namespace {

// One argument as CommandLineToArgvW reads it back: quoted when it holds a
// blank or a quote; backslashes doubled only before a quote.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        if (c == L'"') line.append(slashes * 2 + 1, L'\\');
        else line.append(slashes, L'\\');
        slashes = 0;
        line += c;
    }
    line.append(slashes * 2, L'\\');
    line += L'"';
}

// A bare program name is taken from the system directory first (netsh and
// rundll32 live there), never from the current directory; otherwise the
// name is used as given and searched on the path.
std::wstring resolveProgram(const std::string& program) {
    std::wstring name = windows::widen(program);
    if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
    std::wstring withExe = name;
    if (withExe.size() < 4 || _wcsicmp(withExe.c_str() + withExe.size() - 4, L".exe") != 0) withExe += L".exe";
    wchar_t sys[MAX_PATH];
    UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
        std::wstring candidate = std::wstring(sys, n) + L"\\" + withExe;
        if (::GetFileAttributesW(candidate.c_str()) != INVALID_FILE_ATTRIBUTES) return candidate;
    }
    wchar_t found[MAX_PATH];
    if (::SearchPathW(nullptr, withExe.c_str(), nullptr, MAX_PATH, found, nullptr) > 0) return found;
    return withExe;
}

Result<PROCESS_INFORMATION> spawn(const std::string& program, const std::vector<std::string>& args, DWORD flags) {
    std::wstring exe = resolveProgram(program);
    std::wstring line;
    appendQuoted(line, exe);
    for (const std::string& a : args) {
        line += L' ';
        appendQuoted(line, windows::widen(a));
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // No handle is inherited: the child's standard streams go nowhere.
    if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, flags | CREATE_NO_WINDOW, nullptr,
                          nullptr, &si, &pi))
        return windows::lastError("exec", program);
    return pi;
}

}  // namespace

Error startDetached(const std::string& program, const std::vector<std::string>& args) {
    auto pi = spawn(program, args, DETACHED_PROCESS);
    if (!pi) return pi.error();
    ::CloseHandle(pi->hThread);
    ::CloseHandle(pi->hProcess);
    return {};
}

Result<int> runProgram(const std::string& program, const std::vector<std::string>& args) {
    auto pi = spawn(program, args, 0);
    if (!pi) return pi.error();
    ::CloseHandle(pi->hThread);
    ::WaitForSingleObject(pi->hProcess, INFINITE);
    DWORD code = 0;
    BOOL ok = ::GetExitCodeProcess(pi->hProcess, &code);
    ::CloseHandle(pi->hProcess);
    if (!ok) return windows::lastError("wait", program);
    return int(code);
}

bool standardErrorIsTerminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace velmio::platform
