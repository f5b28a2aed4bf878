// quillory-reg: reads and writes an installation's registry hive, in the
// style of the Windows "reg" command.
//
//   quillory-reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/noterm] [/f]
//   quillory-reg query KEY [/v NAME | /ve]
//   quillory-reg delete KEY [/v NAME | /ve] [/f]
//
// KEY is ROOT\path with ROOT one of HKLM, HKCU, HKEY_LOCAL_MACHINE,
// HKEY_CURRENT_USER. The installation is the one QUILLORY_PREFIX names.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/file_lock.h"
#include "platform/hive.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace hive = platform::hive;

namespace {

// Prints to stderr with status 2 by default. Only main's help case passes stdout and 0.
int usage(std::ostream& out = std::cerr, int code = 2) {
    out << "usage:\n"
           "  quillory-reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/noterm] [/f]\n"
           "  quillory-reg query KEY [/v NAME | /ve]\n"
           "  quillory-reg delete KEY [/v NAME | /ve] [/f]\n"
           "TYPE: REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD,\n"
           "      REG_BINARY, REG_NONE. /noterm stores a string without its terminating\n"
           "      zero byte.\n"
           "Key names cannot hold control characters such as line breaks.\n";
    return code;
}

// Prints an ERROR line and returns 1, the status of every runtime failure. Command-line mistakes
// get 2 through usage.
int fail(const std::string& message) {
    std::cerr << "ERROR: " << message << std::endl;
    return 1;
}

// The parsed command line. hasValue tells /ve (an empty name, the default value) apart from no
// value at all. hasData tells a missing /d apart from an empty one.
struct Options {
    std::string command;
    hive::Root root = hive::Root::LocalMachine;
    std::string path;
    bool hasValue = false;
    std::string valueName;
    std::string typeName = "REG_SZ";
    bool hasData = false;
    std::string data;
    bool noTerminator = false;
};

// Decimal, or hex after "0x"/"0X" with at least one digit following. It refuses any value above
// `max` before multiplying. Example with max 0xff and "0x100": after "0x10" value is 16, and
// (255-0)/16 = 15 < 16, so it fails.
bool parseNumber(const std::string& text, unsigned long long max, unsigned long long& value) {
    if (text.empty()) return false;
    int base = 10;
    size_t i = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    value = 0;
    for (; i < text.size(); ++i) {
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        // Characters that are not hex digits map to 99, which fails the d >= base test in either
        // base. Hex letters also fail in base 10.
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : 99;
        if (d >= base) return false;
        if (value > (max - d) / base) return false;
        value = value * base + d;
    }
    return true;
}

// Turns the /d text into the raw bytes stored for `type`. It fails only on bad numbers or bad hex,
// with the reason in `error`.
bool encodeData(const Options& o, DWORD type, std::string& bytes, std::string& error) {
    bytes.clear();
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            bytes = o.data;
            // The terminating zero is kept unless /noterm was given.
            if (!o.noTerminator) bytes += '\0';
            return true;
        case REG_MULTI_SZ: {
            // Items are separated by the two characters \0, as with "reg".
            std::string rest = o.data;
            // Example: the text a\0b gives 'a' NUL 'b' NUL and then a closing NUL. Empty data
            // gives a single NUL.
            size_t at;
            while ((at = rest.find("\\0")) != std::string::npos) {
                bytes += rest.substr(0, at) + '\0';
                rest = rest.substr(at + 2);
            }
            if (!rest.empty()) bytes += rest + '\0';
            bytes += '\0';
            return true;
        }
        case REG_DWORD:
        case REG_QWORD: {
            unsigned long long value = 0;
            unsigned long long max = type == REG_DWORD ? 0xffffffffull : ~0ull;
            // Without /d a number value is stored as zero.
            if (o.hasData && !parseNumber(o.data, max, value)) {
                error = "Invalid number for " + hive::typeName(type) + ": " + o.data;
                return false;
            }
            // Little-endian, 4 bytes for DWORD and 8 for QWORD: 0x12345678 is stored as 78 56 34
            // 12.
            for (size_t i = 0; i < (type == REG_DWORD ? 4u : 8u); ++i) {
                bytes += static_cast<char>((value >> (8 * i)) & 0xff);
            }
            return true;
        }
        // Every other type, REG_BINARY and REG_NONE included, takes pairs of hex digits. Each pair
        // is checked through parseNumber with the limit 0xff, so "0A" becomes byte 10.
        default: {
            if (o.data.size() % 2 != 0) {
                error = "Binary data must be an even number of hexadecimal digits";
                return false;
            }
            for (size_t i = 0; i < o.data.size(); i += 2) {
                unsigned long long byte;
                if (!parseNumber("0x" + o.data.substr(i, 2), 0xff, byte)) {
                    error = "Binary data must be hexadecimal digits";
                    return false;
                }
                bytes += static_cast<char>(byte);
            }
            return true;
        }
    }
}

