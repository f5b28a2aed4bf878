// Starting programs in their Win32 form: the system version, CreateProcessA
// and ShellExecuteA. The running process itself is in platform/process.h.
//
// Programs are always started directly, never through a shell: a command line
// is split into arguments by the Windows rules for quotes and backslashes, so
// no text in it can run a command of its own. Children start with an empty
// signal mask, default signal dispositions and none of the caller's open files
// beyond standard input, output and error.
#pragma once

#include <string>
#include <vector>

#include "platform/win32_types.h"

struct HWND__;
typedef HWND__* HWND;
struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;

struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
};

constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

// Reports a current system: major version 10. Fails with
// ERROR_INVALID_PARAMETER unless the size field holds the record's size.
BOOL GetVersionExA(OSVERSIONINFOA* info);

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};

struct STARTUPINFOA {
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;
    LPSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;

// Starts `applicationName` (or, when it is null, the first word of
// `commandLine`) with the arguments of `commandLine`, the first of which is
// the program's own argv[0]. Windows-style paths ("C:\...") are mapped onto
// the prefix. `environment` is null (the caller's) or a block of "NAME=value"
// texts, each ending in a zero, with one more zero at the end;
// `currentDirectory` null keeps the caller's. CREATE_NEW_PROCESS_GROUP puts
// the child into a process group of its own. Handles are never inherited.
// The child is reaped in the background; the handles of `processInfo` are
// null, its process identifier is the child's. Nonzero on success; on failure
// GetLastError() tells why (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED,
// ERROR_BAD_EXE_FORMAT, ...).
//
// The program must be a regular file. One without the user's execute bit
// that belongs to the user gets that bit, as a downloaded program is runnable
// on Windows; one that is neither executable nor the user's is refused.
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine,
                    SECURITY_ATTRIBUTES* processAttributes, SECURITY_ATTRIBUTES* threadAttributes,
                    BOOL inheritHandles, DWORD creationFlags, LPVOID environment,
                    LPCSTR currentDirectory, STARTUPINFOA* startupInfo,
                    PROCESS_INFORMATION* processInfo);

constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;

// Failure values of ShellExecuteA (success is any value above 32).
constexpr int SE_ERR_FNF = 2;
constexpr int SE_ERR_PNF = 3;
constexpr int SE_ERR_ACCESSDENIED = 5;
constexpr int SE_ERR_OOM = 8;
constexpr int SE_ERR_NOASSOC = 31;

// Starts `file` with `parameters` as its arguments (split by the Windows
// rules; the program's argv[0] is `file`). The verbs null, "open" and "runas"
// start the program under the same rules as CreateProcessA; others give
// SE_ERR_NOASSOC. "runas" starts it directly when the caller is root or may
// write the installation's folder (platform::setInstallationDir), and
// through pkexec otherwise; it returns once
// pkexec has started the program, or with SE_ERR_ACCESSDENIED when pkexec is
// missing or the user declines. Returns a value above 32 on success, else
// the Windows error number (2, 3, 5, 8, 11, 31).
HINSTANCE ShellExecuteA(HWND owner, LPCSTR operation, LPCSTR file, LPCSTR parameters,
                        LPCSTR directory, int showCommand);

namespace platform {

// The folder of the installation's files, whose write access decides whether
// ShellExecuteA's "runas" must ask for elevation: the application says
// which it is. Native path; empty (the default) when unknown, and then
// elevation is asked for.
void setInstallationDir(const std::string& dir);

// The arguments of a Windows command line. The first word is a program name:
// double quotes in it open and close quoted parts and are dropped, it ends at
// the first blank or tab outside quotes, and backslashes in it are plain.
// The other words follow the C runtime's rules: blanks and tabs outside
// quotes separate them; 2n backslashes before a double quote give n
// backslashes and the quote opens or closes a quoted part, 2n+1 give n
// backslashes and a literal quote; two double quotes inside a quoted part
// give one literal quote; other backslashes are plain.
std::vector<std::string> splitCommandLine(const std::string& commandLine);

// The same rules for a text that holds arguments only (no program name), as
// ShellExecuteA's parameters do.
std::vector<std::string> splitArguments(const std::string& arguments);

}  // namespace platform
