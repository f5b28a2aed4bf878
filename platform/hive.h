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
//   has the empty name "". Key names hold no control characters (a section
//   is one line); value names are quoted like string data.
// Anything else makes the whole hive damaged. Reading and look-ups take time
// in proportion to the size of the hive, through indexes kept beside the
// lists, which keep the order of the file for writing.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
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
    // In file order. Change it through setValue and removeValue; the index
    // is rebuilt when the list was changed directly.
    std::vector<Value> values;

    Value* findValue(const std::string& name);
    const Value* findValue(const std::string& name) const;
    // Replaces the value of that name (keeping its place) or appends it.
    void setValue(const Value& value);
    // False when there was none.
    bool removeValue(const std::string& name);

  private:
    void reindex() const;
    mutable std::unordered_map<std::string, size_t> m_index;  // lower-case name
    mutable size_t m_indexed = 0;
};

struct Hive {
    // In file order. Change it through key and removeKey.
    std::vector<Key> keys;

    Key* findKey(Root root, const std::string& path);
    const Key* findKey(Root root, const std::string& path) const;
    // A key exists when it has a section or when a key below it has one.
    bool keyExists(Root root, const std::string& path) const;
    // Finds or creates the key.
    Key& key(Root root, const std::string& path);
    // Removes the key and every key below it; false when none existed.
    bool removeKey(Root root, const std::string& path);

  private:
    void reindex() const;
    void indexKey(size_t at) const;
    mutable std::unordered_map<std::string, size_t> m_index;  // root and lower-case path
    mutable std::unordered_set<std::string> m_present;        // those and every parent
    mutable size_t m_indexed = 0;
};

// A key path can be written as a section: no control characters.
bool validKeyPath(const std::string& path);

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
// cannot be read, is not a regular file (a FIFO is never waited on) or is
// damaged gives false and the reason.
bool loadFile(const std::string& file, Hive& hive, std::string& error);

}  // namespace hive
}  // namespace platform
