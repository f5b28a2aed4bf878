// Asks the user's running launcher of this installation prefix to quit, as
// installers and scripts need before they replace its files.
//
// Exit status: 0 when the request was delivered, 1 when no launcher runs,
// 2 when the launcher did not take the request.
#include <cstdio>
#include <cstring>

#include "platform/window.h"

int main(int argc, char** argv) {
    if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        printf("usage: %s\nAsks the running launcher of QUILLORY_PREFIX to quit.\n", argv[0]);
        return 0;
    }
    HWND window = FindWindowA("keTaskBarIconWindow", nullptr);
    if (!window) {
        fprintf(stderr, "%s: no running launcher found\n", argv[0]);
        return 1;
    }
    if (!PostMessageA(window, RegisterWindowMessageA("keTaskBarIconMessage"), 0, WM_QUIT)) {
        fprintf(stderr, "%s: the launcher did not take the quit request\n", argv[0]);
        return 2;
    }
    return 0;
}
