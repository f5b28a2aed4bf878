// The update thread: fetches the update manifest once per period, compares
// its digests with the installed files, fetches and checks the installer, and
// hands a verified installer to doUpdate.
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
#include "update/downloader.h"
#include "update/job.h"
#include "updater/md5.h"
#include "updater/update_environment.h"

#ifndef QUILLORY_UPDATE_BASE_URL
#define QUILLORY_UPDATE_BASE_URL "https://updates.kestrelon.example/kestrelon/"
#endif

namespace kestrelon {

namespace {

using boost::posix_time::ptime;
using boost::posix_time::seconds;

const char* const LOOP = "Kestrelon::downloaderThreadFunc() -- ";

constexpr int32_t SECONDS_PER_MINUTE = 60;
constexpr int32_t DEFAULT_RUN_PERIOD_MINUTES = 1440;
constexpr int32_t DEFAULT_NOTIFY_PERIOD_MINUTES = 60;
constexpr int32_t REFETCH_BUDGET = 10;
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
    if (pos == text.size()) return false;
    int64_t number = 0;
    for (; pos < text.size(); ++pos) {
        if (!std::isdigit(static_cast<unsigned char>(text[pos]))) return false;
        number = number * 10 + (text[pos] - '0');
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
    value = number;
    return true;
}

// A period setting in minutes within [low, high], in seconds; `fallback`
// otherwise.
int32_t periodSeconds(const std::string& setting, uint64_t low, uint64_t high, int32_t fallback) {
    uint64_t minutes = 0;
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
        ptime deadline = environment.universalTime() + seconds(JOB_POLL_SECONDS);
        if (announce) klog() << LOOP << "Waiting for job ... ";
        environment.sleepUntil(deadline);
        int state = job->getState();
        switch (state) {
            case update::JOB_TRANSFERRED:
            case update::JOB_ACKNOWLEDGED:
                job->finish();
                return true;
            case update::JOB_UNKNOWN:
            case update::JOB_SUSPENDED:
            case update::JOB_ERROR:
            case update::JOB_TRANSIENT_ERROR:
            case update::JOB_CANCELLED:
                job->cancel();
                return false;
            case update::JOB_QUEUED:
            case update::JOB_CONNECTING:
            case update::JOB_TRANSFERRING:
                stalled = false;
                break;
            default: {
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

}  // namespace

void Kestrelon::downloaderThreadFunc() {
    klog() << LOOP << "entering";
    std::shared_ptr<UpdateEnvironment> environment = updateEnvironment();

    std::string abortValue;
    if (readRegistryString(HKEY_LOCAL_MACHINE, REGISTRY_ROOT, ABORT_UPDATE_LOOP, abortValue)) {
        klog() << LOOP << "Found registry abort key: " << abortValue;
        if (abortValue == "1") {
            klog() << "Kestrelon::downloaderThreadfunc() -- exiting due to registry override.";
            return;
        }
    }

    std::string delayValue;
    if (readRegistryString(HKEY_LOCAL_MACHINE, REGISTRY_ROOT, UPDATE_LOOP_DELAY, delayValue)) {
        klog() << LOOP << "Found registry delay key: " << delayValue;
        int32_t delay = 0;
        if (!parseInt32(delayValue, delay)) {
            klog() << LOOP << "invalid integer value in delay key: " << delayValue;
            delay = 0;
        }
        if (delay >= 1) {
            ptime deadline = environment->universalTime() + seconds(delay);
            klog() << LOOP << "Delaying download thread for " << delayValue << " seconds.";
            environment->sleepUntil(deadline);
            klog() << LOOP << "Resuming download thread func.";
        }
    }

    klog() << LOOP << "initializing BITS instance";
    update::Downloader* downloader = environment->createDownloader();
    m_downloader.store(downloader, std::memory_order_release);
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
        std::lock_guard<std::mutex> lock(m_configMutex);
        baseName = m_config[BASE_NAME];
        configuredUrl = m_config[DOWNLOADER_URL];
        runPeriodSetting = m_config[DOWNLOADER_RUN_PERIOD];
        notifyPeriodSetting = m_config[DOWNLOADER_NOTIFY_PERIOD];
    }
    if (baseName.empty()) baseName = DEFAULT_BASE_NAME;

    std::string version;
    std::string library;
    getCurrentPaths(version, library);

    const std::string manifestJob = baseName + MANIFEST_SUFFIX;
    const std::string installerJob = baseName + INSTALLER_SUFFIX;
    const std::string manifestFile = baseName + MANIFEST_EXTENSION;
    const std::string installerFile = baseName + INSTALLER_EXTENSION;
    // An installation may name its own update server.
    std::string baseUrl = configuredUrl.empty() ? QUILLORY_UPDATE_BASE_URL : configuredUrl;
    if (baseUrl.back() != '/') baseUrl += '/';
    const std::string updateUrl = baseUrl + version;

    int32_t period = DEFAULT_RUN_PERIOD_MINUTES * SECONDS_PER_MINUTE;
    int32_t notifyPeriod = DEFAULT_NOTIFY_PERIOD_MINUTES * SECONDS_PER_MINUTE;
    if (!runPeriodSetting.empty()) {
        klog() << LOOP << " s_dl_period: " << runPeriodSetting;
        period = periodSeconds(runPeriodSetting, 10, 10080, period);
    }
    if (!notifyPeriodSetting.empty()) {
        klog() << LOOP << " s_dl_notify_period: " << notifyPeriodSetting;
        notifyPeriod = periodSeconds(notifyPeriodSetting, 5, 1440, notifyPeriod);
    }
    klog() << LOOP << "Update period is " << period;
    klog() << LOOP << "Notify period is " << notifyPeriod;

    klog() << LOOP << "cancelling old manifest jobs";
    downloader->cancelJobs(manifestJob);
    klog() << LOOP << "cancelling old installer jobs";
    downloader->cancelJobs(installerJob);
    klog() << LOOP << "done cancelling jobs.";

    const std::string installerUrl = updateUrl + "/" + installerFile;
    const std::string manifestUrl = updateUrl + "/" + manifestFile;
    {
        std::lock_guard<std::mutex> lock(m_updateMutex);
        m_updateAvailable = false;
    }
    int32_t refetchBudget = REFETCH_BUDGET;

    for (;;) {
        klog() << LOOP << "startung update loop";
        ptime cycleStart = environment->universalTime();
        {
            std::lock_guard<std::mutex> lock(m_updateMutex);
            m_updateAvailable = false;
        }

        klog() << LOOP << "Getting Update Manifest: " << manifestJob << ":" << manifestUrl << ":"
               << manifestFile;
        downloader->scheduleJob(manifestJob, manifestUrl, manifestFile);
        update::Job* manifest = downloader->getJob(manifestJob);
        bool gotManifest = waitForJob(manifest, true, period, *environment);
        klog() << LOOP << (gotManifest ? "Got " : "Error getting ") << "Manifest";

        update::Job* installer = nullptr;
        bool refetch = false;
        if (gotManifest) {
            Config digests(manifest->getFilename());
            digests.parse();
            std::string launcherExpected = toLower(digests[LAUNCHER_FILE]);
            std::string libraryExpected = toLower(digests[LIBRARY_FILE]);
            std::string installerExpected = toLower(digests[installerFile]);
            std::string launcherActual = toLower(getMD5(environment->launcherPath()));
            std::string libraryActual = toLower(getMD5(library));
            klog() << LOOP << "manifest   " << LAUNCHER_FILE << ": " << launcherExpected;
            klog() << LOOP << "filesystem " << LAUNCHER_FILE << ": " << launcherActual;
            klog() << LOOP << "manifest   " << LIBRARY_FILE << ": " << libraryExpected;
            klog() << LOOP << "filesystem " << library << ": " << libraryActual;

            // An unknown digest on either side gives that file no say.
            auto differs = [](const std::string& expected, const std::string& actual) {
                return !expected.empty() && !actual.empty() && expected != actual;
            };
            if (differs(launcherExpected, launcherActual) ||
                differs(libraryExpected, libraryActual)) {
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
                    if (!installerExpected.empty() && installerExpected == installerActual) {
                        std::lock_guard<std::mutex> lock(m_updateMutex);
                        m_updateAvailable = true;
                        m_updateMd5 = installerExpected;
                        m_updateInstaller = path;
                    } else {
                        klog() << LOOP << "Installer and manifest are not the same, re-fetching";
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
        if (refetch) continue;

        ptime cycleDeadline = cycleStart + seconds(period);
        if (installer && hasUpdate()) {
            std::string path = installer->getFilename();
            klog() << LOOP << "have update, applying: " << path;
            doUpdate(path);
        } else {
            klog() << LOOP << "No update, sleeping";
        }
        environment->sleepUntil(cycleDeadline);
        setupLog();
    }
}

}  // namespace kestrelon
