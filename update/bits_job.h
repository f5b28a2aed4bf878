// A Job over one transfer of the background-copy service.
#pragma once

#include <string>

#include "platform/bits.h"
#include "update/job.h"

namespace update {

class BitsDownloader;

class BitsJob : public Job {
  public:
    BitsJob();
    BitsJob(const std::string& name, const std::string& url, const std::string& filename);
    // Cancels the transfer and leaves the owner's table.
    ~BitsJob() override;

    void setOwner(BitsDownloader* owner);

    int getState() override;
    int start() override;
    int cancel() override;
    int suspend() override;
    int finish() override;
    std::string getErrorText() override;

  private:
    friend class BitsDownloader;

    BitsDownloader* m_owner;
    GUID m_jobId;               // all zero until a transfer is created
    IBackgroundCopyJob* m_job;  // one reference held; null when none
};

// Narrow and wide text under the process's current locale; null (or false)
// when the text cannot be converted. Wide strings are freed with delete[].
wchar_t* toWide(const std::string& text);
bool toNarrow(const wchar_t* text, std::string& out);

}  // namespace update
