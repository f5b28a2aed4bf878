// The registry hive reader: any text either parses or is refused with a
// reason, and a parsed hive written out reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/hive.h"

namespace hive = platform::hive;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    hive::Hive h;
    std::string error;
    if (!hive::parse(text, h, error)) {
        if (error.empty()) std::abort();  // a refusal always says why
        return 0;
    }
    // Every key and value is found again by its name in another case.
    for (const hive::Key& k : h.keys) {
        std::string upper = k.path;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (h.findKey(k.root, upper) != &k || !h.keyExists(k.root, upper)) std::abort();
        for (const hive::Value& v : k.values) {
            if (k.findValue(v.name) != &v) std::abort();
        }
    }
    std::string written = hive::serialize(h);
    hive::Hive back;
    if (!hive::parse(written, back, error)) std::abort();
    if (hive::serialize(back) != written) std::abort();
    return 0;
}
