// The real launcher against a real update server on 127.0.0.1: the manifest
// and the installer come through the transfer service, the installer is
// checked and started silently, and the launcher ends.
#include "tests/updater/update_process_fixture.h"

TEST_F(UpdateProcess, FetchesChecksAndStartsTheInstallerThenExits) {
    std::string installer = recorder::script(m_records / "args");
    // The manifest's launcher and library digests are taken from other text than the files on
    // disk, so both differ; the installer's md5 and sha256 are of the exact script that is served,
    // which is what lets the later checks pass.
    serve(released("quillory.exe=" + md5("some other launcher") + "\nkestrelon.dll=" +
                   md5("the next library") + "\nQuilloryFluxInstall.exe=" + md5(installer) +
                   "\nQuilloryFluxInstall.exe.sha256=" + sha256(installer) + "\n"),
          installer);

    // Run to completion with a 120-second limit, since the launcher is expected to end by itself
    // once it has started the installer; the output is printed if it did not exit.
    auto result = testsupport::run({QUILLORY_BINARY}, env(), 120s);
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exitCode, 0);

    Lines lines = log();
    // The installer's download path is not known in advance, so it is read from the log line
    // before its digest check and reused below; an empty result means that line never appeared and
    // the later comparisons would be meaningless.
    std::string path = valueAfter(lines, L + "getting md5 for ");
    ASSERT_FALSE(path.empty());
    auto record = recorder::read(m_records / "args");
    ASSERT_TRUE(record.present);
    // The script records the arguments it was started with: the downloaded path, then a silent
    // switch and a destination switch.
    EXPECT_EQ(record.args, (Lines{path, "/S", "/D=somewhere"}));

    // Only a containment check, so the leading part of the logged URL is not pinned, only the
    // relative path of the manifest.
    std::string url =
        valueAfter(lines, L + "Getting Update Manifest: QuilloryFluxInstallManifest:");
    EXPECT_NE(url.find("/kestrelon/1.0/QuilloryFluxInstall.txt:QuilloryFluxInstall.txt"),
              std::string::npos)
        << url;
    // The lines must appear in this sequence, not necessarily next to each other; the doUpdate and
    // OnExit lines are matched as they stand, and the exit lines last show the launcher ends after
    // handing over to the installer.
    EXPECT_TRUE(inOrder(lines, {
                                   L + "entering",
                                   L + "initializing BITS instance",
                                   L + "initialized BITS instance",
                                   L + "Update period is 86400",
                                   L + "Notify period is 3600",
                                   L + "cancelling old manifest jobs",
                                   L + "cancelling old installer jobs",
                                   L + "done cancelling jobs.",
                                   L + "startung update loop",
                                   L + "Waiting for job ... ",
                                   L + "Got Manifest",
                                   // The launcher's digest is its own executable's.
                                   L + "manifest   quillory.exe: " + md5("some other launcher"),
                                   L + "filesystem quillory.exe: " + md5(readFile(QUILLORY_BINARY)),
                                   L + "manifest   kestrelon.dll: " + md5("the next library"),
                                   L + "filesystem " + std::string(KESTRELON_LIBRARY) + ": " +
                                       md5(readFile(KESTRELON_LIBRARY)),
                                   L + "Getting update installer",
                                   L + "job scheduled.",
                                   L + "Got Installer",
                                   L + "getting md5 for " + path,
                                   L + "manifest   QuilloryFluxInstall.exe: " + md5(installer),
                                   L + "filesystem QuilloryFluxInstall.exe: " + md5(installer),
                                   L + "have update, applying: " + path,
                                   "Kestrelon::doUpdate(" + path + ")",
                                   "Kestrelon::doUpdate() -- calling ShellExecute",
                                   "KestrelonAppImpl::OnExit called",
                                   "KestrelonAppImpl::OnExit calling ExitProcess",
                               }));
}

