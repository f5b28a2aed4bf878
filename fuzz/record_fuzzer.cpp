// The transfer queue's record reader: any text parses or is refused, and a
// parsed record written out reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/transfer/record.h"

using platform::transfer::JobRecord;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    JobRecord r;
    if (!platform::transfer::parseRecord(text, r)) return 0;
    std::string written = platform::transfer::serializeRecord(r);
    JobRecord back;
    if (!platform::transfer::parseRecord(written, back)) std::abort();
    if (platform::transfer::serializeRecord(back) != written) std::abort();
    return 0;
}
