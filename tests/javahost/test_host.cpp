// The host against stand-in application libraries (no VM is created here),
// the string conversions and the rate balloon's texts.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <wx/intl.h>
#include <wx/translation.h>

#include <string>
#include <vector>

#include "javahost/balloon.h"
#include "javahost/jetjavavm.h"
#include "javahost/jstrings.h"
#include "tests/javahost/host_fixture.h"

namespace {

// Slash-separated class name, which the host logs as className.
const std::string MAIN_CLASS = "com/fernhollowlab/kestrelon/Kestrelon";

// The test functions of a stand-in library that the host has loaded.
struct Fake {
    // handle is null when the library cannot be opened, as in the missing-library case; the fake's
    // test functions are then not called.
    explicit Fake(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~Fake() {
        if (handle) dlclose(handle);
    }
    // dlsym gives null for a symbol the library lacks, so a caller that may meet a partial build
    // checks the result first.
    template <typename F>
    F fn(const char* name) const {
        return reinterpret_cast<F>(dlsym(handle, name));
    }
    void setResults(int getDefault, int create) const {
        fn<void (*)(int, int)>("fake_setResults")(getDefault, create);
    }
    int call(const char* name) const { return fn<int (*)()>(name)(); }
    // fake_optionCount is asked again on each pass; fake_option reads with at(), so an index past
    // the recorded options throws.
    std::vector<std::string> options() const {
        std::vector<std::string> out;
        for (int i = 0; i < call("fake_optionCount"); ++i)
            out.push_back(fn<const char* (*)(int)>("fake_option")(i));
        return out;
    }
    void* handle;
};

// The host is built and destroyed inside the try; the result is the JVMError message, or "(no
// error)" when construction succeeds.
std::string constructAndCatch(const std::string& library, const std::vector<std::string>& options) {
    try {
        kestrelon::JetJavaVM host(library, MAIN_CLASS, options);
    } catch (const kestrelon::JVMError& e) {
        return e.m_message;
    }
    return "(no error)";
}

class Host : public PrefixTest {};

TEST_F(Host, EachConstructionFailureHasItsLinesAndText) {
    // lines must follow the four opening lines in order and end the log; onStandardError says
    // whether the error text plus a newline must also appear on standard error, which only the two
    // missing-entry cases expect.
    struct Case {
        const char* name;
        std::string library;
        int getDefaultResult;
        int createResult;
        std::string error;
        std::vector<std::string> lines;  // in order, after the "- loaded" line
        bool onStandardError;
    };
    const std::string missing = m_prefix / "no-such-library.so";
    const std::vector<Case> cases{
        {"missing library",
         missing,
         0,
         0,
         "Unable to load library",
         {"JetJavaVM::JetJavaVM() - unable to load library"},
         false},
        {"no default-arguments entry",
         FAKEJVM_NO_GET_DEFAULT,
         0,
         0,
         "lib doesn't contain public JNI_GetDefaultJavaVMInitArgs",
         {"JetJavaVM::init() -- calling get default init args",
          "JetJavaVM::init() -- lib doesn't contain public JNI_GetDefaultJavaVMInitArgs"},
         true},
        {"no creation entry",
         FAKEJVM_NO_CREATE,
         0,
         0,
         "lib doesn't contain public JNI_CreateJavaVM",
         {"JetJavaVM::init() -- creating java vm",
          "JetJavaVM::init() -- lib doesn't contain public JNI_CreateJavaVM"},
         true},
        {"default arguments refused",
         FAKEJVM_BOTH,
         -3,
         0,
         "JNI_GetDefaultJavaVMInitArgs() failed with result -3",
         {"JetJavaVM::init() -- calling JNI_GetDefaultJavaVMInitArgs()",
          "JetJavaVM::init() -- JNI_GetDefaultJavaVMInitArgs() failed with result -3"},
         false},
        {"creation refused",
         FAKEJVM_BOTH,
         0,
         -1,
         "JNI_CreateJavaVM() failed with result -1",
         {"JetJavaVM::init() -- initializing JET RT",
          "JetJavaVM::init() -- JNI_CreateJavaVM() failed with result -1"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        Fake fake(c.library.c_str());
        // Only a loaded library that has fake_setResults gets results; setResults also resets the
        // recorded calls and options.
        if (fake.handle && fake.fn<void*>("fake_setResults"))
            fake.setResults(c.getDefaultResult, c.createResult);
        ::testing::internal::CaptureStderr();
        const std::string error = constructAndCatch(c.library, {});
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(err.find(c.error + "\n") != std::string::npos, c.onStandardError) << err;

        // Every case, the missing library included, expects these four lines first.
        std::vector<std::string> wanted{"JetJavaVM::JetJavaVM() - entering",
                                        "JetJavaVM::JetJavaVM() -- dllName: " + c.library,
                                        "JetJavaVM::JetJavaVM() -- className: " + MAIN_CLASS,
                                        "JetJavaVM::JetJavaVM() - loaded"};
        wanted.insert(wanted.end(), c.lines.begin(), c.lines.end());
        const auto lines = logLines();
        expectInOrder(lines, wanted);
        // The log ending at the case's final line means nothing is logged after the failure, and
        // getClass is never entered.
        EXPECT_EQ(lines.back(), c.lines.back());
        EXPECT_EQ(testsupport::findLine(lines, "JetJavaVM::getClass() -- entering"), -1);
        // A library without JNI_GetDefaultJavaVMInitArgs must fail before any creation call.
        if (c.library == FAKEJVM_NO_GET_DEFAULT) {
            EXPECT_EQ(fake.call("fake_createCalls"), 0) << "no VM before the check";
        }
        // Refused default arguments stop the host before JNI_CreateJavaVM.
        if (c.getDefaultResult != 0) {
            EXPECT_EQ(fake.call("fake_createCalls"), 0);
        }
    }
}

TEST_F(Host, OptionsReachTheLibraryInOrderAndAreLogged) {
    // An empty list and a two-entry list of proxy properties.
    const std::vector<std::vector<std::string>> lists{
        {},
        {"-Dhttp.proxyHost=proxy.example", "-Dhttp.proxyPort=3128"},
    };
    Fake fake(FAKEJVM_BOTH);
    ASSERT_NE(fake.handle, nullptr);
    for (const auto& options : lists) {
        SCOPED_TRACE(options.size());
        clearLog();
        // Creation is answered with -1, so construction fails after the fake has recorded what it
        // was given, without a VM.
        fake.setResults(0, -1);
        EXPECT_EQ(constructAndCatch(FAKEJVM_BOTH, options),
                  "JNI_CreateJavaVM() failed with result -1");
        EXPECT_EQ(fake.call("fake_getDefaultCalls"), 1);
        EXPECT_EQ(fake.call("fake_createCalls"), 1);
        // 0x00010002 is jni.h's JNI_VERSION_1_2; the host must also pass ignoreUnrecognized as
        // false and a slot for the environment pointer.
        EXPECT_EQ(fake.call("fake_version"), 0x00010002);
        EXPECT_EQ(fake.call("fake_ignoreUnrecognized"), 0);
        EXPECT_EQ(fake.call("fake_envSlotGiven"), 1);
        // The options arrive in the order given, and each is logged on its own line in the same
        // order.
        EXPECT_EQ(fake.options(), options);

        std::vector<std::string> logged;
        for (const auto& line : logLines()) {
            const std::string head = "JetJavaVM::init() -- JVM option: ";
            // rfind with position 0 matches only at the start, so this keeps lines beginning with
            // head and strips that prefix.
            if (line.rfind(head, 0) == 0) logged.push_back(line.substr(head.size()));
        }
        EXPECT_EQ(logged, options);
    }
}

// utf8 goes to utf16 and utf16 back to back; back differs from utf8 only in the malformed cases,
// where U+FFFD returns as its three UTF-8 bytes, and the overlong two-byte form yields two
// replacements while the truncated three-byte sequence yields one.
TEST(Strings, Utf8AndUtf16ConvertBothWaysAndReplaceMalformedInput) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
        std::string back;  // the UTF-8 of utf16
    };
    const std::vector<Case> cases{
        {"", u"", ""},
        {"plain", u"plain", "plain"},
        {"h\xC3\xA9llo \xE4\xB8\x96 \xF0\x9D\x84\x9E", u"h\u00e9llo \u4e16 \U0001D11E",
         "h\xC3\xA9llo \xE4\xB8\x96 \xF0\x9D\x84\x9E"},
        // A NUL stays a NUL (modified UTF-8 would encode it in two bytes).
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        // Truncated sequence, stray continuation byte, overlong form, surrogate.
        {"x\xE4\xB8", u"x\uFFFD", "x\xEF\xBF\xBD"},
        {"\x80y", u"\uFFFDy", "\xEF\xBF\xBDy"},
        {"\xC0\xAF", u"\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", u"\uFFFD", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kestrelon::utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(kestrelon::utf16ToUtf8(c.utf16), c.back) << c.utf8;
    }
    // An unpaired surrogate from Java becomes a replacement character.
    EXPECT_EQ(kestrelon::utf16ToUtf8(std::u16string(1, u'\xD800') + u"z"), "\xEF\xBF\xBDz");
}

TEST(RateBalloon, RateIsRoundedWithoutDecimalsAndTextsAreTranslated) {
    // Rounding goes to the nearest whole number: 12.6 gives 13, 0.4 gives 0 and 99.99 gives 100,
    // while a large rate keeps all its digits.
    const std::vector<std::pair<double, std::string>> rates{
        {12.6, "13"}, {0.0, "0"}, {0.4, "0"}, {99.99, "100"}, {1234567.0, "1234567"}};
    for (const auto& [rate, shown] : rates) {
        EXPECT_EQ(kestrelon::rateBalloonText(rate), "Downloading at : " + shown + " Kbps");
    }
    EXPECT_EQ(kestrelon::rateBalloonTitle(), "Quillory Status");

    // testApp supplies the application object the translation look-up needs.
    testApp();
    auto* translations = new wxTranslations;
    // wxTranslations::Set takes ownership of the object, so it is not deleted here.
    wxTranslations::Set(translations);
    wxFileTranslationsLoader::AddCatalogLookupPathPrefix(CATALOG_DIR);
    translations->SetLanguage("de");
    // The kestrelon catalog under CATALOG_DIR must load, or the German expectations below mean
    // nothing.
    ASSERT_TRUE(translations->AddCatalog("kestrelon"));
    EXPECT_EQ(kestrelon::rateBalloonTitle(), "Quillory-Status");
    EXPECT_EQ(kestrelon::rateBalloonText(12.6), "Lade herunter mit : 13 kbit/s");
    // Setting null deletes the installed translations and returns later code to untranslated text.
    wxTranslations::Set(nullptr);
}

}  // namespace
