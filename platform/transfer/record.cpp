// The text form of a job record in the transfer queue.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <type_traits>

#include "platform/transfer/engine.h"

namespace platform {
namespace transfer {

namespace {

const char kHeader[] = "QUILLORY-TRANSFER 1";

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

bool parseRecord(const std::string& text, JobRecord& r) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kHeader) return false;
    bool haveId = false, haveState = false;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) return false;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        int64_t n = 0;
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
            ok = number(r.maxSize) && r.maxSize >= 0;
        }
        if (!ok) return false;
    }
    return haveId && haveState;
}

std::string guidToString(const GUID& id) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", id.Data1,
                  id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3],
                  id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
    return text;
}

bool guidFromString(const std::string& text, GUID& id) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    unsigned d1, d2, d3, b[8];
    char tail;
    if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%c", &d1, &d2, &d3, &b[0],
                    &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &tail) != 11)
        return false;
    for (char c : text)
        if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '-' || c == '{' || c == '}'))
            return false;
    id.Data1 = d1;
    id.Data2 = static_cast<uint16_t>(d2);
    id.Data3 = static_cast<uint16_t>(d3);
    for (int i = 0; i < 8; ++i) id.Data4[i] = static_cast<uint8_t>(b[i]);
    return true;
}

}  // namespace transfer
}  // namespace platform
