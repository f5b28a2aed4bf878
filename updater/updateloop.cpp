// The update thread: fetches the update manifest once per period, checks its
// signature and version, compares its digests with the installed files,
// fetches and checks the installer, and hands a verified installer to
// doUpdate.
#include <cctype>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>

#include "app/constants.h"
#include "app/log.h"
#include "app/registry.h"
#include "config/config.h"
#include "controller/kestrelon.h"
#include "platform/thread_priority.h"
#include "update/download_limits.h"
#include "update/downloader.h"
#include "update/job.h"
#include "updater/md5.h"
#include "updater/signature.h"
#include "updater/update_environment.h"
#include "updater/update_policy.h"

#ifndef QUILLORY_UPDATE_BASE_URL
// Used when the installation names no acceptable server. It must itself pass isTrustedUpdateUrl,
// or the thread ends without updating.
#define QUILLORY_UPDATE_BASE_URL "https://updates.kestrelon.example/kestrelon/"
#endif

namespace kestrelon {

namespace {

using boost::posix_time::ptime;
using boost::posix_time::seconds;

// The prefix of every log line the update thread writes.
const char* const LOOP = "Kestrelon::downloaderThreadFunc() -- ";

constexpr int32_t SECONDS_PER_MINUTE = 60;
// One day between update cycles, unless the configuration gives a value from 10 to 10080 minutes.
constexpr int32_t DEFAULT_RUN_PERIOD_MINUTES = 1440;
// Sixty minutes, unless the configuration gives a value from 5 to 1440 minutes.
constexpr int32_t DEFAULT_NOTIFY_PERIOD_MINUTES = 60;
// Installer mismatches allowed before refetching stops. With 10, at most nine refetches follow,
// after waits of 1, 2, up to 9 minutes. The budget is counted over the thread's whole life and is
// not refilled per cycle.
constexpr int32_t REFETCH_BUDGET = 10;
// Seconds between two looks at a job's state.
constexpr int32_t JOB_POLL_SECONDS = 10;

// The whole text as a signed 32-bit number: an optional sign and decimal
// digits, nothing else.
bool parseInt32(const std::string& text, int32_t& value) {
    size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // An empty text or a lone sign has no digits and is refused.
    if (pos == text.size()) return false;
    int64_t number = 0;
    for (; pos < text.size(); ++pos) {
        if (!std::isdigit(static_cast<unsigned char>(text[pos]))) return false;
        number = number * 10 + (text[pos] - '0');
        // Stops once the magnitude passes 2147483648, so the int64 cannot overflow. That bound
        // still admits "-2147483648", which becomes INT32_MIN below, while "2147483648" fails the
        // range check.
        if (number > static_cast<int64_t>(INT32_MAX) + 1) return false;
    }
    if (negative) number = -number;
    if (number < INT32_MIN || number > INT32_MAX) return false;
    value = static_cast<int32_t>(number);
    return true;
}

// An unsigned decimal number at the start of `text` after leading white
// space; whatever follows the digits is ignored.
bool parseLeadingNumber(const std::string& text, uint64_t& value) {
    size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos == text.size() || !std::isdigit(static_cast<unsigned char>(text[pos]))) return false;
    uint64_t number = 0;
    for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos) {
        // Anything this large is out of every range; stop before it overflows.
        if (number < UINT64_C(1) << 40)
            number = number * 10 + static_cast<unsigned>(text[pos] - '0');
    }
    // Past 2^40, further digits are consumed but not added, so a long run of digits yields a
    // number above every range it is checked against instead of a wrapped one.
    value = number;
    return true;
}

// A period setting in minutes within [low, high], in seconds; `fallback`
// otherwise.
int32_t periodSeconds(const std::string& setting, uint64_t low, uint64_t high, int32_t fallback) {
    uint64_t minutes = 0;
    // "90" with the range 10 to 10080 gives 5400 seconds, while "5" or "abc" gives the fallback.
    // The range check comes before the cast: the largest value, 10080 minutes, is 604800 seconds
    // and fits an int32.
    if (!parseLeadingNumber(setting, minutes) || minutes < low || minutes > high) return fallback;
    return static_cast<int32_t>(minutes) * SECONDS_PER_MINUTE;
}

