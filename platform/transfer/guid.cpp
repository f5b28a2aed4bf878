// GUIDs in their registry text form, "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
#include "platform/transfer/guid.h"

#include <cctype>
#include <cstdio>

namespace platform {
namespace transfer {

std::string guidToString(const GUID& id) {
    // The 38 characters and the terminating NUL fit in 40; %x writes the digits in lower case.
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", id.Data1,
                  id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3],
                  id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
    return text;
}

bool guidFromString(const std::string& text, GUID& id) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    unsigned d1, d2, d3, b[8];
    char tail;
    // A result of 11 means every field and the closing brace matched; %c would make 12 if anything
    // followed the brace.
    if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%c", &d1, &d2, &d3, &b[0],
                    &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &tail) != 11)
        return false;
    // sscanf's %x also takes spaces, signs and "0x" inside a field, so each character is checked
    // to be a hex digit, a dash or a brace.
    for (char c : text)
        if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '-' || c == '{' || c == '}'))
            return false;
    id.Data1 = d1;
    id.Data2 = static_cast<uint16_t>(d2);
    id.Data3 = static_cast<uint16_t>(d3);
    for (int i = 0; i < 8; ++i) id.Data4[i] = static_cast<uint8_t>(b[i]);
    return true;
}

}  // namespace transfer
}  // namespace platform
