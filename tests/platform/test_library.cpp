// Library loading (platform/library.h): LoadLibraryA and GetProcAddress over
// the system's dynamic loader.
#include <gtest/gtest.h>

#include "platform/library.h"
#include "platform/process.h"

TEST(Library, GetProcAddressFindsOnlyTheModulesOwnExports) {
    HMODULE module = LoadLibraryA(FAKEJVM_NO_CREATE);
    ASSERT_NE(module, nullptr);
    EXPECT_NE(GetProcAddress(module, "JNI_GetDefaultJavaVMInitArgs"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "JNI_CreateJavaVM"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // Defined by the C library the module depends on, not by the module.
    EXPECT_EQ(GetProcAddress(module, "malloc"), nullptr);
    EXPECT_EQ(LoadLibraryA(""), nullptr);
    EXPECT_EQ(LoadLibraryA("/nonexistent/library.so"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}
