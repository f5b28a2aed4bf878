// A fault-injecting HTTP server on 127.0.0.1 and helpers around the transfer
// service, shared by the transfer and download-job tests.
#pragma once

#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/log.h"
#include "platform/bits.h"
#include "platform/paths.h"
#include "tests/support/prefix_fixture.h"
#include "tests/support/testsupport.h"

namespace transfertest {

using namespace std::chrono_literals;

inline size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// One request the server saw.
struct Request {
    std::string path, range, ifRange;
    bool proxy = false;
    int status = 0;
};

// The string or number value of `key` in one flat JSON line; "" for null.
inline std::string jsonField(const std::string& line, const std::string& key) {
    std::string tag = "\"" + key + "\": ";
    size_t at = line.find(tag);
    if (at == std::string::npos) return "";
    at += tag.size();
    if (line[at] != '"') {
        size_t end = line.find_first_of(",}", at);
        std::string raw = line.substr(at, end - at);
        return raw == "null" ? "" : raw;
    }
    std::string out;
    for (size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        out += line[i];
    }
    return out;
}

class HttpServer {
  public:
    // With `certificate` (a PEM file holding the key too) the server speaks TLS.
    explicit HttpServer(const std::string& certificate = "")
        : m_child(certificate.empty()
                      ? std::vector<std::string>{"/usr/bin/python3", QUILLORY_HTTP_SERVER,
                                                 m_root.path(), m_work / "port"}
                      : std::vector<std::string>{"/usr/bin/python3", QUILLORY_HTTP_SERVER,
                                                 m_root.path(), m_work / "port", certificate},
                  {}) {
        bool up =
            testsupport::waitFor([this] { return testsupport::fileExists(m_work / "port"); }, 20s);
        if (!up) throw std::runtime_error("the test HTTP server did not start");
        m_port = std::atoi(testsupport::readFile(m_work / "port").c_str());
        m_tls = !certificate.empty();
    }

    int port() const { return m_port; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    void put(const std::string& name, const std::string& data) {
        testsupport::writeFile(m_root / name, data);
    }
    // Faults for one path, as a JSON object without braces: "\"status\": [500]".
    void fault(const std::string& path, const std::string& members) {
        post("/_fault", "{\"path\": \"" + path + "\", " + members + "}");
    }
    void clear(const std::string& path) { post("/_clear", "{\"path\": \"" + path + "\"}"); }

    std::vector<Request> requests(const std::string& path) {
        std::vector<Request> out;
        for (const std::string& line : testsupport::splitLines(get("/_log"))) {
            Request r;
            r.path = jsonField(line, "path");
            if (r.path != path) continue;
            r.range = jsonField(line, "range");
            r.ifRange = jsonField(line, "if_range");
            r.proxy = jsonField(line, "proxy") == "true";
            r.status = std::atoi(jsonField(line, "status").c_str());
            out.push_back(r);
        }
        return out;
    }

    std::string get(const std::string& path) { return request(path, nullptr); }
    void post(const std::string& path, const std::string& body) { request(path, &body); }

  private:
    std::string request(const std::string& path, const std::string* body) {
        CURL* curl = curl_easy_init();
        std::string out;
        std::string address = url(path);
        if (m_tls) {
            // Control requests only: the server's certificate is the test's own.
            address.replace(0, 4, "https");
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
        }
        curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
        if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
        CURLcode rc = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        if (rc != CURLE_OK) throw std::runtime_error("control request failed: " + path);
        return out;
    }

    testsupport::TempDir m_root, m_work;
    testsupport::Child m_child;
    int m_port = 0;
    bool m_tls = false;
};

// Content that shows a splice: every 4-byte word holds its own offset xor a seed.
inline std::string pattern(size_t size, uint32_t seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        uint32_t word = static_cast<uint32_t>(i / 4) ^ seed;
        data[i] = static_cast<char>(word >> (8 * (i % 4)));
    }
    return data;
}

inline int64_t fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The service's temporary files ("BIT*.tmp") in a directory.
inline std::vector<std::string> tempFiles(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 7 && name.compare(0, 3, "BIT") == 0 &&
                name.compare(name.size() - 4, 4, ".tmp") == 0)
                out.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    return out;
}

// A self-signed certificate for 127.0.0.1 in `dir`: cert.pem, key.pem, and
// both.pem (the two together, for the test server).
inline bool makeCertificate(const testsupport::TempDir& dir) {
    auto made = testsupport::run(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", dir / "key.pem",
         "-out", dir / "cert.pem"},
        {});
    if (made.exitCode != 0) return false;
    testsupport::writeFile(dir / "both.pem", testsupport::readFile(dir / "cert.pem") +
                                                 testsupport::readFile(dir / "key.pem"));
    return true;
}

inline std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

inline std::string narrow(const wchar_t* text) {
    std::string out;
    for (; text && *text; ++text) out += static_cast<char>(*text);
    return out;
}

// The current user's transfers as display name and service state.
inline std::vector<std::pair<std::string, int>> listTransfers(IBackgroundCopyManager* manager) {
    std::vector<std::pair<std::string, int>> out;
    IEnumBackgroundCopyJobs* jobs = nullptr;
    if (FAILED(manager->EnumJobs(0, &jobs))) return out;
    IBackgroundCopyJob* job = nullptr;
    ULONG fetched = 0;
    while (jobs->Next(1, &job, &fetched) == S_OK) {
        LPWSTR name = nullptr;
        BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
        job->GetDisplayName(&name);
        job->GetState(&state);
        out.emplace_back(narrow(name), static_cast<int>(state));
        CoTaskMemFree(name);
        job->Release();
    }
    jobs->Release();
    return out;
}

inline int countNamed(IBackgroundCopyManager* manager, const std::string& name) {
    int n = 0;
    for (const auto& t : listTransfers(manager)) n += t.first == name;
    return n;
}

// Every test process gets one private installation prefix before the service
// first starts (the service keeps the prefix it started with), and a private
// log; tests keep apart through their own job names and directories.
class ServiceTest : public LoggedTest {
  protected:
    static void SetUpTestSuite() {
        static testsupport::TempDir* prefix = new testsupport::TempDir;
        setenv("QUILLORY_PREFIX", prefix->path().c_str(), 1);
    }

    // Runs the helper process in this test's prefix (or another one).
    testsupport::ProcessResult helper(const std::vector<std::string>& args,
                                      const std::string& prefix = "") {
        std::vector<std::string> argv{QUILLORY_TRANSFER_CHILD};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run(
            argv, {{"QUILLORY_PREFIX", prefix.empty() ? getenv("QUILLORY_PREFIX") : prefix}}, 60s);
    }

    testsupport::TempDir m_files;  // targets of this test's downloads
};

}  // namespace transfertest
