/*
 * Serves SHGetFolderPathA for the local application-data folder only, creating it when missing and
 * copying its path with the terminating zero.
 */
#include "platform/shell_folders.h"

#include <cstring>
#include <string>

#include "platform/paths.h"
#include "platform/process.h"

HRESULT SHGetFolderPathA(HWND, int folder, HANDLE token, DWORD flags, LPSTR path) {
    if (!path) return E_INVALIDARG;
    // The buffer is emptied first, so every later failure leaves an empty string.
    path[0] = '\0';
    if ((folder & ~CSIDL_FLAG_CREATE) != CSIDL_LOCAL_APPDATA) return E_INVALIDARG;
    if (flags != SHGFP_TYPE_CURRENT && flags != SHGFP_TYPE_DEFAULT) return E_INVALIDARG;
    if (token && !platform::isOpenProcessToken(token)) return E_ACCESSDENIED;
    std::string dir = platform::localAppDataDir();
    // The folder always exists on Windows; here it is made on first use.
    if (!platform::makeDirs(dir)) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    // A path of MAX_PATH bytes or more would not fit with its zero byte.
    if (dir.size() >= MAX_PATH) return HRESULT_FROM_WIN32(206);  // ERROR_FILENAME_EXCED_RANGE
    std::memcpy(path, dir.c_str(), dir.size() + 1);
    return S_OK;
}
