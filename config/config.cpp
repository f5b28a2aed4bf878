#include "config/config.h"

#include <fstream>

#include "platform/paths.h"

Config::Config(const std::string& fileName) : m_fileName(fileName) {}

Config::~Config() = default;

std::string Config::setFileName(const std::string& fileName) {
    std::string previous = m_fileName;
    if (!fileName.empty()) m_fileName = fileName;
    return previous;
}

bool Config::parse() {
    if (m_fileName.empty()) return false;
    m_entries.clear();
    std::ifstream in(platform::toNativePath(m_fileName));
    std::string line;
    while (in.good() && std::getline(in, line)) {
        // Text mode: a file written with CR LF line ends reads the same.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string::size_type hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        if (line.empty()) continue;
        std::string::size_type equals = line.find('=');
        if (equals == std::string::npos) continue;
        // The first occurrence of a key wins.
        m_entries.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    return true;
}

bool Config::save() {
    if (m_fileName.empty()) return false;
    std::string text = "# Config\n";
    for (const auto& entry : m_entries) {
        if (entry.second.empty()) continue;
        text += entry.first + "=" + entry.second;
        // The reader takes a CR before the line feed as part of a CR LF line
        // end: a value that ends in CR gets a CR LF line end of its own, so
        // that it reads back unchanged.
        text += entry.second.back() == '\r' ? "\r\n" : "\n";
    }
    return platform::writeFileAtomically(platform::toNativePath(m_fileName), text);
}

std::string& Config::operator[](const std::string& key) { return m_entries[key]; }

void Config::setValue(const std::string& key, const std::string& value) {
    m_entries.erase(key);
    m_entries.emplace(key, value);
    save();
}