// The inverse of encodeData for query output. Number data that is not exactly 4 or 8 bytes, and
// all other types, fall through to an uppercase hex dump.
std::string display(const hive::Value& v) {
    std::string text;
    char buf[32];
    switch (v.type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            text = v.data;
            if (!text.empty() && text.back() == '\0') text.pop_back();
            return text;
        case REG_MULTI_SZ:
            // Each NUL is shown as \0, and trailing ones are trimmed, so 'a' NUL 'b' NUL NUL
            // prints as a\0b, the form that add takes.
            for (char c : v.data) text += c == '\0' ? std::string("\\0") : std::string(1, c);
            while (text.size() >= 2 && text.compare(text.size() - 2, 2, "\\0") == 0) {
                text.resize(text.size() - 2);
            }
            return text;
        case REG_DWORD:
        case REG_QWORD:
            if (v.data.size() == 4 || v.data.size() == 8) {
                unsigned long long value = 0;
                // Rebuilds the little-endian number from its last byte down, so 78 56 34 12 prints
                // as 0x12345678.
                for (size_t i = v.data.size(); i-- > 0;) {
                    value = (value << 8) | static_cast<unsigned char>(v.data[i]);
                }
                std::snprintf(buf, sizeof buf, "0x%llx", value);
                return buf;
            }
            break;
        default:
            break;
    }
    for (char c : v.data) {
        std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(c));
        text += buf;
    }
    return text;
}

void printValue(const hive::Value& v) {
    std::cout << "    " << (v.name.empty() ? "(Default)" : v.name) << "    "
              << hive::typeName(v.type) << "    " << display(v) << "\n";
}

