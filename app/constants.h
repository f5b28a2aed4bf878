// Product-specific names: company and product words, registry locations,
// configuration keys and file names.
#pragma once

#include <string>

namespace kestrelon {

// Each of these is a std::string built during dynamic initialisation. Code that runs inside
// another file's static initialisers should not rely on them being constructed yet.
extern const std::string COMPANY_NAME;
extern const std::string PRODUCT_NAME;
// This is a relative key path with no hive, so callers supply the root key.
extern const std::string REGISTRY_ROOT;
extern const std::string PRIMARY_VALUE;
extern const std::string VERTICALS_KEY;
extern const std::string VERTICAL_KEY;
extern const std::string CMDLINE_VALUE;
extern const std::string ABORT_UPDATE_LOOP;
extern const std::string UPDATE_LOOP_DELAY;
extern const std::string EMPTY_TEXT;
extern const std::string UNINSTALL_KEY;
extern const std::string UNINSTALL_STRING;
extern const std::string UNINSTALLER_FILE;
extern const std::string SILENT_SWITCH;
// The proxy settings are read from this key, machine-wide first and then per user.
extern const std::string INTERNET_SETTINGS_KEY;
extern const std::string PROXY_SERVER;
extern const std::string PROXY_ENABLE;
extern const std::string DLL_FILE;
extern const std::string ICON_FILE;
extern const std::string PRODUCT_TITLE;
// This name and LOG_EXTENSION make up the log file's name in the temporary directory.
extern const std::string LOG_BASE_NAME;
extern const std::string LOG_EXTENSION;
extern const std::string SHOW_BALLOON;
extern const std::string LAUNCH_ON_STARTUP;
extern const std::string SHOW_TRAY_ICON;
extern const std::string DOWNLOADER_URL;
extern const std::string DOWNLOADER_RUN_PERIOD;
extern const std::string DOWNLOADER_NOTIFY_PERIOD;
extern const std::string BASE_NAME;
extern const std::string MANIFEST_SUFFIX;
extern const std::string MANIFEST_EXTENSION;
extern const std::string INSTALLER_SUFFIX;
extern const std::string INSTALLER_EXTENSION;
extern const std::string DEFAULT_BASE_NAME;
extern const std::string LAUNCHER_FILE;
extern const std::string LIBRARY_FILE;
extern const std::string UPDATE_PUBLIC_KEYS;
extern const std::string SHA256_SUFFIX;
extern const std::string VERSION_KEY;

}  // namespace kestrelon