// Polls the job until it ends. A transferred job is completed and the wait
// succeeds; a failed one is cancelled. A job that stays without a transfer
// behind it, or in a state the service does not define, for a whole update
// period is cancelled too: the wait must end.
bool waitForJob(update::Job* job, bool announce, int32_t period, UpdateEnvironment& environment) {
    if (!job) {
        klog() << LOOP << "no job to wait for";
        return false;
    }
    bool stalled = false;
    ptime stalledSince;
    for (;;) {
        // Each poll sleeps first, so even a finished job costs one poll interval before it is
        // seen.
        ptime deadline = environment.universalTime() + seconds(JOB_POLL_SECONDS);
        if (announce) klog() << LOOP << "Waiting for job ... ";
        environment.sleepUntil(deadline);
        int state = job->getState();
        switch (state) {
            case update::JOB_TRANSFERRED:
            case update::JOB_ACKNOWLEDGED:
                // Until it is completed the file is not there (or not whole).
                if (job->finish() != 0) {
                    klog() << LOOP << "could not complete job " << job->getName();
                    job->cancel();
                    return false;
                }
                return true;
            case update::JOB_UNKNOWN:
            case update::JOB_SUSPENDED:
            case update::JOB_ERROR:
            case update::JOB_TRANSIENT_ERROR:
            case update::JOB_CANCELLED:
                // These states end the wait for good. The job is cancelled so that it does not
                // linger in the service.
                job->cancel();
                return false;
            case update::JOB_QUEUED:
            case update::JOB_CONNECTING:
            case update::JOB_TRANSFERRING:
                // Active states reset the stall clock, so only an unbroken stall counts toward the
                // limit.
                stalled = false;
                break;
            default: {
                // The first poll in an unlisted state starts the clock. With a period of 86400
                // seconds, the job is cancelled at the first poll a full day later, if it is still
                // in such a state.
                ptime now = environment.universalTime();
                if (!stalled) {
                    stalled = true;
                    stalledSince = now;
                } else if (now - stalledSince >= seconds(period)) {
                    klog() << LOOP << "job " << job->getName() << " stalled in state " << state
                           << ", giving up";
                    job->cancel();
                    return false;
                }
                break;
            }
        }
    }
}

// The update public keys in force: those the launcher was built with and
// those of the registry value, with a line for each broken one and one line
// when there are none at all.
PublicKeyList updateKeys(UpdateEnvironment& environment) {
    PublicKeyList keys;
    // Built-in keys come first, then the registry's, all in one list: a manifest signed by any
    // valid key of either list passes. A registry list of nothing but broken keys still sets
    // `configured`.
    addPublicKeys(environment.builtInUpdateKeys(), keys);
    std::string registryKeys;
    if (readRegistryString(HKEY_LOCAL_MACHINE, REGISTRY_ROOT, UPDATE_PUBLIC_KEYS, registryKeys)) {
        addPublicKeys(registryKeys, keys);
    }
    for (const std::string& rejected : keys.rejected) {
        klog() << LOOP
               << "ignoring an update public key that is not base64 of 32 bytes: " << rejected;
    }
    // Signed mode follows `configured`, not the number of valid keys. With it set and no valid
    // key, no manifest can be Valid, so every one is refused.
    if (!keys.configured) {
        klog() << LOOP << "updates are unsigned: no update public key is configured";
    } else {
        klog() << LOOP
               << "update manifests must be signed; update public keys: " << keys.keys.size();
    }
    return keys;
}

