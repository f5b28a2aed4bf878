// The main of a test program that runs the toolkit: a private prefix, the
// toolkit started without an application object of the launcher, then every
// test. The process ends with the tests, as the launcher does, without
// tearing the toolkit down.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/testsupport.h"

namespace testsupport {

// `beforeToolkit` runs once the prefix is set and before the toolkit starts
// (so before anything connects to the session bus).
template <typename BeforeToolkit>
int toolkitTestMain(int argc, char** argv, BeforeToolkit beforeToolkit) {
    ::testing::InitGoogleTest(&argc, argv);
    // A private prefix, so the endpoints of this run meet nobody else's.
    TempDir prefix;
    setenv("QUILLORY_PREFIX", prefix.path().c_str(), 1);
    beforeToolkit();
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "cannot initialise the toolkit (no display?)\n");
        return 1;
    }
    wxInitAllImageHandlers();
    int rc = RUN_ALL_TESTS();
    std::fflush(nullptr);
    _exit(rc);
}

}  // namespace testsupport
