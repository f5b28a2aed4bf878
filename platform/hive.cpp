#include "platform/hive.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/registry.h"

namespace platform {
namespace hive {

namespace {

const char* const HEADER = "QUILLORY-HIVE 1";

const struct {
    const char* name;
    DWORD type;
} TYPE_NAMES[] = {
    {"REG_NONE", REG_NONE},           {"REG_SZ", REG_SZ},
    {"REG_EXPAND_SZ", REG_EXPAND_SZ}, {"REG_BINARY", REG_BINARY},
    {"REG_DWORD", REG_DWORD},         {"REG_MULTI_SZ", REG_MULTI_SZ},
    {"REG_QWORD", REG_QWORD},
};

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && equalNoCase(text.substr(0, prefix.size()), prefix);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Parses a quoted, escaped string starting at text[pos] == '"'. On success pos
// is just past the closing quote.
bool parseQuoted(const std::string& text, size_t& pos, std::string& out) {
    if (pos >= text.size() || text[pos] != '"') return false;
    ++pos;
    out.clear();
    while (pos < text.size()) {
        char c = text[pos++];
        if (c == '"') return true;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (pos >= text.size()) return false;
        char e = text[pos++];
        switch (e) {
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case '0': out += '\0'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'x': {
                if (pos + 2 > text.size()) return false;
                int hi = hexDigit(text[pos]), lo = hexDigit(text[pos + 1]);
                if (hi < 0 || lo < 0) return false;
                out += static_cast<char>(hi * 16 + lo);
                pos += 2;
                break;
            }
            default: return false;
        }
    }
    return false;
}

std::string quote(const std::string& bytes) {
    std::string out = "\"";
    for (char c : bytes) {
        unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\0': out += "\\0"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    char buf[5];
                    std::snprintf(buf, sizeof buf, "\\x%02x", u);
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

bool parseHexBytes(const std::string& text, std::string& out) {
    out.clear();
    if (text.empty()) return true;
    std::stringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        if (item.size() != 2) return false;
        int hi = hexDigit(item[0]), lo = hexDigit(item[1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    return text.back() != ',';
}

bool parseDwordNumber(const std::string& text, DWORD& value) {
    if (text.empty()) return false;
    unsigned long long v = 0;
    size_t i = 0;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && lower(text[1]) == 'x') {
        base = 16;
        i = 2;
    }
    for (; i < text.size(); ++i) {
        int d = hexDigit(text[i]);
        if (d < 0 || d >= base) return false;
        v = v * base + d;
        if (v > 0xffffffffull) return false;
    }
    value = static_cast<DWORD>(v);
    return true;
}

bool parseValueLine(const std::string& line, Value& value, std::string& error) {
    size_t pos = 0;
    if (!parseQuoted(line, pos, value.name)) {
        error = "bad value name";
        return false;
    }
    if (pos >= line.size() || line[pos] != '=') {
        error = "'=' expected after the value name";
        return false;
    }
    ++pos;
    size_t colon = line.find(':', pos);
    if (colon == std::string::npos || !parseTypeName(line.substr(pos, colon - pos), value.type)) {
        error = "bad value type";
        return false;
    }
    std::string data = line.substr(colon + 1);
    if (!data.empty() && data[0] == '"') {
        size_t p = 0;
        if (!parseQuoted(data, p, value.data) || p != data.size()) {
            error = "bad quoted data";
            return false;
        }
    } else if (startsWithNoCase(data, "hex:")) {
        if (!parseHexBytes(data.substr(4), value.data)) {
            error = "bad hex data";
            return false;
        }
    } else if (value.type == REG_DWORD) {
        DWORD number;
        if (!parseDwordNumber(data, number)) {
            error = "bad REG_DWORD number";
            return false;
        }
        value.data.assign(reinterpret_cast<const char*>(&number), sizeof number);
    } else {
        error = "bad value data";
        return false;
    }
    return true;
}

}  // namespace

bool equalNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

Value* Key::findValue(const std::string& name) {
    for (Value& v : values) {
        if (equalNoCase(v.name, name)) return &v;
    }
    return nullptr;
}

const Value* Key::findValue(const std::string& name) const {
    return const_cast<Key*>(this)->findValue(name);
}

Key* Hive::findKey(Root root, const std::string& path) {
    std::string wanted = normalisePath(path);
    for (Key& k : keys) {
        if (k.root == root && equalNoCase(k.path, wanted)) return &k;
    }
    return nullptr;
}

const Key* Hive::findKey(Root root, const std::string& path) const {
    return const_cast<Hive*>(this)->findKey(root, path);
}

bool Hive::keyExists(Root root, const std::string& path) const {
    std::string wanted = normalisePath(path);
    if (wanted.empty()) return true;
    for (const Key& k : keys) {
        if (k.root != root) continue;
        if (equalNoCase(k.path, wanted)) return true;
        if (k.path.size() > wanted.size() && k.path[wanted.size()] == '\\' &&
            equalNoCase(k.path.substr(0, wanted.size()), wanted)) {
            return true;
        }
    }
    return false;
}

Key& Hive::key(Root root, const std::string& path) {
    if (Key* k = findKey(root, path)) return *k;
    Key k;
    k.root = root;
    k.path = normalisePath(path);
    keys.push_back(k);
    return keys.back();
}

bool Hive::removeKey(Root root, const std::string& path) {
    std::string wanted = normalisePath(path);
    bool removed = false;
    for (auto it = keys.begin(); it != keys.end();) {
        bool below = it->path.size() > wanted.size() && it->path[wanted.size()] == '\\' &&
                     equalNoCase(it->path.substr(0, wanted.size()), wanted);
        if (it->root == root && (equalNoCase(it->path, wanted) || below)) {
            it = keys.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    return removed;
}

std::string normalisePath(const std::string& path) {
    size_t begin = path.find_first_not_of('\\');
    if (begin == std::string::npos) return "";
    size_t end = path.find_last_not_of('\\');
    return path.substr(begin, end - begin + 1);
}

bool parseKeyName(const std::string& text, Root& root, std::string& path) {
    size_t slash = text.find('\\');
    std::string head = text.substr(0, slash);
    if (equalNoCase(head, "HKLM") || equalNoCase(head, "HKEY_LOCAL_MACHINE")) {
        root = Root::LocalMachine;
    } else if (equalNoCase(head, "HKCU") || equalNoCase(head, "HKEY_CURRENT_USER")) {
        root = Root::CurrentUser;
    } else {
        return false;
    }
    path = slash == std::string::npos ? "" : normalisePath(text.substr(slash + 1));
    return true;
}

std::string rootName(Root root, bool longForm) {
    if (root == Root::LocalMachine) return longForm ? "HKEY_LOCAL_MACHINE" : "HKLM";
    return longForm ? "HKEY_CURRENT_USER" : "HKCU";
}

std::string typeName(DWORD type) {
    for (const auto& t : TYPE_NAMES) {
        if (t.type == type) return t.name;
    }
    return "REG_TYPE(" + std::to_string(type) + ")";
}

bool parseTypeName(const std::string& text, DWORD& type) {
    for (const auto& t : TYPE_NAMES) {
        if (equalNoCase(text, t.name)) {
            type = t.type;
            return true;
        }
    }
    const std::string open = "REG_TYPE(";
    if (startsWithNoCase(text, open) && text.size() > open.size() + 1 && text.back() == ')') {
        return parseDwordNumber(text.substr(open.size(), text.size() - open.size() - 1), type);
    }
    return false;
}

bool parse(const std::string& text, Hive& hive, std::string& error) {
    hive.keys.clear();
    std::istringstream in(text);
    std::string line;
    int lineNumber = 0;
    bool headerSeen = false;
    Key* current = nullptr;
    while (std::getline(in, line)) {
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!headerSeen) {
            if (line != HEADER) {
                error = "line 1: header \"" + std::string(HEADER) + "\" expected";
                hive.keys.clear();
                return false;
            }
            headerSeen = true;
            continue;
        }
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == ';') continue;
        if (line[0] == '[') {
            Root root;
            std::string path;
            if (line.back() != ']' || !parseKeyName(line.substr(1, line.size() - 2), root, path) ||
                path.empty()) {
                error = "line " + std::to_string(lineNumber) + ": bad key section";
                hive.keys.clear();
                return false;
            }
            current = &hive.key(root, path);
            continue;
        }
        Value value;
        std::string why;
        if (current == nullptr) {
            why = "value outside of a key";
        } else if (parseValueLine(line, value, why)) {
            if (Value* existing = current->findValue(value.name)) {
                *existing = value;
            } else {
                current->values.push_back(value);
            }
            continue;
        }
        error = "line " + std::to_string(lineNumber) + ": " + why;
        hive.keys.clear();
        return false;
    }
    if (!headerSeen && !text.empty()) {
        error = "line 1: header \"" + std::string(HEADER) + "\" expected";
        return false;
    }
    return true;
}

std::string serialize(const Hive& hive) {
    std::string out = std::string(HEADER) + "\n";
    for (const Key& k : hive.keys) {
        out += "\n[" + rootName(k.root, false) + "\\" + k.path + "]\n";
        for (const Value& v : k.values) {
            out += quote(v.name) + "=" + typeName(v.type) + ":";
            if (v.type == REG_DWORD && v.data.size() == 4) {
                DWORD number;
                std::copy(v.data.begin(), v.data.end(), reinterpret_cast<char*>(&number));
                char buf[16];
                std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(number));
                out += buf;
            } else if (v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ) {
                out += quote(v.data);
            } else {
                out += "hex:";
                for (size_t i = 0; i < v.data.size(); ++i) {
                    char buf[4];
                    std::snprintf(buf, sizeof buf, i ? ",%02x" : "%02x",
                                  static_cast<unsigned char>(v.data[i]));
                    out += buf;
                }
            }
            out += "\n";
        }
    }
    return out;
}

bool loadFile(const std::string& file, Hive& hive, std::string& error) {
    hive.keys.clear();
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::FILE* probe = std::fopen(file.c_str(), "rb");
        if (probe == nullptr && errno == ENOENT) return true;
        if (probe) std::fclose(probe);
        error = "cannot be read";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        error = "cannot be read";
        return false;
    }
    return parse(text.str(), hive, error);
}

}  // namespace hive
}  // namespace platform
