// The LLM half of Worker. LLM jobs are not run yet: an LLM job is acknowledged, then completed
// with exit code 1 and an error that says so, so the server never waits for it.

#include "llm/chat_client.h"
#include "protocol/api.h"
#include "runtime/driver.h"
#include "runtime/log.h"
#include "runtime/worker.h"

namespace qbr {

void Worker::runLLM() {
    err_ = "LLM jobs are not built yet";
    driver_->log().error("job " + std::to_string(jobId()) + ": " + *err_);
    post([&] { driver_->api().complete(jobId(), 1, err_); });
    exitCode_ = 1;
    reportFinished();
}

void Worker::cancelProviderCall(const std::shared_ptr<ChatClient>& client) { client->cancel(); }

}  // namespace qbr
