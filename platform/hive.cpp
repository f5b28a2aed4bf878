/*
 * Reads and writes a text form of registry hives and keeps keys and values findable by
 * case-insensitive name. The text has a fixed header line, then sections [HKLM\path] or
 * [HKCU\path], each followed by lines "name"=TYPE:data. parse builds a Hive from such text,
 * serialize writes one back and loadFile reads a file into parse. Key and Hive keep entries in
 * public vectors plus lazily rebuilt indexes, which are checked against the entry count and
 * rebuilt when stale.
 */
#include "platform/hive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/registry.h"

namespace platform {
namespace hive {

namespace {

// parse accepts only this exact text as the first line, after one trailing carriage return is
// dropped.
const char* const HEADER = "QUILLORY-HIVE 1";

// One table serves both directions; type numbers not in it are written and read as REG_TYPE(n).
const struct {
    const char* name;
    DWORD type;
} TYPE_NAMES[] = {
    {"REG_NONE", REG_NONE},     {"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ},
    {"REG_BINARY", REG_BINARY}, {"REG_DWORD", REG_DWORD}, {"REG_MULTI_SZ", REG_MULTI_SZ},
    {"REG_QWORD", REG_QWORD},
};

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && equalNoCase(text.substr(0, prefix.size()), prefix);
}

// Gives 0 to 15 for a hex digit and -1 otherwise; parseDwordNumber also uses it for decimal text
// and rejects digits at or above the base.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Parses a quoted, escaped string starting at text[pos] == '"'. On success pos
// is just past the closing quote.
bool parseQuoted(const std::string& text, size_t& pos, std::string& out) {
    // Only the escapes \\, \", \0, \n, \r, \t and \xHH are known; any other escape, a \x without
    // two hex digits, or text ending before the closing quote fails. The text "a\tb" gives a, a
    // tab, b.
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
            case '\\':
                out += '\\';
                break;
            case '"':
                out += '"';
                break;
            case '0':
                out += '\0';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'x': {
                if (pos + 2 > text.size()) return false;
                int hi = hexDigit(text[pos]), lo = hexDigit(text[pos + 1]);
                if (hi < 0 || lo < 0) return false;
                out += static_cast<char>(hi * 16 + lo);
                pos += 2;
                break;
            }
            default:
                return false;
        }
    }
    return false;
}

// The inverse of parseQuoted: the named escapes are written by name, other control bytes and 0x7f
// as \x with two lower-case hex digits, and bytes from 0x80 up unchanged, so UTF-8 text passes
// through.
std::string quote(const std::string& bytes) {
    std::string out = "\"";
    for (char c : bytes) {
        unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\0':
                out += "\\0";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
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

// The text is comma-separated pairs of hex digits with no spaces: "0a,ff" gives two bytes, the
// empty text none. An empty item from ",," fails its size check, and the last check rejects one
// trailing comma, which getline drops without yielding an item.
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

// Decimal, or hexadecimal after 0x; "0x" alone is read as decimal and fails on the x. The value is
// at most 0xffffffff before each step, so the next step fits in 64 bits; "4294967296" fails on its
// last digit.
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

// The line must start with the quoted name, with no spaces around '='; the type runs up to the
// first colon after it. Data is quoted text that must end the line, hex bytes for any type, or for
// REG_DWORD a plain number.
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
        // The number is stored as its four bytes in the host's byte order, which serialize reads
        // back the same way.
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

namespace {

std::string lowerText(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = lower(c);
    return out;
}

// The root prefix keeps equal paths under the two roots apart: Software\A becomes "L|software\a"
// under LocalMachine and "C|software\a" under CurrentUser.
std::string keyIndexName(Root root, const std::string& normalisedPath) {
    return (root == Root::LocalMachine ? "L|" : "C|") + lowerText(normalisedPath);
}

}  // namespace

void Key::reindex() const {
    m_index.clear();
    m_index.reserve(values.size());
    for (size_t i = 0; i < values.size(); ++i) m_index.emplace(lowerText(values[i].name), i);
    m_indexed = values.size();
}

// The first attempt trusts the index when it covers as many values as the vector holds; when the
// entry found is stale, for instance after a value was renamed directly in the public vector, the
// second attempt rebuilds and looks again. A name missing from the index gives null at once,
// without a rebuild.
Value* Key::findValue(const std::string& name) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (m_indexed != values.size() || attempt == 1) reindex();
        auto it = m_index.find(lowerText(name));
        if (it == m_index.end()) return nullptr;
        if (it->second < values.size() && equalNoCase(values[it->second].name, name)) {
            return &values[it->second];
        }
    }
    return nullptr;
}

const Value* Key::findValue(const std::string& name) const {
    return const_cast<Key*>(this)->findValue(name);
}

// findValue has just made the index current, so adding one entry for the new last position keeps
// it current without a rebuild.
void Key::setValue(const Value& value) {
    if (Value* existing = findValue(value.name)) {
        // The name keeps the spelling it was first given.
        existing->type = value.type;
        existing->data = value.data;
        return;
    }
    values.push_back(value);
    m_index.emplace(lowerText(value.name), values.size() - 1);
    m_indexed = values.size();
}

bool Key::removeValue(const std::string& name) {
    Value* found = findValue(name);
    if (!found) return false;
    // Erasing moves every later value down one place, so the whole index is rebuilt.
    values.erase(values.begin() + (found - values.data()));
    reindex();
    return true;
}

// m_present records each key and all its ancestors, cutting one backslash segment at a time:
// Software\A\B adds "L|software\a\b", "L|software\a" and "L|software". The walk stops at the first
// name already present, because its ancestors were added with it.
void Hive::indexKey(size_t at) const {
    const Key& k = keys[at];
    m_index.emplace(keyIndexName(k.root, k.path), at);
    // The key and each of its parents exist.
    std::string name = keyIndexName(k.root, k.path);
    for (;;) {
        if (!m_present.insert(name).second) break;  // its parents are there already
        size_t slash = name.find_last_of('\\');
        if (slash == std::string::npos) break;
        name.resize(slash);
    }
}

void Hive::reindex() const {
    m_index.clear();
    m_present.clear();
    for (size_t i = 0; i < keys.size(); ++i) indexKey(i);
    m_indexed = keys.size();
}

Key* Hive::findKey(Root root, const std::string& path) {
    std::string wanted = normalisePath(path);
    std::string name = keyIndexName(root, wanted);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (m_indexed != keys.size() || attempt == 1) reindex();
        auto it = m_index.find(name);
        if (it == m_index.end()) return nullptr;
        if (it->second < keys.size() && keys[it->second].root == root &&
            equalNoCase(keys[it->second].path, wanted)) {
            return &keys[it->second];
        }
    }
    return nullptr;
}

