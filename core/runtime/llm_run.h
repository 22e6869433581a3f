#pragma once

#include "protocol/server_error.h"
#include "runtime/job_run.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbr {

class ChatClient;
class Driver;
class LLMPayload;
class Worker;

// The "__LLMCHUNK__" lines that carry an LLM reply: the standard Base64 of its UTF-8 bytes, cut
// into pieces of 8000 characters, in order. None for an empty reply.
std::vector<std::string> llmChunkLines(std::string_view text);

// A job whose kind is "llm": one chat completion with the user's key, made on the worker's own
// thread, which keeps the job alive on the server with a beat while the call waits (acting on the
// server's cancel and on a stop), then sent back as Base64 chunk lines and one end line. One thread
// per job, not a provider thread beside it, and the call's transfer on the driver's provider
// session, whose one thread drives every job's call: a burst of a thousand LLM jobs holds a
// thousand threads, and each costs its stack.
//
// Owned by its worker, whose thread calls run(); cancel() may come from any thread. lock_ guards
// the provider's client and the cancelled flag only: the call is cancelled with it released.
class LLMRun final : public JobRun {
public:
    explicit LLMRun(Worker& worker);
    ~LLMRun() override;
    LLMRun(const LLMRun&) = delete;
    LLMRun& operator=(const LLMRun&) = delete;

    void run() override;
    PendingKill cancel() override;

private:
    struct ProviderResult;

    // The job's payload, or absent when it is not one (and the job has failed with 127).
    std::optional<LLMPayload> readPayload();
    // Ends a job on a driver without a key; a server that cannot be told is logged.
    void endForMissingKey(const std::string& role);
    // Tells the server of a job that cannot reach the provider: an end line it can show, then
    // exit 1. What the uploads throw is thrown.
    void endWithoutProvider(const std::string& message);
    // The provider's client for this job, stored for cancel(); absent when the base URL is
    // unusable (and the job has ended).
    std::shared_ptr<ChatClient> makeClient();
    // The provider call, with the job's beat going while it waits; the client is closed and
    // forgotten once it ends. A server error that ended it early (a beat that could not get
    // through) is thrown.
    ProviderResult callProvider(ChatClient& client, const LLMPayload& payload);
    // One beat: an empty lines upload that keeps the job alive, acting on the server's cancel and
    // on a stop. What the upload throws is thrown.
    void beat();
    // Sends the provider's answer (chunk lines and the end line) and sets the exit code; the
    // server error that stopped it, if one did.
    std::optional<ServerError> deliver(const ProviderResult& result, const ChatClient& client, const std::string& model);
    // The server was lost while the call ran: the call is dropped; a refused token is thrown.
    void loseServer(const ServerError& lost);

    // Fixed after construction.
    Worker& worker_;
    Driver& driver_;

    std::mutex lock_;
    bool cancelled_ = false;              // guarded by lock_; never cleared
    std::shared_ptr<ChatClient> client_;  // guarded by lock_; while the call runs
};

}  // namespace qbr
