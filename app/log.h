// The diagnostic log: one process-wide stream, one line per event.
//
// Write a line with
//     klog() << "Kestrelon::init() -- entering";
// The temporary collects the text and writes it, with std::endl, under one
// lock when the statement ends, so lines of different threads never
// interleave and every line is flushed at once.
#pragma once

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

// Its link name differs from the source name: GLib exports a function g_log,
// and an executable symbol of that name would take GLib's calls to it (the
// first toolkit window crashes the process).
extern std::ofstream g_log __asm__("quillory_g_log");

namespace kestrelon {

// The lock every writer of g_log holds for one whole line.
std::mutex& logMutex();

class LogLine {
  public:
    LogLine() = default;
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;
    ~LogLine();

    template <typename T>
    LogLine& operator<<(const T& value) {
        m_text << value;
        return *this;
    }

  private:
    std::ostringstream m_text;
};

}  // namespace kestrelon

inline kestrelon::LogLine klog() { return {}; }

// Opens the log (once per process) in the temporary directory and makes "C:\"
// the current directory. A repeated call keeps the open log as it is.
void setupLog();