// The manifest's installer digest is of other text than the served script, so the downloaded file
// fails the comparison; the launcher must log a re-fetch and keep running without starting it.
TEST_F(UpdateProcess, InstallerThatDiffersFromTheManifestIsNeverStarted) {
    std::string installer = recorder::script(m_records / "args");
    serve(released("kestrelon.dll=" + md5("the next library") + "\nQuilloryFluxInstall.exe=" +
                   md5("what the installer should have been") + "\n"),
          installer);

    // Started as a Child rather than run, because here the launcher is not expected to exit by
    // itself; the test ends it with SIGTERM.
    testsupport::Child launcher({QUILLORY_BINARY}, env());
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return logHas(L + "Installer and manifest are not the same, re-fetching"); }, 90s));
    // Still running, the installer untouched.
    EXPECT_EQ(kill(launcher.pid(), 0), 0);
    // No args record means the script was never executed.
    EXPECT_FALSE(testsupport::fileExists(m_records / "args"));
    EXPECT_FALSE(logHas("Kestrelon::doUpdate() -- calling ShellExecute"));
    launcher.sendSignal(SIGTERM);
    auto result = launcher.wait(60s);
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.output;
}

// The manifest's library digest is the real file's md5 in upper case; it must still compare equal,
// so the launcher sleeps and the installer body served here is never fetched.
TEST_F(UpdateProcess, DigestsEqualInAnyCaseMeanNoUpdate) {
    std::string library = md5(readFile(KESTRELON_LIBRARY));
    // Casting to unsigned char before toupper avoids undefined behaviour for negative char values.
    for (char& c : library) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    serve(released("kestrelon.dll=" + library + "\n"), "never fetched");

    testsupport::Child launcher({QUILLORY_BINARY}, env());
    EXPECT_TRUE(testsupport::waitFor([&] { return logHas(L + "No update, sleeping"); }, 90s));
    EXPECT_FALSE(logHas(L + "Getting update installer"));
    launcher.sendSignal(SIGTERM);
    auto result = launcher.wait(60s);
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.output;
}

// Each case sets one registry value before a fresh launcher start, then checks the log's order,
// one line that must be missing, and the line that was waited for.
TEST_F(UpdateProcess, StartUpSwitches) {
    struct Case {
        std::string name;
        std::string value;
        Lines expected;        // in order
        std::string absent;    // a line that must not appear
        std::string lastLine;  // waited for
    };
    // "abc" and " 30" are both reported invalid and no delay line follows, so BITS setup goes on;
    // "-5" draws no invalid message; abort value "1" ends the downloader thread before BITS setup.
    const Case cases[] = {
        {"AbortUpdateLoop",
         "1",
         {L + "entering", L + "Found registry abort key: 1",
          "Kestrelon::downloaderThreadfunc() -- exiting due to registry override."},
         L + "initializing BITS instance",
         "Kestrelon::downloaderThreadfunc() -- exiting due to registry override."},
        {"UpdateLoopDelay",
         "abc",
         {L + "Found registry delay key: abc", L + "invalid integer value in delay key: abc",
          L + "initializing BITS instance"},
         L + "Delaying download thread for abc seconds.",
         L + "initialized BITS instance"},
        {"UpdateLoopDelay",
         " 30",
         {L + "Found registry delay key:  30", L + "invalid integer value in delay key:  30",
          L + "initializing BITS instance"},
         L + "Delaying download thread for  30 seconds.",
         L + "initialized BITS instance"},
        {"UpdateLoopDelay",
         "-5",
         {L + "Found registry delay key: -5", L + "initializing BITS instance"},
         L + "invalid integer value in delay key: -5",
         L + "initialized BITS instance"},
    };
    // Empty manifest and installer are enough, because these cases only look at start-up.
    serve("", "");
    for (const Case& c : cases) {
        // Both values are deleted before every case, so one left by an earlier case cannot change
        // this start; the results are not checked, since a value may already be absent.
        auto r = testsupport::run(
            {QUILLORY_REG_BINARY, "delete", KEY, "/v", "AbortUpdateLoop", "/f"}, env());
        r = testsupport::run({QUILLORY_REG_BINARY, "delete", KEY, "/v", "UpdateLoopDelay", "/f"},
                             env());
        setRegistry(KEY, c.name, c.value);
        // Not to be mistaken for the previous start's log.
        unlink((m_tmp / "quillory.log").c_str());
        testsupport::Child launcher({QUILLORY_BINARY}, env());
        // Waiting for the last expected line means the log is far enough along for the order
        // check.
        EXPECT_TRUE(testsupport::waitFor([&] { return logHas(c.lastLine); }, 60s)) << c.value;
        Lines lines = log();
        EXPECT_TRUE(inOrder(lines, c.expected)) << c.name << "=" << c.value;
        // findLine gives a negative index when the line is absent.
        EXPECT_LT(findLine(lines, c.absent), 0) << c.absent;
        // After the abort, the main launcher function must still start, and neither BITS setup nor
        // the loop start may show up later.
        if (c.name == "AbortUpdateLoop") {
            // The loop is gone for good; the launcher runs on.
            EXPECT_TRUE(testsupport::waitFor(
                [&] {
                    return logHas("Kestrelon::jvmLauncherFunc() -- starting main launcher func");
                },
                60s));
            EXPECT_FALSE(logHas(L + "initializing BITS instance"));
            EXPECT_FALSE(logHas(L + "startung update loop"));
        }
        launcher.sendSignal(SIGTERM);
        auto result = launcher.wait(60s);
        EXPECT_TRUE(result.exited && result.exitCode == 0) << result.output;
    }
}

