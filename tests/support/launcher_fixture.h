// What the whole-process tests set up around the real launcher: its
// environment and the values of its installation's registry.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/testsupport.h"

namespace testsupport {

using Environment = std::map<std::string, std::string>;

// A launcher on `prefix` with its log and temporary files in `tmp`, in English.
inline Environment launcherEnvironment(const std::string& prefix, const std::string& tmp) {
    return {{"QUILLORY_PREFIX", prefix},
            {"TMPDIR", tmp},
            {"LANG", "en_US.UTF-8"},
            {"LC_ALL", ""},
            {"LANGUAGE", ""}};
}

// Adds (or replaces) a value with the registry tool at `regTool`, in the
// prefix that `env` names.
inline ::testing::AssertionResult addRegistryValue(const std::string& regTool,
                                                   const Environment& env, const std::string& key,
                                                   const std::string& name, const std::string& type,
                                                   const std::string& data) {
    auto r = run({regTool, "add", key, "/v", name, "/t", type, "/d", data, "/f"}, env);
    if (r.exited && r.exitCode == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "quillory-reg add " << key << " " << name << ": " << r.output;
}

}  // namespace testsupport
