// The size limits of the update downloads, from the settings.
#pragma once

#include <cstdint>
#include <string>

class Config;

namespace update {

class Downloader;

// Settings, in KiB: a manifest is a few lines, an installer may be large.
extern const char* const MANIFEST_MAX_SIZE_SETTING;   // "downloaderManifestMaxKB"
extern const char* const INSTALLER_MAX_SIZE_SETTING;  // "downloaderInstallerMaxKB"
constexpr uint64_t DEFAULT_MANIFEST_MAX_KB = 64;
constexpr uint64_t DEFAULT_INSTALLER_MAX_KB = 1024 * 1024;  // 1 GiB

// Gives the manifest and installer jobs their limits from `config`; a
// missing, malformed or zero setting means its default (logged).
void applyDownloadLimits(Downloader& downloader, Config& config, const std::string& manifestJob,
                         const std::string& installerJob);

}  // namespace update
