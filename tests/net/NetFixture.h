#pragma once
// Shared set-up of the transfer tests: no proxy, and the test CA trusted unless a test
// says otherwise.
#include "CURLWrapper.h"
#include "TestServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

class NetTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        unsetenv("SSL_CERT_FILE");
        setenv("CURL_CA_BUNDLE", hovtest::TestServer::caFile().c_str(), 1);
    }

    struct Outcome {
        int result = -1;
        int status = -1;
        bool success = false;
        bool canceled = false;
        std::string body;
        std::string finalURL;
        int64_t contentLength = 0;
    };

    // A GET into a string that starts out non-empty, as a caller reusing a buffer would.
    template <class Configure>
    static Outcome fetch(const std::string& url, Configure configure) {
        Outcome out;
        out.body = "stale";
        CURLWrapper req(nullptr);
        req.setURL(url).setOutput(out.body);
        configure(req);
        out.result = req.perform();
        out.status = req.getHttpStatusCode();
        out.success = req.isSuccess(out.result);
        out.canceled = req.isCanceled();
        out.finalURL = req.getFinalURL();
        out.contentLength = req.getContentLength();
        return out;
    }
    static Outcome fetch(const std::string& url) {
        return fetch(url, [](CURLWrapper&) {});
    }
};
