// The in-process tests of the host: a private prefix and a captured log
// (PrefixTest), and the process's application object.
#pragma once

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/log.h"
#include "tests/support/assertions.h"
#include "tests/support/prefix_fixture.h"
#include "tests/support/testsupport.h"

using testsupport::expectInOrder;

// The process's application object, created on first use and never
// initialised: enough for the tray-icon hook and the translations, which
// look for an application object, without a display.
inline kestrelon::KestrelonAppImpl& testApp() {
    static auto* instance = new kestrelon::KestrelonAppImpl;
    return *instance;
}