// The checks in front of the manifest's digests. With update keys configured
// the manifest must carry a valid signature by one of them and name the
// version it installs; a version it names must be newer than the installed
// one. True when the digests may be used; otherwise one line says why.
bool acceptManifest(const std::string& path, const PublicKeyList& keys,
                    const std::string& installedVersion, Config& digests) {
    std::string bytes;
    // An oversized manifest is refused whether or not signing is on.
    ManifestRead read = readManifest(path, MANIFEST_SIZE_LIMIT, bytes);
    if (read == ManifestRead::TooLarge) {
        klog() << LOOP << "manifest refused: it is larger than " << MANIFEST_SIZE_LIMIT << " bytes";
        return false;
    }
    if (keys.configured) {
        // A manifest that could not be read is treated as unsigned, so with keys configured it is
        // refused as Missing.
        switch (read == ManifestRead::Read ? verifySignedManifest(bytes, keys)
                                           : SignatureCheck::Missing) {
            case SignatureCheck::Valid:
                break;
            case SignatureCheck::Missing:
                klog() << LOOP << "manifest refused: it is not signed";
                return false;
            case SignatureCheck::Malformed:
                klog() << LOOP << "manifest refused: its signature is not base64 of 64 bytes";
                return false;
            case SignatureCheck::NoMatch:
                klog() << LOOP
                       << "manifest refused: its signature does not match any update public key "
                          "(changed after signing, or signed by an unknown key)";
                return false;
        }
    }
    // The job's folder is the user's own: the file read here is the one whose
    // bytes were verified.
    digests.parse();
    // The version comes from the same parsed text whose signature passed above, so in signed mode
    // it is the version the signer wrote.
    std::string version = digests[VERSION_KEY];
    std::vector<uint64_t> parts;
    // Without keys, a manifest that names no version goes straight on to its digests; with keys,
    // it is refused.
    if (version.empty()) {
        if (!keys.configured) return true;
        klog() << LOOP << "manifest refused: it names no version";
        return false;
    }
    // `parts` serves only as scratch for these two validations; its contents are not used
    // afterwards.
    if (!parseVersion(version, parts)) {
        klog() << LOOP << "manifest refused: its version is not a version: " << version;
        return false;
    }
    if (!parseVersion(installedVersion, parts)) {
        klog() << LOOP
               << "manifest refused: the installed version is not a version: " << installedVersion;
        return false;
    }
    // Equal versions are refused too: a manifest for "2.0" against an installed "2" is not newer.
    if (!isNewerVersion(version, installedVersion)) {
        klog() << LOOP << "manifest refused: version " << version
               << " is not newer than the installed " << installedVersion;
        return false;
    }
    return true;
}

}  // namespace

