// The process's background-copy manager, as CoCreateInstance hands it out.
#pragma once

#include "platform/bits.h"

namespace platform {
namespace transfer {

// Another reference to the process's one manager object; null (and `hr` set)
// when the transfer queue cannot be used.
IBackgroundCopyManager* acquireManager(HRESULT& hr);

}  // namespace transfer
}  // namespace platform
