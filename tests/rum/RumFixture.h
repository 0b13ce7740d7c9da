#pragma once
// Shared pieces of the telemetry tests: a tap on the logger to wait for the reporter's own
// lines, an endpoint that behaves like the URL configuration's telemetry entry, and a
// loopback receiver whose answers a test can script.
#include "TestServer.h"

#include "Logger.h"
#include "Util.h"
#include "Util_Json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace rumtest {

using namespace std::chrono_literals;

// Every logged line, so tests can wait for "- failed to perform rum" and the like.
class LogTap {
public:
    static LogTap& get() {
        static LogTap* tap = [] {
            auto* t = new LogTap; // outlives every worker thread, including at exit
            _Util::TSingletone<_Util::Logger>::getInstance().on(
                [t](_Util::LogLevel, const char* line) { t->_add(line); });
            return t;
        }();
        return *tap;
    }

    size_t count(const std::string& part) const {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t n = 0;
        for (const auto& line : m_lines) n += line.find(part) != std::string::npos;
        return n;
    }

    // Waits until at least n lines contain part.
    bool waitFor(const std::string& part, size_t n, std::chrono::milliseconds timeout = 10s) const {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_added.wait_for(lock, timeout, [&] {
            size_t k = 0;
            for (const auto& line : m_lines) k += line.find(part) != std::string::npos;
            return k >= n;
        });
    }

private:
    void _add(const char* line) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_lines.emplace_back(line);
        }
        m_added.notify_all();
    }

    mutable std::mutex m_lock;
    mutable std::condition_variable m_added;
    std::vector<std::string> m_lines;
};

// The telemetry entry as the URL configuration keeps it: every change bumps a revision.
class Endpoint {
public:
    void set(const std::string& url, const std::string& key) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_url = url;
        m_key = key;
        ++m_revision;
    }

    // The provider contract: fill in only when changed since the caller's revision.
    auto provider() {
        return [this](std::string& url, std::string& key, int& revision) {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_revision == 0 || revision == m_revision) return false;
            url = m_url;
            key = m_key;
            revision = m_revision;
            return true;
        };
    }

private:
    std::mutex m_lock;
    std::string m_url;
    std::string m_key;
    int m_revision = 0;
};

// Answers the scripted statuses in turn, then 200 "ok".
class Script {
public:
    struct Answer {
        int status;
        std::string body;
        hovtest::Headers headers;
    };
    void push(Answer answer) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_answers.push_back(std::move(answer));
    }
    hovtest::Handler handler() {
        return [this](hovtest::Exchange& ex) {
            Answer answer{200, "ok", {}};
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (!m_answers.empty()) {
                    answer = m_answers.front();
                    m_answers.pop_front();
                }
            }
            ex.reply(answer.status, answer.body, answer.headers);
        };
    }

private:
    std::mutex m_lock;
    std::deque<Answer> m_answers;
};

// The POSTs a receiver saw on path, each body parsed as one JSON array.
inline std::vector<hovtest::HttpRequest> postsTo(const hovtest::TestServer& server, const std::string& path) {
    std::vector<hovtest::HttpRequest> posts;
    for (auto& r : server.requests())
        if (r.method == "POST" && r.path == path) posts.push_back(r);
    return posts;
}

inline std::vector<std::string> logNames(const std::string& body) {
    _Util::JsonDocument doc;
    EXPECT_TRUE(_Util::parse(doc, body.c_str())) << body;
    std::vector<std::string> names;
    if (!doc.IsArray()) {
        ADD_FAILURE() << "not a JSON array: " << body;
        return names;
    }
    for (const auto& record : doc.GetArray()) names.emplace_back(_Util::getMemberString(record, "LogName", ""));
    return names;
}

class RumTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogTap::get();
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            unsetenv(name);
        unsetenv("SSL_CERT_FILE");
        setenv("CURL_CA_BUNDLE", hovtest::TestServer::caFile().c_str(), 1);
    }
};

} // namespace rumtest