const Key* Hive::findKey(Root root, const std::string& path) const {
    return const_cast<Hive*>(this)->findKey(root, path);
}

// An empty path names the root itself and always exists; any other path exists when a key is
// stored at it or below it, so a parent that was never created still counts. Only the entry count
// is checked for staleness here.
bool Hive::keyExists(Root root, const std::string& path) const {
    std::string wanted = normalisePath(path);
    if (wanted.empty()) return true;
    if (m_indexed != keys.size()) reindex();
    return m_present.count(keyIndexName(root, wanted)) != 0;
}

// A new key is appended with its normalised path and indexed in place, so no rebuild follows.
Key& Hive::key(Root root, const std::string& path) {
    if (Key* k = findKey(root, path)) return *k;
    Key k;
    k.root = root;
    k.path = normalisePath(path);
    keys.push_back(k);
    indexKey(keys.size() - 1);
    m_indexed = keys.size();
    return keys.back();
}

bool Hive::removeKey(Root root, const std::string& path) {
    std::string wanted = normalisePath(path);
    // A key goes when its path equals the wanted one or continues it after a backslash: removing
    // Software\A takes software\a\b too, but not Software\AB.
    auto doomed = [&](const Key& k) {
        bool below = k.path.size() > wanted.size() && k.path[wanted.size()] == '\\' &&
                     equalNoCase(k.path.substr(0, wanted.size()), wanted);
        return k.root == root && (equalNoCase(k.path, wanted) || below);
    };
    auto end = std::remove_if(keys.begin(), keys.end(), doomed);  // keeps the order
    if (end == keys.end()) return false;
    keys.erase(end, keys.end());
    reindex();
    return true;
}

bool validKeyPath(const std::string& path) {
    for (char c : path) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

std::string normalisePath(const std::string& path) {
    size_t begin = path.find_first_not_of('\\');
    if (begin == std::string::npos) return "";
    size_t end = path.find_last_not_of('\\');
    return path.substr(begin, end - begin + 1);
}

// The root is the text before the first backslash, in short or long form and any case; "HKLM" with
// nothing after gives an empty path, which parse rejects for sections.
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
    // A line break would end the section line and let the rest of the name
    // be read as further lines of the file.
    return validKeyPath(path);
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
    // The hive is reset first and on each failure, so a failed parse leaves it empty.
    hive = Hive();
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
                hive = Hive();
                return false;
            }
            headerSeen = true;
            continue;
        }
        size_t first = line.find_first_not_of(" \t");
        // Lines that are empty, hold only spaces and tabs, or start with ';' after them are
        // skipped.
        if (first == std::string::npos || line[first] == ';') continue;
        // A section must begin at the first character; an indented section or value line reaches
        // parseValueLine and fails its name check.
        if (line[0] == '[') {
            Root root;
            std::string path;
            if (line.back() != ']' || !parseKeyName(line.substr(1, line.size() - 2), root, path) ||
                path.empty()) {
                error = "line " + std::to_string(lineNumber) + ": bad key section";
                hive = Hive();
                return false;
            }
            // Repeating a section reopens the existing key, so its value lines merge; a repeated
            // value name takes the later type and data.
            current = &hive.key(root, path);
            continue;
        }
        Value value;
        std::string why;
        if (current == nullptr) {
            why = "value outside of a key";
        } else if (parseValueLine(line, value, why)) {
            current->setValue(value);
            continue;
        }
        error = "line " + std::to_string(lineNumber) + ": " + why;
        hive = Hive();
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
            // Only a REG_DWORD of exactly four bytes is written as a number, such as 0x0000002a
            // for 42; one of another length falls through to hex, which parse also accepts for
            // that type.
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
                    // Bytes are joined by commas with none after the last, as parseHexBytes wants:
                    // two bytes give hex:0a,ff.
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
    // The hive is emptied first, so a missing file yields an empty hive and true, the same as an
    // empty file.
    hive = Hive();
    // Never waits: a FIFO of that name would block its reader for ever.
    int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        error = std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }
    struct stat st;
    // Only regular files are read; directories, FIFOs and devices fail with a message naming what
    // was found.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode)    ? "it is a directory, not a file"
                : S_ISFIFO(st.st_mode) ? "it is a FIFO, not a file"
                                       : "it is not a regular file";
        close(fd);
        return false;
    }
    std::string text;
    // The size from fstat only reserves space; reading goes on in 64 KiB blocks until end of file,
    // retrying reads that a signal interrupted.
    text.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string("cannot be read: ") + std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return parse(text, hive, error);
}

}  // namespace hive
}  // namespace platform
