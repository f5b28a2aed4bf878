/*
 * Reads two size settings in KiB, checks them, and hands each download job its limit in bytes
 * through the downloader; a setting that fails the check falls back to its default.
 */
#include "update/download_limits.h"

#include "app/log.h"
#include "config/config.h"
#include "update/downloader.h"

namespace update {

const char* const MANIFEST_MAX_SIZE_SETTING = "downloaderManifestMaxKB";
const char* const INSTALLER_MAX_SIZE_SETTING = "downloaderInstallerMaxKB";

namespace {

// Whole KiB: decimal digits only, from 1 up to 2^40 (a petabyte).
uint64_t limitBytes(Config& config, const char* name, uint64_t fallbackKb) {
    std::string text = config[name];
    uint64_t kb = 0;
    // Allowing at most 13 digits keeps kb below 10^13, far from overflow in kb * 10; the range
    // check then caps it at 2^40.
    bool valid = !text.empty() && text.size() <= 13;
    for (char c : text) {
        if (c < '0' || c > '9') valid = false;
        if (valid) kb = kb * 10 + static_cast<uint64_t>(c - '0');
    }
    // For example, "2048" passes and gives 2,097,152 bytes, while "0", "12k" or "-5" fall back to
    // the default.
    if (valid && (kb == 0 || kb > (UINT64_C(1) << 40))) valid = false;
    if (!valid) {
        // An empty setting falls back without a log line.
        if (!text.empty()) {
            klog() << "update::applyDownloadLimits() -- invalid " << name << ": " << text
                   << "; using " << fallbackKb;
        }
        kb = fallbackKb;
    }
    return kb * 1024;
}

}  // namespace

void applyDownloadLimits(Downloader& downloader, Config& config, const std::string& manifestJob,
                         const std::string& installerJob) {
    uint64_t manifest = limitBytes(config, MANIFEST_MAX_SIZE_SETTING, DEFAULT_MANIFEST_MAX_KB);
    uint64_t installer = limitBytes(config, INSTALLER_MAX_SIZE_SETTING, DEFAULT_INSTALLER_MAX_KB);
    downloader.setMaxDownloadSize(manifestJob, manifest);
    downloader.setMaxDownloadSize(installerJob, installer);
    klog() << "update::applyDownloadLimits() -- largest manifest " << manifest
           << " bytes, largest installer " << installer << " bytes";
}

}  // namespace update
