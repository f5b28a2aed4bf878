#include "app/log.h"
#include "controller/kestrelon.h"

namespace kestrelon {

void Kestrelon::downloaderThreadFunc() {
    klog() << "Kestrelon::downloaderThreadFunc() -- entering";
}

}  // namespace kestrelon
