// The component object model's small part (com.h): GUID comparison, task
// memory, apartments and object creation. The one registered class is the
// background-copy manager of the transfer service.
#include "platform/com.h"

#include <cstdlib>
#include <cstring>

#include "platform/transfer/manager.h"

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};

// GUIDs compare by their raw bytes, so two GUIDs are equal only when every field matches.
bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A zero size is raised to one byte, so a successful allocation still gives a pointer that
// CoTaskMemFree takes back.
LPVOID CoTaskMemAlloc(size_t size) { return std::malloc(size ? size : 1); }
void CoTaskMemFree(LPVOID memory) { std::free(memory); }

namespace {

thread_local int t_apartment = -1;  // -1: none; otherwise the COINIT kind
thread_local int t_initCount = 0;

}  // namespace

// Any flag word with the apartment bit counts as apartment-threaded and every other as
// multithreaded; a call asking for the other kind is refused without being counted, so it needs no
// matching CoUninitialize.
HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
    int kind =
        (coInit & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
    if (t_apartment >= 0 && t_apartment != kind) return RPC_E_CHANGED_MODE;
    bool first = t_apartment < 0;
    t_apartment = kind;
    ++t_initCount;
    return first ? S_OK : S_FALSE;
}

// Only the call that brings the count back to zero leaves the apartment; calls beyond the count do
// nothing.
void CoUninitialize() {
    if (t_initCount > 0 && --t_initCount == 0) t_apartment = -1;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsContext, REFIID iid,
                         LPVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (t_apartment < 0) return CO_E_NOTINITIALIZED;
    if (clsid != CLSID_BackgroundCopyManager) return REGDB_E_CLASSNOTREG;
    if (outer) return CLASS_E_NOAGGREGATION;
    if (!(clsContext & CLSCTX_LOCAL_SERVER)) return REGDB_E_CLASSNOTREG;
    if (iid != IID_IBackgroundCopyManager && iid != IID_IUnknown) return E_NOINTERFACE;
    HRESULT hr = S_OK;
    IBackgroundCopyManager* manager = platform::transfer::acquireManager(hr);
    if (!manager) return hr;
    *object = manager;
    return S_OK;
}
