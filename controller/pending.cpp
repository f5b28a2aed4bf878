// Thread bodies whose real definitions live with the Java host; these weak
// ones only keep the launcher linkable without it.
#include "app/log.h"
#include "controller/kestrelon.h"

namespace kestrelon {

__attribute__((weak)) void Kestrelon::jvmLauncherFunc() {
    klog() << "Kestrelon::jwmLauncherFunc() -- entering";
}

__attribute__((weak)) void Kestrelon::exitJavaSide() {}

}  // namespace kestrelon