int run(const Options& o) {
    // Nothing is read or locked when the prefix itself is refused.
    std::string problem = platform::prefixProblem();
    if (!problem.empty()) return fail("Refusing to use the registry: " + problem);
    // The hive's lock file, held for the whole read-modify-write.
    platform::FileLock lock(platform::hivePath() + ".lock");
    // The run stops with the lock's errno text instead of touching an unlocked hive.
    if (!lock.held())
        return fail("Cannot lock the registry of " + platform::prefixDir() + ": " +
                    std::strerror(lock.error()));
    hive::Hive h;
    std::string error;
    // A hive that fails to load is never rewritten, so a damaged file stays as it was.
    if (!hive::loadFile(platform::hivePath(), h, error)) {
        return fail("The registry " + platform::hivePath() + " is damaged (" + error +
                    "); not changed");
    }
    const std::string fullName = hive::rootName(o.root, true) + "\\" + o.path;

    if (o.command == "query") {
        if (!h.keyExists(o.root, o.path)) {
            return fail("The system was unable to find the specified registry key or value.");
        }
        // findKey may be null even when keyExists holds, so the value lookup and the listing both
        // allow for a missing record.
        const hive::Key* key = h.findKey(o.root, o.path);
        if (o.hasValue) {
            const hive::Value* v = key ? key->findValue(o.valueName) : nullptr;
            if (!v)
                return fail("The system was unable to find the specified registry key or value.");
            std::cout << fullName << "\n";
            printValue(*v);
            return 0;
        }
        std::cout << fullName << "\n";
        if (key) {
            for (const auto& v : key->values) printValue(v);
        }
        // Lists every key below o.path at any depth. The path must be longer, have a backslash
        // right after the prefix, and match the prefix case-insensitively. So A\B takes a\b\C but
        // not A\BC.
        for (const auto& k : h.keys) {
            if (k.root == o.root && k.path.size() > o.path.size() &&
                k.path[o.path.size()] == '\\' &&
                hive::equalNoCase(k.path.substr(0, o.path.size()), o.path)) {
                std::cout << "\n" << hive::rootName(k.root, true) << "\\" << k.path << "\n";
                for (const auto& v : k.values) printValue(v);
            }
        }
        return 0;
    }

    if (o.command == "add") {
        // key() hands back a key record even when add has no /v, and the hive is written below in
        // that case as well.
        hive::Key& key = h.key(o.root, o.path);
        if (o.hasValue) {
            hive::Value value;
            value.name = o.valueName;
            // /t is checked only when a value is given; add without /v ignores it.
            if (!hive::parseTypeName(o.typeName, value.type)) {
                return fail("Invalid type: " + o.typeName);
            }
            if (!encodeData(o, value.type, value.data, error)) return fail(error);
            key.setValue(value);
        }
    } else if (o.command == "delete") {
        if (o.hasValue) {
            hive::Key* key = h.findKey(o.root, o.path);
            // Fails when either the key or the value is missing, with the same message as query.
            if (!key || !key->removeValue(o.valueName)) {
                return fail("The system was unable to find the specified registry key or value.");
            }
        } else if (!h.removeKey(o.root, o.path)) {
            return fail("The system was unable to find the specified registry key or value.");
        }
    }

    // Private: nobody else may write it, and a group-writable hive is refused.
    if (!platform::writeFileAtomically(platform::hivePath(), hive::serialize(h), 0600)) {
        return fail("Cannot write " + platform::hivePath() + ": " + std::strerror(errno));
    }
    // Reached only by add and delete; query returned before the write.
    std::cout << "The operation completed successfully." << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2) {
        std::string arg = argv[1];
        if (arg == "--help" || arg == "-h" || arg == "/?") return usage(std::cout, 0);
    }
    if (argc < 3) return usage();
    Options o;
    o.command = argv[1];
    // The command is case-insensitive, so ADD works.
    for (char& c : o.command) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (o.command != "add" && o.command != "query" && o.command != "delete") return usage();
    // An empty path is refused, so no command can act on a bare root.
    if (!hive::parseKeyName(argv[2], o.root, o.path) || o.path.empty()) {
        return fail(
            "Invalid key name (a root HKLM or HKCU, a path, and no control "
            "characters such as line breaks): " +
            std::string(argv[2]));
    }
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        std::string flag = arg;
        for (char& c : flag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A flag that needs an argument but is last falls to usage. /t, /d and /noterm outside add
        // also give usage. When /v and /ve are both given, the later one wins.
        bool hasNext = i + 1 < argc;
        if (flag == "/v" && hasNext) {
            o.hasValue = true;
            o.valueName = argv[++i];
        } else if (flag == "/ve") {
            o.hasValue = true;
            o.valueName.clear();
        } else if (flag == "/t" && hasNext && o.command == "add") {
            o.typeName = argv[++i];
        } else if (flag == "/d" && hasNext && o.command == "add") {
            o.hasData = true;
            o.data = argv[++i];
        } else if (flag == "/noterm" && o.command == "add") {
            o.noTerminator = true;
        } else if (flag == "/f") {
            // Never asks; accepted for scripts written for "reg".
        } else {
            return usage();
        }
    }
    return run(o);
}
