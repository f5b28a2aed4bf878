// The text form of a job record in the transfer queue.
#include "platform/transfer/record.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <type_traits>

#include "platform/transfer/guid.h"

namespace platform {
namespace transfer {

namespace {

// parseRecord rejects text whose first line is not exactly this.
const char kHeader[] = "QUILLORY-TRANSFER 1";

// Each value takes one key=value line, so newlines and carriage returns are written as escapes and
// backslashes are doubled to keep them apart. '=' needs no escape, since parseRecord splits each
// line at its first '='.
std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

// Reverses escape: "\n" gives a newline, "\r" a carriage return, and any other escaped character
// stands for itself, so "\\" gives one backslash. A lone backslash at the end is kept.
std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char c = text[++i];
            out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The whole text must be one base-10 number that fits a long long: "", "12x" and values that
// overflow (ERANGE) fail. errno is cleared first because strtoll only sets it on failure.
bool parseInt(const std::string& text, int64_t& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    value = v;
    return true;
}

}  // namespace

// The fields go out one per line in a fixed order. errorCode is printed as an int64_t so that
// parseInt can read it back.
std::string serializeRecord(const JobRecord& r) {
    std::ostringstream out;
    out << kHeader << "\n"
        << "id=" << guidToString(r.id) << "\n"
        << "name=" << escape(r.name) << "\n"
        << "state=" << r.state << "\n"
        << "priority=" << r.priority << "\n"
        << "remote=" << escape(r.remote) << "\n"
        << "local=" << escape(r.local) << "\n"
        << "temp=" << escape(r.temp) << "\n"
        << "created=" << r.created << "\n"
        << "epoch=" << r.epoch << "\n"
        << "validator=" << escape(r.validator) << "\n"
        << "total=" << r.total << "\n"
        << "done=" << r.done << "\n"
        << "errorContext=" << r.errorContext << "\n"
        << "errorCode=" << static_cast<int64_t>(r.errorCode) << "\n"
        << "errorText=" << escape(r.errorText) << "\n"
        << "retries=" << r.retries << "\n"
        << "nextRetry=" << r.nextRetry << "\n"
        << "lastProgress=" << r.lastProgress << "\n"
        << "finishedAt=" << r.finishedAt << "\n"
        << "maxSize=" << r.maxSize << "\n";
    return out.str();
}

// r is not reset: fields without a line keep what r already held, and when a key repeats the last
// line wins. Keys that are not known are skipped.
bool parseRecord(const std::string& text, JobRecord& r) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kHeader) return false;
    bool haveId = false, haveState = false;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        // A line without '=' means the text is not a whole record.
        if (eq == std::string::npos) return false;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        int64_t n = 0;
        // Converts the parsed value to the field's own type, so one helper serves the int, int64_t
        // and HRESULT fields.
        auto number = [&](auto& field) {
            if (!parseInt(value, n)) return false;
            field = static_cast<std::remove_reference_t<decltype(field)>>(n);
            return true;
        };
        bool ok = true;
        if (key == "id") {
            ok = haveId = guidFromString(value, r.id);
        } else if (key == "name") {
            r.name = unescape(value);
        } else if (key == "state") {
            // Only states 0 to 8 are accepted; 9 rejects the whole record.
            ok = haveState = number(r.state) && r.state >= 0 && r.state <= 8;
        } else if (key == "priority") {
            ok = number(r.priority);
        } else if (key == "remote") {
            r.remote = unescape(value);
        } else if (key == "local") {
            r.local = unescape(value);
        } else if (key == "temp") {
            r.temp = unescape(value);
        } else if (key == "created") {
            ok = number(r.created);
        } else if (key == "epoch") {
            ok = number(r.epoch);
        } else if (key == "validator") {
            r.validator = unescape(value);
        } else if (key == "total") {
            ok = number(r.total);
        } else if (key == "done") {
            ok = number(r.done);
        } else if (key == "errorContext") {
            ok = number(r.errorContext);
        } else if (key == "errorCode") {
            ok = number(r.errorCode);
        } else if (key == "errorText") {
            r.errorText = unescape(value);
        } else if (key == "retries") {
            ok = number(r.retries);
        } else if (key == "nextRetry") {
            ok = number(r.nextRetry);
        } else if (key == "lastProgress") {
            ok = number(r.lastProgress);
        } else if (key == "finishedAt") {
            ok = number(r.finishedAt);
        } else if (key == "maxSize") {
            // A negative size limit is rejected; 0 already means no limit.
            ok = number(r.maxSize) && r.maxSize >= 0;
        }
        if (!ok) return false;
    }
    // Only the id and state lines are required; all other fields may be missing.
    return haveId && haveState;
}

}  // namespace transfer
}  // namespace platform
