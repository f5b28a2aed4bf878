// The registry hive: a text file that describes the registry of one
// installation.
//
// Format (UTF-8 or plain bytes, LF or CR LF line ends):
//
//     QUILLORY-HIVE 1
//     ; a comment line
//     [HKLM\SOFTWARE\Kestrelon\Quillory]
//     "current"=REG_SZ:"1.0\0"
//     "UpdateLoopDelay"=REG_DWORD:0x0000001e
//     "blob"=REG_BINARY:hex:01,ff,20
//
// - The first line is the header "QUILLORY-HIVE 1".
// - A section "[ROOT\path]" opens a key; ROOT is HKLM or HKCU (the long forms
//   HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER are accepted on reading).
// - A value line is a quoted name, "=", a type and ":" and the data. Types are
//   REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ,
//   REG_QWORD or REG_TYPE(n) for any other number.
// - Data is a quoted string ("..." with the escapes \\ \" \0 \n \r \t \xHH;
//   a string value's terminating zero byte is written as \0, so a value stored
//   without one is visible as such), "hex:" and comma-separated bytes, or, for
//   REG_DWORD only, a number (decimal or 0x hexadecimal).
// - Key and value names compare case-insensitively (ASCII); the default value
//   has the empty name "".
// Anything else makes the whole hive damaged.
#pragma once

#include <string>
#include <vector>

#include "platform/win32_types.h"

namespace platform {
namespace hive {

enum class Root { LocalMachine, CurrentUser };

struct Value {
    std::string name;
    DWORD type = 0;
    std::string data;  // the stored bytes
};

struct Key {
    Root root = Root::LocalMachine;
    std::string path;  // without leading or trailing backslashes
    std::vector<Value> values;

    Value* findValue(const std::string& name);
    const Value* findValue(const std::string& name) const;
};

struct Hive {
    std::vector<Key> keys;

    Key* findKey(Root root, const std::string& path);
    const Key* findKey(Root root, const std::string& path) const;
    // A key exists when it has a section or when a key below it has one.
    bool keyExists(Root root, const std::string& path) const;
    // Finds or creates the key.
    Key& key(Root root, const std::string& path);
    // Removes the key and every key below it; false when none existed.
    bool removeKey(Root root, const std::string& path);
};

bool equalNoCase(const std::string& a, const std::string& b);

// Splits "HKLM\SOFTWARE\x" (or the long root name) into root and path.
bool parseKeyName(const std::string& text, Root& root, std::string& path);
// "SOFTWARE\\x\\" -> "SOFTWARE\\x"
std::string normalisePath(const std::string& path);
std::string rootName(Root root, bool longForm);
std::string typeName(DWORD type);
bool parseTypeName(const std::string& text, DWORD& type);

bool parse(const std::string& text, Hive& hive, std::string& error);
std::string serialize(const Hive& hive);

// Reads a hive file. A missing file is an empty hive (true); a file that
// cannot be read or is damaged gives false and the reason.
bool loadFile(const std::string& file, Hive& hive, std::string& error);

}  // namespace hive
}  // namespace platform