void Kestrelon::downloaderThreadFunc() {
    // Background work: its disk writes must not slow the start of the
    // application or the desktop, at start-up or later.
    platform::becomeBackgroundThread();
    klog() << LOOP << "entering";
    // The environment is taken once and held for the thread's life, so a later
    // setUpdateEnvironment does not affect a loop that is already running.
    std::shared_ptr<UpdateEnvironment> environment = updateEnvironment();

    std::string abortValue;
    if (readRegistryString(HKEY_LOCAL_MACHINE, REGISTRY_ROOT, ABORT_UPDATE_LOOP, abortValue)) {
        klog() << LOOP << "Found registry abort key: " << abortValue;
        // Only the exact text "1" stops the thread; any other value is logged and ignored.
        if (abortValue == "1") {
            klog() << "Kestrelon::downloaderThreadfunc() -- exiting due to registry override.";
            return;
        }
    }

    std::string delayValue;
    if (readRegistryString(HKEY_LOCAL_MACHINE, REGISTRY_ROOT, UPDATE_LOOP_DELAY, delayValue)) {
        klog() << LOOP << "Found registry delay key: " << delayValue;
        int32_t delay = 0;
        // An unparsable value becomes 0. Zero and negative values mean no delay.
        if (!parseInt32(delayValue, delay)) {
            klog() << LOOP << "invalid integer value in delay key: " << delayValue;
            delay = 0;
        }
        if (delay >= 1) {
            // The delay counts in seconds from now on the environment's clock.
            ptime deadline = environment->universalTime() + seconds(delay);
            klog() << LOOP << "Delaying download thread for " << delayValue << " seconds.";
            environment->sleepUntil(deadline);
            klog() << LOOP << "Resuming download thread func.";
        }
    }

    klog() << LOOP << "initializing BITS instance";
    update::Downloader* downloader = environment->createDownloader();
    // The pointer is published to other threads before init runs, and this thread keeps working
    // through its local copy. Nothing here deletes the adapter.
    m_downloader.store(downloader, std::memory_order_release);
    // A non-zero init result ends the thread without any update check.
    if (downloader->init() != 0) {
        klog() << "Kestrelo::downloaderThreadFunc() -- error initializing BITS instance.  Aborting "
                  "update loop.";
        return;
    }
    klog() << LOOP << "initialized BITS instance";

    std::string baseName;
    std::string configuredUrl;
    std::string runPeriodSetting;
    std::string notifyPeriodSetting;
    {
        // The settings are copied under the config lock so the long-running loop below never holds
        // it.
        std::lock_guard<std::mutex> lock(m_configMutex);
        baseName = m_config[BASE_NAME];
        configuredUrl = m_config[DOWNLOADER_URL];
        runPeriodSetting = m_config[DOWNLOADER_RUN_PERIOD];
        notifyPeriodSetting = m_config[DOWNLOADER_NOTIFY_PERIOD];
    }
    // The base name becomes local file names and part of an address.
    if (!baseName.empty() && !isPlainFileName(baseName)) {
        klog() << LOOP << "baseName is not a plain file name, using " << DEFAULT_BASE_NAME << ": "
               << baseName;
        baseName.clear();
    }
    // An empty base name and a refused one both fall back to the default.
    if (baseName.empty()) baseName = DEFAULT_BASE_NAME;

    std::string version;
    std::string library;
    // Fills `version` with the installed version, which is used in the update address and compared
    // with the manifest's. It fills `library` with the path of the file whose MD5 is compared
    // below.
    getCurrentPaths(version, library);

    // Job names and local file names all derive from the base name, which is why it had to be a
    // plain file name.
    const std::string manifestJob = baseName + MANIFEST_SUFFIX;
    const std::string installerJob = baseName + INSTALLER_SUFFIX;
    const std::string manifestFile = baseName + MANIFEST_EXTENSION;
    const std::string installerFile = baseName + INSTALLER_EXTENSION;
    // An installation may name its own update server, reached over https
    // (plain http only on this machine).
    std::string baseUrl = QUILLORY_UPDATE_BASE_URL;
    if (!configuredUrl.empty()) {
        if (isTrustedUpdateUrl(configuredUrl)) {
            baseUrl = configuredUrl;
        } else {
            klog() << LOOP
                   << "downloaderUrl refused (https:// only; plain http:// only for 127.0.0.1, "
                      "::1 or localhost), using the built-in update base: "
                   << configuredUrl;
        }
    }
    // Checked again because the built-in base is a build-time macro. Without an acceptable
    // address, the thread ends.
    if (!isTrustedUpdateUrl(baseUrl)) {
        klog() << LOOP
               << "the built-in update base is not an https:// address, no updates: " << baseUrl;
        return;
    }
    // A trusted address is never empty, so back() is valid. Without the slash, the version would
    // run into the last path segment: a base ending in "/kestrelon" plus "3.2" would give
    // "/kestrelon3.2".
    if (baseUrl.back() != '/') baseUrl += '/';
    const std::string updateUrl = baseUrl + version;

    int32_t period = DEFAULT_RUN_PERIOD_MINUTES * SECONDS_PER_MINUTE;
    int32_t notifyPeriod = DEFAULT_NOTIFY_PERIOD_MINUTES * SECONDS_PER_MINUTE;
    if (!runPeriodSetting.empty()) {
        klog() << LOOP << " s_dl_period: " << runPeriodSetting;
        // "30" gives 1800 seconds, while "5" is below the 10-minute floor and keeps the one-day
        // default.
        period = periodSeconds(runPeriodSetting, 10, 10080, period);
    }
    if (!notifyPeriodSetting.empty()) {
        klog() << LOOP << " s_dl_notify_period: " << notifyPeriodSetting;
        notifyPeriod = periodSeconds(notifyPeriodSetting, 5, 1440, notifyPeriod);
    }
    klog() << LOOP << "Update period is " << period;
    klog() << LOOP << "Notify period is " << notifyPeriod;
    // The keys are read once per thread start; a change to the registry takes effect on the next
    // start.
    const PublicKeyList keys = updateKeys(*environment);

    klog() << LOOP << "cancelling old manifest jobs";
    // Jobs left under the same names from an earlier run are cancelled before new ones are
    // scheduled.
    downloader->cancelJobs(manifestJob);
    klog() << LOOP << "cancelling old installer jobs";
    downloader->cancelJobs(installerJob);
    klog() << LOOP << "done cancelling jobs.";
    {
        std::lock_guard<std::mutex> lock(m_configMutex);
        // The limits are read from m_config, hence the config lock.
        update::applyDownloadLimits(*downloader, m_config, manifestJob, installerJob);
    }

    const std::string installerUrl = updateUrl + "/" + installerFile;
    const std::string manifestUrl = updateUrl + "/" + manifestFile;
    {
        std::lock_guard<std::mutex> lock(m_updateMutex);
        // Nothing counts as available until this thread has verified an installer.
        // menuStateChanged is called only after the lock is released.
        m_updateAvailable = false;
    }
    menuStateChanged();
    // Filled once; the loop below only decrements it.
    int32_t refetchBudget = REFETCH_BUDGET;

    for (;;) {
        klog() << LOOP << "startung update loop";
        // The cycle's deadline is measured from here, so download time is part of the period. If
        // the cycle took longer than the period, the final sleep returns at once.
        ptime cycleStart = environment->universalTime();
        {
            std::lock_guard<std::mutex> lock(m_updateMutex);
            // Each cycle clears any earlier availability before it checks again.
            m_updateAvailable = false;
        }
        menuStateChanged();

        klog() << LOOP << "Getting Update Manifest: " << manifestJob << ":" << manifestUrl << ":"
               << manifestFile;
        // Every cycle, including a refetch, downloads the manifest afresh.
        downloader->scheduleJob(manifestJob, manifestUrl, manifestFile);
        update::Job* manifest = downloader->getJob(manifestJob);
        // The manifest wait logs each poll; the installer wait below polls silently.
        bool gotManifest = waitForJob(manifest, true, period, *environment);
        klog() << LOOP << (gotManifest ? "Got " : "Error getting ") << "Manifest";

        update::Job* installer = nullptr;
        bool refetch = false;
        // Bound to the downloaded file's name, or to an empty name when the fetch failed;
        // acceptManifest is what parses it.
        Config digests(gotManifest ? manifest->getFilename() : std::string());
        if (gotManifest && acceptManifest(manifest->getFilename(), keys, version, digests)) {
            // Both sides are lowered, so differences in the case of hex digits do not count.
            std::string launcherExpected = toLower(digests[LAUNCHER_FILE]);
            std::string libraryExpected = toLower(digests[LIBRARY_FILE]);
            std::string installerExpected = toLower(digests[installerFile]);
            std::string installerSha256Expected = toLower(digests[installerFile + SHA256_SUFFIX]);
            // The actual digests are taken from the running launcher's file and from the installed
            // library.
            std::string launcherActual = toLower(getMD5(environment->launcherPath()));
            std::string libraryActual = toLower(getMD5(library));
            klog() << LOOP << "manifest   " << LAUNCHER_FILE << ": " << launcherExpected;
            klog() << LOOP << "filesystem " << LAUNCHER_FILE << ": " << launcherActual;
            klog() << LOOP << "manifest   " << LIBRARY_FILE << ": " << libraryExpected;
            klog() << LOOP << "filesystem " << library << ": " << libraryActual;

            // The installer is fetched only when digestDiffers reports a difference for the
            // launcher or the library; otherwise the cycle just sleeps.
            if (digestDiffers(launcherExpected, launcherActual) ||
                digestDiffers(libraryExpected, libraryActual)) {
                klog() << LOOP << "Getting update installer";
                downloader->scheduleJob(installerJob, installerUrl, installerFile);
                installer = downloader->getJob(installerJob);
                klog() << LOOP << "job scheduled.";
                bool gotInstaller = waitForJob(installer, false, period, *environment);
                klog() << LOOP << (gotInstaller ? "Got " : "Error getting ") << "Installer";

                if (gotInstaller) {
                    std::string path = installer->getFilename();
                    klog() << LOOP << "getting md5 for " << path;
                    std::string installerActual = toLower(getMD5(path));
                    klog() << LOOP << "manifest   " << installerFile << ": " << installerExpected;
                    klog() << LOOP << "filesystem " << installerFile << ": " << installerActual;
                    // An empty expected MD5 never matches, so a manifest without the installer's
                    // MD5 approves no installer.
                    bool matches =
                        !installerExpected.empty() && installerExpected == installerActual;
                    // The SHA-256 too, whenever the manifest gives it; a signed
                    // manifest must.
                    if (matches && (keys.configured || !installerSha256Expected.empty())) {
                        std::string sha256Actual = getSHA256(path);
                        klog() << LOOP << "manifest   " << installerFile << SHA256_SUFFIX << ": "
                               << installerSha256Expected;
                        klog() << LOOP << "filesystem " << installerFile << SHA256_SUFFIX << ": "
                               << sha256Actual;
                        matches = !installerSha256Expected.empty() &&
                                  installerSha256Expected == sha256Actual;
                        if (!matches) {
                            klog()
                                << LOOP << "installer refused: its SHA-256 is not the manifest's";
                        }
                    }
                    if (matches) {
                        {
                            std::lock_guard<std::mutex> lock(m_updateMutex);
                            m_updateAvailable = true;
                            m_updateMd5 = installerExpected;
                            m_updateSha256 = installerSha256Expected;
                            m_updateInstaller = path;
                        }
                        menuStateChanged();
                    } else {
                        klog() << LOOP << "Installer and manifest are not the same, re-fetching";
                        // The first mismatch leaves 9 and waits 1 minute before refetching, and
                        // the ninth leaves 1 and waits 9 minutes. The tenth leaves 0, so there is
                        // no refetch and the cycle ends as usual, as does every mismatch after it.
                        --refetchBudget;
                        if (refetchBudget > 0) {
                            refetch = true;
                            environment->sleepUntil(
                                environment->universalTime() +
                                seconds((REFETCH_BUDGET - refetchBudget) * SECONDS_PER_MINUTE));
                        }
                    }
                }
            }
        }
        // A refetch restarts the loop at once, manifest included, skipping doUpdate and the cycle
        // sleep; the period is then measured from the new cycle's start.
        if (refetch) continue;

        ptime cycleDeadline = cycleStart + seconds(period);
        // doUpdate runs only for an installer fetched in this cycle, and only while hasUpdate()
        // holds.
        if (installer && hasUpdate()) {
            std::string path = installer->getFilename();
            klog() << LOOP << "have update, applying: " << path;
            doUpdate(path);
        } else {
            klog() << LOOP << "No update, sleeping";
        }
        // Sleeps to the end of the period measured from the cycle's start.
        environment->sleepUntil(cycleDeadline);
        setupLog();
    }
}

}  // namespace kestrelon
