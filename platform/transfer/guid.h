// GUIDs in their registry text form: braces, lower-case hexadecimal digits.
#pragma once

#include <string>

#include "platform/com.h"

namespace platform {
namespace transfer {

std::string guidToString(const GUID& id);
// False for text that is not exactly one GUID in that form (either case).
bool guidFromString(const std::string& text, GUID& id);

}  // namespace transfer
}  // namespace platform
