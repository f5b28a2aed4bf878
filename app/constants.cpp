/*
 * Defines the names declared in constants.h: registry key paths, registry value names,
 * configuration keys and file names. Two of them are built from others when the program's statics
 * are initialised. Within one file, namespace-scope objects are initialised in the order they are
 * defined, so COMPANY_NAME and PRODUCT_NAME must stay above REGISTRY_ROOT, and REGISTRY_ROOT above
 * VERTICAL_KEY.
 */
#include "app/constants.h"

namespace kestrelon {

const std::string COMPANY_NAME = "Kestrelon";
const std::string PRODUCT_NAME = "Quillory";
// The company name and product name joined under SOFTWARE with backslashes. The path has no hive
// of its own: the readers in registry.cpp open it under HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER.
const std::string REGISTRY_ROOT = "SOFTWARE\\" + COMPANY_NAME + "\\" + PRODUCT_NAME;
const std::string PRIMARY_VALUE = "Primary";
const std::string VERTICALS_KEY = "Verticals";
const std::string VERTICAL_KEY = REGISTRY_ROOT + "\\Vertical";
const std::string CMDLINE_VALUE = "cmdline";
const std::string ABORT_UPDATE_LOOP = "AbortUpdateLoop";
const std::string UPDATE_LOOP_DELAY = "UpdateLoopDelay";
const std::string EMPTY_TEXT = "";
const std::string UNINSTALL_KEY = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const std::string UNINSTALL_STRING = "UninstallString";
const std::string UNINSTALLER_FILE = "Uninstall.exe";
const std::string SILENT_SWITCH = "/S";
// getSystemProxy reads PROXY_ENABLE as a DWORD and PROXY_SERVER as a string from this key, trying
// the machine first and then the user.
const std::string INTERNET_SETTINGS_KEY =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const std::string PROXY_SERVER = "ProxyServer";
const std::string PROXY_ENABLE = "ProxyEnable";
// Holds the same text as LIBRARY_FILE.
const std::string DLL_FILE = "kestrelon.dll";
const std::string ICON_FILE = "quillory.ico";
const std::string PRODUCT_TITLE = "Quillory";
// setupLog joins the temporary directory, a backslash, this base and LOG_EXTENSION into the log
// path.
const std::string LOG_BASE_NAME = "quillory";
const std::string LOG_EXTENSION = ".log";
// Kestrelon::init turns balloon tips on for any stored value other than "false", including a
// missing entry.
const std::string SHOW_BALLOON = "showBalloon";
const std::string LAUNCH_ON_STARTUP = "launchOnStartup";
const std::string SHOW_TRAY_ICON = "showTrayIcon";
const std::string DOWNLOADER_URL = "downloaderUrl";
const std::string DOWNLOADER_RUN_PERIOD = "downloaderRunPeriod";
const std::string DOWNLOADER_NOTIFY_PERIOD = "downloaderNotifyPeriod";
const std::string BASE_NAME = "baseName";
const std::string MANIFEST_SUFFIX = "Manifest";
const std::string MANIFEST_EXTENSION = ".txt";
const std::string INSTALLER_SUFFIX = "Installer";
const std::string INSTALLER_EXTENSION = ".exe";
const std::string DEFAULT_BASE_NAME = "QuilloryFluxInstall";
const std::string LAUNCHER_FILE = "quillory.exe";
const std::string LIBRARY_FILE = "kestrelon.dll";
// Registry value under REGISTRY_ROOT: update public keys (base64, comma-separated)
// accepted beside those the launcher was built with.
const std::string UPDATE_PUBLIC_KEYS = "UpdatePublicKeys";
// Manifest keys beside the digests: a file's SHA-256 is its name plus this,
// the version a release installs is "version".
const std::string SHA256_SUFFIX = ".sha256";
const std::string VERSION_KEY = "version";

}  // namespace kestrelon