// The registry value points the child at a library path; the child writes its results to its
// output and records into the records path.
TEST_F(UpdateProcess, ChangedInstallerShowsTheBoxAndStaysPending) {
    setRegistry(KEY, "dll", "C:\\app\\kestrelon.dll");
    testsupport::Child child({BOX_CHILD, m_records.path()}, env());

    // The box, found by its caption.
    std::string window;
    bool shown = testsupport::waitFor(
        [&] {
            // xdotool prints the ids of matching windows one per line; the first is kept, and a
            // failure or empty output keeps the poll going.
            auto r = testsupport::run({"/usr/bin/xdotool", "search", "--name", "Unable to update"},
                                      {}, 10s);
            window = r.exited && r.exitCode == 0 ? r.output.substr(0, r.output.find('\n')) : "";
            return !window.empty();
        },
        30s);
    ASSERT_TRUE(shown);
    // doUpdate waits for the user.
    EXPECT_TRUE(logHas("Kestrelon::doUpdate() -- possibly corrupt download."));
    EXPECT_FALSE(logHas("Kestrelon::doUpdate() -- exiting due to checksum mismatch"));

    // windowfocus --sync waits until the box has focus before sending Return, so the key is not
    // sent to another window.
    auto key = testsupport::run(
        {"/usr/bin/xdotool", "windowfocus", "--sync", window, "key", "Return"}, {}, 10s);
    EXPECT_TRUE(key.exited && key.exitCode == 0) << key.output;
    auto result = child.wait(30s);
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // The child's output must report one pending item before and after, and no exit, so dismissing
    // the box leaves the update pending.
    EXPECT_NE(result.output.find("pending-before=1"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("pending-after=1 exits=0"), std::string::npos) << result.output;
    // The exit line may be written just after the child returns, so it is polled for briefly.
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return logHas("Kestrelon::doUpdate() -- exiting due to checksum mismatch"); }, 5s))
        << result.output;
    EXPECT_TRUE(inOrder(log(), {"Kestrelon::doUpdate() -- calling CreateProcess",
                                "Kestrelon::doUpdate() -- Failed to create process: 193",
                                "Kestrelon::doUpdate() -- Failed to update: md5sums don't match",
                                "Kestrelon::doUpdate() -- possibly corrupt download.",
                                "Kestrelon::doUpdate() -- exiting due to checksum mismatch"}));
    // The installer script never ran.
    EXPECT_FALSE(testsupport::fileExists(m_records / "args"));
}
