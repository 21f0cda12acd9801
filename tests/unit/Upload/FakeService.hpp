#pragma once
// A scripted stand-in for the service's API clients: each call takes the next
// scripted answer (a reply, or a failure to throw) and is recorded.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "addons/Upload/BaseUpload.hpp"

namespace pwg::upload::test {

struct RecordedCall {
    std::string endpoint;
    QueryParams params;
    std::optional<double> timeout;
};

class ScriptedAPIHandler : public APIHandler {
  public:
    using Answer = std::function<Json()>;

    void reply(Json value) {
        answers_.push_back([value] { return value; });
    }
    template <class Failure>
    void fail(Failure failure) {
        answers_.push_back([failure]() -> Json { throw failure; });
    }
    const std::vector<RecordedCall>& calls() const { return calls_; }

    std::string getServerURL() const override { return "http://service.invalid"; }
    Json get(const std::string& endpoint, const QueryParams& params,
             const std::optional<std::string>&, const RequestOptions& options) override {
        std::lock_guard lock(mutex_);
        calls_.push_back({endpoint, params, options.timeout});
        if (answers_.empty()) throw RuntimeError("no scripted answer for " + endpoint);
        Answer next = answers_.front();
        answers_.pop_front();
        return next();
    }
    Json post(const std::string& endpoint, const RequestData&, const Json*,
              const std::optional<std::string>&, bool, const RequestOptions&) override {
        throw RuntimeError("unexpected POST " + endpoint);
    }
    Json put(const std::string& endpoint, const RequestData&, const std::optional<std::string>&,
             const RequestOptions&) override {
        throw RuntimeError("unexpected PUT " + endpoint);
    }

  private:
    std::mutex mutex_;
    std::deque<Answer> answers_;
    std::vector<RecordedCall> calls_;
};

// The plain and signed clients, and a clock that records waits instead of waiting.
struct FakeService {
    std::shared_ptr<ScriptedAPIHandler> plain = std::make_shared<ScriptedAPIHandler>();
    std::shared_ptr<ScriptedAPIHandler> signedClient = std::make_shared<ScriptedAPIHandler>();
    std::shared_ptr<std::vector<double>> sleeps = std::make_shared<std::vector<double>>();

    UploadServices services() const {
        UploadServices services;
        services.apiHandler = plain;
        services.deviceAPIHandler = signedClient;
        services.sleep = [sleeps = sleeps](double seconds) { sleeps->push_back(seconds); };
        return services;
    }
};

}  // namespace pwg::upload::test
