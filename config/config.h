// A key-value store over a text file of key "=" value lines.
#pragma once

#include <map>
#include <string>

class Config {
  public:
    explicit Config(const std::string& fileName);
    virtual ~Config();

    // Returns the name in force before the call; an empty argument changes nothing.
    std::string setFileName(const std::string& fileName);
    // Reloads the entries from the file. False only without a file name; a
    // file that cannot be opened leaves the store empty.
    bool parse();
    // Rewrites the file: a header line, then every entry with a value, in key
    // order. The file is replaced atomically; false when it cannot be written.
    bool save();
    // The value under `key`; an absent key is inserted with an empty value.
    std::string& operator[](const std::string& key);
    // Replaces the entry and saves the file at once.
    void setValue(const std::string& key, const std::string& value);

  private:
    std::string m_fileName;
    std::map<std::string, std::string> m_entries;
};
