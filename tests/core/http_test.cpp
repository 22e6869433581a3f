/*
 * Drives HTTP sessions against servers on the loopback and checks what goes out on the wire, what
 * comes back and how each failure shows. A test prepares a call and then performs it, which blocks
 * until the reply is complete or an exception ends it; failureOf turns a TransportError into a
 * value. The HttpLocal tests share one set of routes, where a held request first signals the test
 * and then waits, so that a test can act while a transfer is known to be under way. The HttpTrust
 * tests serve TLS with certificates from throw-away authorities and vary the anchors a session is
 * given.
 */
#include "protocol/http.h"

#include "http_calls.h"
#include "base/event.h"
#include "loopback_ports.h"
#include "recording_server.h"
#include "test_ca.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qbr {
namespace {

using testkit::failureOf;
using testkit::get;
using testkit::RecordingServer;
using testkit::TestCA;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A hold that stands for "the server never answers": far longer than any test may take.
constexpr double kHoldSeconds = 60.0;

// Gives the first header whose name matches exactly, case included, or null when there is none.
// The pointer leads into the response, so it must not outlive it.
const std::string* headerValue(const HttpResponse& response, const std::string& name) {
    for (const auto& header : response.headers) {
        if (header.name == name) return &header.value;
    }
    return nullptr;
}

// Keeps every request it gets exactly as it came off the wire.
class Recorder {
public:
    Recorder() {
        // One handler serves both methods. It runs on the server's threads while the test reads
        // from its own, hence the lock.
        const auto record = [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> guard(lock_);
            // Stored before the handler returns, so a client that has its answer can count on
            // finding its request in the list. httplib's own Request would not do, as its header
            // container does not keep the order of arrival.
            received_.push_back(RecordingServer::currentRequest());
            res.set_content("ok", "text/plain");
        };
        server_.Get(".*", record);
        server_.Post(".*", record);
        server_.start();
    }
    std::string url(const std::string& path) const { return server_.origin() + path; }
    int port() const { return server_.port(); }
    // Returns a copy made under the lock, so the caller can look through it while further requests
    // arrive.
    std::vector<testkit::RecordedRequest> received() {
        std::lock_guard<std::mutex> guard(lock_);
        return received_;
    }

private:
    RecordingServer server_;
    std::mutex lock_;
    std::vector<testkit::RecordedRequest> received_;  // guarded by lock_
};

TEST(HttpHeaders, ArriveInTheOrderGivenAndNoOthers) {
    struct Case {
        const char* method;
        std::optional<std::string> body;
        std::vector<HttpHeader> headers;
        // The lines that must follow Host, including the Content-Length the HTTP layer adds
        // itself: 13 for the body {"lines": []}, 0 for a POST without a body, and none for a GET.
        std::vector<std::string> expectedAfterHost;
    } cases[] = {
        {"POST",
         "{\"lines\": []}",
         {{"Authorization", "Bearer t0k"}, {"X-QBR-Driver-Protocol", "2"}, {"X-Empty", ""},
          {"Content-Type", "application/json"}},
         {"Authorization: Bearer t0k", "X-QBR-Driver-Protocol: 2", "X-Empty: ", "Content-Type: application/json",
          "Content-Length: 13"}},
        {"GET", std::nullopt, {{"Zeta", "1"}, {"Alpha", "2"}}, {"Zeta: 1", "Alpha: 2"}},
        {"POST", std::nullopt, {}, {"Content-Length: 0"}},
    };
    Recorder recorder;
    auto session = HttpSession::make();
    for (const auto& c : cases) {
        HttpRequest request = get(recorder.url("/api/x?wait=25"));
        request.method = c.method;
        request.body = c.body;
        request.headers = c.headers;
        const HttpResponse response = session->prepare(request)->perform();
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "ok");

        // The calls run one after another and each is recorded before it is answered, so the last
        // entry belongs to this case.
        const testkit::RecordedRequest sent = recorder.received().back();
        EXPECT_EQ(sent.method, c.method);
        EXPECT_EQ(sent.target, "/api/x?wait=25");
        std::vector<std::string> lines;
        for (const auto& [name, value] : sent.headers) lines.push_back(name + ": " + value);
        std::vector<std::string> expected = {"Host: 127.0.0.1:" + std::to_string(recorder.port())};
        expected.insert(expected.end(), c.expectedAfterHost.begin(), c.expectedAfterHost.end());
        // Comparing the whole list catches a changed order as well as an uninvited line, such as
        // the Accept header libcurl adds by default.
        EXPECT_EQ(lines, expected) << c.method;
        EXPECT_EQ(sent.body, c.body.value_or("")) << c.method;
    }
}

TEST(HttpHeaders, ALineBreakInAHeaderIsRefusedBeforeAnythingIsSent) {
    // Covers a line break and a NUL in a value, then a space, nothing at all and a colon in a
    // name. The NUL case passes its length of 3, since the literal would otherwise end after "v".
    const HttpHeader bad[] = {{"X-A", "v\r\nInjected: yes"}, {"X-A", std::string("v\0w", 3)}, {"Bad Name", "v"},
                              {"", "v"}, {"X-A:", "v"}};
    Recorder recorder;
    auto session = HttpSession::make();
    for (const auto& header : bad) {
        HttpRequest request = get(recorder.url("/"));
        request.headers = {header};
        // failureOf has both prepare and perform inside its try block, so the refusal counts
        // whichever of the two raises it.
        const auto error = failureOf(*session, request);
        ASSERT_TRUE(error) << header.name;
        EXPECT_EQ(error->name(), "URLError");
    }
    // Checked once after all five headers: a single request that slipped through would be in the
    // list.
    EXPECT_TRUE(recorder.received().empty());
}

// Every test here runs twice: each call driving a multi handle of its own, and every call of the
// session on its one event loop.
class HttpLocal : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Reply", "yes");
            res.set_content("hi", "text/plain");
        });
        server.Get("/from", [](const httplib::Request&, httplib::Response& res) {
            // The redirect carries a body of its own, so a test can tell "moved", the reply left
            // as it is, from "arrived", the reply after following.
            res.set_redirect("/to", 302);
            res.set_content("moved", "text/plain");
        });
        server.Get("/to", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("arrived", "text/plain");
        });
        server.Get(R"(/elsewhere/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
            res.set_redirect(foreignTarget(req.matches[1]), 302);
        });
        // The client's port identifies the connection: two requests that report the same port came
        // over the same one.
        server.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::to_string(req.remote_port), "text/plain");
        });
        // Signals held first, so a test that waits for it knows the request has arrived, then
        // keeps the reply back until the release event or the end of the hold.
        const auto hold = [this](const httplib::Request&, httplib::Response& res) {
            held.set();
            server.release().wait(kHoldSeconds);
            res.set_content("late", "text/plain");
        };
        server.Get("/hold", hold);
        server.Post("/hold", hold);
        server.Get("/count", [this](const httplib::Request&, httplib::Response& res) {
            ++counted;
            res.set_content("counted", "text/plain");
        });
        server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            // httplib calls this again and again with the number of bytes written so far. Each
            // call sends one piece of a single letter: offset 0 gives 'a', 4096 gives 'b', and the
            // 27th piece starts over at 'a'. A lost or misplaced piece therefore shows in the
            // body.
            res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
                if (offset >= kBigSize) {
                    sink.done();
                    return true;
                }
                const std::string piece(kPiece, static_cast<char>('a' + offset / kPiece % 26));
                return sink.write(piece.data(), piece.size());
            });
        });
        server.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
                // The wait is both the pause between two bytes and the way to stop: when the event
                // is set, false breaks off the reply. Left alone, the body has no end.
                if (server.release().wait(0.2)) return false;
                return sink.write("x", 1);
            });
        });
        server.start();
    }

    // A session of the kind the test runs on.
    static std::shared_ptr<HttpSession> makeSession(HttpSessionOptions options = {}) {
        // Overrides whatever the caller put there, so that every HttpLocal test really runs in the
        // mode of its parameter.
        options.eventLoop = GetParam();
        return HttpSession::make(std::move(options));
    }

    // Where "/elsewhere/<scheme>" sends its client.
    std::string foreignTarget(const std::string& scheme) const {
        // A file URL names a path and needs no host. The other schemes point back at the test
        // server's own port, so a client that did speak one of them would still stay on the
        // loopback.
        if (scheme == "file") return "file:///etc/passwd";
        return scheme + "://127.0.0.1:" + std::to_string(server.port()) + "/x";
    }

    static constexpr size_t kPiece = 4096;
    static constexpr size_t kBigSize = 256 * kPiece;  // 1 MiB

    // What the handlers touch comes first, so it outlives the server and its threads.
    ResettableEvent held;
    // Atomic because the server may answer several "/count" requests at once on different threads.
    // It counts arrivals at the server, which shows requests the client's results alone would not
    // reveal.
    std::atomic<int> counted{0};
    RecordingServer server;
};

TEST_P(HttpLocal, ReturnsStatusHeadersAndBody) {
    auto session = makeSession();
    const HttpResponse response = session->prepare(get(server.url("/hello")))->perform();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "hi");
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(headerValue(response, "X-Reply"), nullptr);
    EXPECT_EQ(*headerValue(response, "X-Reply"), "yes");
    ASSERT_NE(headerValue(response, "Content-Type"), nullptr);
    EXPECT_EQ(*headerValue(response, "Content-Type"), "text/plain");
}

TEST_P(HttpLocal, ReusesTheSessionsConnection) {
    auto session = makeSession();
    const std::string first = session->prepare(get(server.url("/port")))->perform().body;
    const std::string second = session->prepare(get(server.url("/port")))->perform().body;
    EXPECT_EQ(first, second) << "the second request came from another client port";
    auto other = makeSession();
    // The first session is still alive and holds its connection open, so a session with a pool of
    // its own has to come from another port.
    EXPECT_NE(other->prepare(get(server.url("/port")))->perform().body, first) << "sessions share no pool";
}

TEST_P(HttpLocal, ManyThreadsShareOneSession) {
    auto session = makeSession();
    // A long-poll stays open while the other calls come and go beside it.
    std::shared_ptr<HttpCall> holdCall = session->prepare(get(server.url("/hold")));
    // The lambda takes its own share of the call, which stays valid on this thread as well for the
    // cancel further down.
    auto holding = std::async(std::launch::async, [holdCall] {
        try {
            holdCall->perform();
        } catch (const TransportError& error) {
            return error.name();
        }
        return std::string("answered");
    });
    // The workers start only after the server has the held request; otherwise the long-poll might
    // not be open yet while they run.
    ASSERT_TRUE(this->held.wait(10.0));

    // cpp-httplib listens with a backlog of 5, so more threads connecting at once would only
    // measure the kernel's SYN retransmission.
    constexpr int kThreads = 4, kCalls = 50;
    std::vector<std::future<int>> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.push_back(std::async(std::launch::async, [&] {
            int answered = 0;
            for (int i = 0; i < kCalls; ++i) {
                // An exception from perform is not caught here: it travels through the future and
                // surfaces at get() below.
                if (session->prepare(get(server.url("/count")))->perform().body == "counted") ++answered;
            }
            return answered;
        }));
    }
    for (auto& worker : workers) EXPECT_EQ(worker.get(), kCalls);
    // 4 threads with 50 calls each make 200 arrivals. The workers counted good answers; this count
    // would also show a request that was sent twice.
    EXPECT_EQ(counted.load(), kThreads * kCalls);
    // Ends the long-poll now; without it the get() below would wait until the server lets go of
    // the request.
    holdCall->cancel();
    EXPECT_EQ(holding.get(), "Cancelled");
}

TEST_P(HttpLocal, RedirectIsReturnedAsItIsOrFollowed) {
    struct Case {
        bool sessionFollows;
        // Unset leaves the decision to the session; when set, it wins over the session in both
        // directions, as the last two cases show.
        std::optional<bool> requestFollows;
        int status;
        const char* body;
    } cases[] = {
        {false, std::nullopt, 302, "moved"},
        {true, std::nullopt, 200, "arrived"},
        {false, true, 200, "arrived"},
        {true, false, 302, "moved"},
    };
    for (const auto& c : cases) {
        HttpSessionOptions options;
        options.followRedirects = c.sessionFollows;
        auto session = makeSession(options);
        HttpRequest request = get(server.url("/from"));
        request.followRedirects = c.requestFollows;
        const HttpResponse response = session->prepare(request)->perform();
        const std::string label = std::string("session ") + (c.sessionFollows ? "follows" : "does not follow") +
                                  ", request " + (c.requestFollows ? (*c.requestFollows ? "follows" : "does not") : "unset");
        EXPECT_EQ(response.status, c.status) << label;
        EXPECT_EQ(response.body, c.body) << label;
        if (c.status == 302) {
            ASSERT_NE(headerValue(response, "Location"), nullptr) << label;
            EXPECT_EQ(*headerValue(response, "Location"), "/to") << label;
        } else {
            // Once a redirect has been followed, the response must hold the headers of the last
            // reply alone, and "/to" sends no Location.
            EXPECT_EQ(headerValue(response, "Location"), nullptr) << "headers of the redirect leaked: " << label;
        }
    }
}

TEST_P(HttpLocal, OnlyHttpAndHttpsAreSpoken) {
    HttpSessionOptions follow;
    follow.followRedirects = true;
    auto session = makeSession(follow);
    for (const std::string scheme : {"ftp", "file", "gopher", "dict"}) {
        // Each scheme is tried in two ways, since a limit on the URL first asked for need not
        // cover the target of a redirect: here the server sends the client there, below the
        // request names it directly.
        const auto redirected = failureOf(*session, get(server.url("/elsewhere/" + scheme)));
        ASSERT_TRUE(redirected) << scheme;
        EXPECT_EQ(redirected->name(), "URLError") << scheme;

        const auto direct = failureOf(*session, get(foreignTarget(scheme)));
        ASSERT_TRUE(direct) << scheme;
        EXPECT_EQ(direct->name(), "URLError") << scheme;
    }
    // Not followed, the same redirect is an ordinary response.
    auto plain = makeSession();
    const HttpResponse response = plain->prepare(get(server.url("/elsewhere/file")))->perform();
    EXPECT_EQ(response.status, 302);
    ASSERT_NE(headerValue(response, "Location"), nullptr);
    EXPECT_EQ(*headerValue(response, "Location"), "file:///etc/passwd");
}

TEST_P(HttpLocal, IdleTimeoutEndsAStalledExchange) {
    auto session = makeSession();
    HttpRequest request = get(server.url("/hold"));
    request.idleTimeout = 1.0;
    const auto start = Clock::now();
    const auto error = failureOf(*session, request);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->name(), "URLError");
    EXPECT_FALSE(std::string(error->what()).empty());
    // The limit is 1 second and the server holds for 60, so anything under 10 shows that the
    // time-out ended the call, with slack for a busy machine.
    EXPECT_LT(Clock::now() - start, 10s);
}

// The body that went out is not progress once it is gone: a held POST fails after its idle limit,
// not after the limit plus however long the body took to count down.
TEST_P(HttpLocal, IdleTimeoutEndsAHeldPostAfterItsLimit) {
    auto session = makeSession();
    HttpRequest request = get(server.url("/hold"));
    request.method = "POST";
    // Large enough that sending it is noticeable traffic, which must not push back the moment the
    // idle limit strikes.
    request.body = std::string(64 * 1024, 'b');
    request.headers = {{"Content-Type", "application/octet-stream"}};
    request.idleTimeout = 1.0;
    const auto start = Clock::now();
    const auto error = failureOf(*session, request);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(error);
    // Without this check, a time-out while connecting or sending would pass for the one meant
    // here, the wait for a reply.
    EXPECT_TRUE(held.isSet()) << "the server never got the request";
    EXPECT_EQ(error->name(), "URLError");
    EXPECT_NE(std::string(error->what()).find("timed out"), std::string::npos) << error->what();
    // The lower bound allows for a slightly early timer but rejects a failure that has nothing to
    // do with the limit; the upper one rejects a limit that was counted twice or more.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
}

TEST_P(HttpLocal, ExchangeCapEndsATransferThatKeepsTrickling) {
    HttpSessionOptions options;
    options.exchangeCap = 1.0;
    auto session = makeSession(options);
    HttpRequest request = get(server.url("/trickle"));
    // A byte arrives about every 0.2 seconds, so an idle limit of 30 never strikes and the cap of
    // 1 second on the whole exchange has to end the call.
    request.idleTimeout = 30.0;
    const auto start = Clock::now();
    const auto error = failureOf(*session, request);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->name(), "URLError");
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST_P(HttpLocal, RefusedConnectionIsAURLError) {
    auto session = makeSession();
    // A port with no listener makes the kernel refuse the connection at once, so no time-out is
    // involved.
    const auto error = failureOf(*session, get("http://127.0.0.1:" + std::to_string(testkit::closedLoopbackPort()) + "/"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->name(), "URLError");
}

// The kind of a failure is set where it happens, and the Python name follows from it.
TEST_P(HttpLocal, EachFailureCarriesItsKind) {
    using Kind = TransportError::Kind;
    auto session = makeSession();
    const std::string closed = "http://127.0.0.1:" + std::to_string(testkit::closedLoopbackPort()) + "/";
    const auto refused = failureOf(*session, get(closed));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), Kind::failed);

    HttpRequest stalled = get(server.url("/hold"));
    stalled.idleTimeout = 0.3;
    const auto idle = failureOf(*session, stalled);
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->kind(), Kind::timedOut);
    // timedOut shares the name "URLError" with failed, so code that must tell the two apart has to
    // look at the kind.
    EXPECT_EQ(idle->name(), "URLError");

    HttpSessionOptions capped;
    capped.exchangeCap = 0.3;
    HttpRequest trickling = get(server.url("/trickle"));
    trickling.idleTimeout = 30.0;
    // The temporary session lives until the end of this full expression, hence for the whole call.
    const auto cap = failureOf(*makeSession(capped), trickling);
    ASSERT_TRUE(cap);
    EXPECT_EQ(cap->kind(), Kind::timedOut);

    const auto call = session->prepare(get(server.url("/hello")));
    call->cancel();
    try {
        call->perform();
        // ADD_FAILURE records the error and carries on, so the header check below still runs; FAIL
        // would leave the test here.
        ADD_FAILURE() << "a cancelled call answered";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.kind(), Kind::cancelled);
        EXPECT_EQ(error.name(), "Cancelled");
    }

    HttpRequest badHeader = get(server.url("/hello"));
    badHeader.headers = {{"Bad Name", "v"}};
    const auto refusedHeader = failureOf(*session, badHeader);
    ASSERT_TRUE(refusedHeader);
    EXPECT_EQ(refusedHeader->kind(), Kind::failed);
}

// How a test ends a transfer that another thread is blocked in.
struct CancelWay {
    const char* name;
    // Takes the session's pointer by reference because one of the ways resets it, ending the
    // session while another thread is still inside perform.
    std::function<void(std::shared_ptr<HttpSession>&, HttpCall&)> cancel;
};

TEST_P(HttpLocal, CancelEndsABlockedTransferAtOnce) {
    const CancelWay ways[] = {
        {"call.cancel()", [](auto&, HttpCall& call) { call.cancel(); }},
        {"session.cancelAll()", [](auto& session, HttpCall&) { session->cancelAll(); }},
        {"the session's end", [](auto& session, HttpCall&) { session.reset(); }},
    };
    for (const auto& way : ways) {
        // The event stays set after a round. Without the reset the wait below would return at
        // once, and the cancel could come before the request had reached the server.
        held.clear();
        auto session = makeSession();
        HttpRequest request = get(server.url("/hold"));
        // Twice as long as the server's hold, so no idle time-out can end the transfer in place of
        // the cancel.
        request.idleTimeout = kHoldSeconds * 2;
        std::shared_ptr<HttpCall> call = session->prepare(request);
        // The thread holds its own share of the call, so the call object survives the round in
        // which the session goes away.
        auto outcome = std::async(std::launch::async, [call] {
            try {
                call->perform();
                return std::string("no error");
            } catch (const TransportError& error) {
                return error.name();
            }
        });
        ASSERT_TRUE(held.wait(10.0)) << way.name;
        const auto start = Clock::now();
        way.cancel(session, *call);
        // Waits with a bound before get(), so a cancel that does nothing is reported under its
        // way's name. The future of std::async still waits for its thread when it is destroyed.
        ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << way.name;
        EXPECT_EQ(outcome.get(), "Cancelled") << way.name;
        EXPECT_LT(Clock::now() - start, 5s) << way.name;
    }
}

TEST_P(HttpLocal, CancelBeforePerformSendsNothing) {
    auto session = makeSession();
    auto call = session->prepare(get(server.url("/count")));
    // A cancel is remembered: it comes before any transfer exists, and perform must still refuse
    // to start one.
    call->cancel();
    try {
        call->perform();
        FAIL() << "a cancelled call was performed";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.name(), "Cancelled");
    }
    // The exception alone would not prove that nothing went out; the server's count does.
    EXPECT_EQ(counted.load(), 0);
}

TEST_P(HttpLocal, CancelAllReachesOnlyCallsAlreadyPrepared) {
    auto session = makeSession();
    auto before = session->prepare(get(server.url("/count")));
    // Marks the calls that exist at this moment and leaves the session usable, so the call
    // prepared next goes through.
    session->cancelAll();
    auto after = session->prepare(get(server.url("/count")));
    EXPECT_THROW(before->perform(), TransportError);
    EXPECT_EQ(after->perform().body, "counted");
    // One arrival, from the second call: the cancelled one never reached the server.
    EXPECT_EQ(counted.load(), 1);
}

TEST_P(HttpLocal, CallsHaveDistinctIds) {
    auto session = makeSession();
    auto a = session->prepare(get(server.url("/hello")));
    auto b = session->prepare(get(server.url("/hello")));
    // Both calls are still alive here, so the ids are compared between calls that exist side by
    // side.
    EXPECT_NE(a->id(), b->id());
}

TEST_P(HttpLocal, OnBodyReceivesTheBodyPieceByPiece) {
    auto session = makeSession();
    std::string streamed;
    int pieces = 0;
    int headerCalls = 0;
    HttpRequest request = get(server.url("/big"));
    request.onHeaders = [&](const HttpResponse& head) {
        ++headerCalls;
        EXPECT_EQ(head.status, 200);
        EXPECT_TRUE(streamed.empty()) << "headers came after the body";
        // True lets the transfer go on; a false here or from onBody ends it.
        return true;
    };
    request.onBody = [&](std::string_view piece) {
        streamed += piece;
        ++pieces;
        return true;
    };
    const HttpResponse response = session->prepare(request)->perform();
    EXPECT_EQ(response.status, 200);
    // With onBody set the body goes to the receiver alone, and the response carries just the
    // status and headers.
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(headerCalls, 1);
    // How the stream is cut up depends on the network and on curl, so the test asks for more than
    // one piece and not for a fixed number.
    EXPECT_GT(pieces, 1);
    ASSERT_EQ(streamed.size(), kBigSize);
    // Looks at the first byte of every 4096-byte piece and works out its letter as the server did:
    // at 106496, which is 26 pieces in, it is 'a' again.
    for (size_t at = 0; at < kBigSize; at += kPiece) {
        ASSERT_EQ(streamed[at], static_cast<char>('a' + at / kPiece % 26)) << at;
    }
}

TEST_P(HttpLocal, AReplyLongerThanASmallReceiveBufferArrivesWhole) {
    auto session = makeSession();
    // The buffer's size bounds each piece curl hands over; one below curl's least is raised to it.
    for (const std::size_t buffer : {kSmallReceiveBuffer, std::size_t{100}, std::size_t{4096}}) {
        for (const bool streamed : {false, true}) {
            SCOPED_TRACE(testing::Message() << "buffer " << buffer << (streamed ? ", onBody" : ", body"));
            HttpRequest request = get(server.url("/big"));
            request.receiveBuffer = buffer;
            std::string pieces;
            std::size_t largest = 0;
            if (streamed) {
                request.onBody = [&](std::string_view piece) {
                    // Keeps the longest piece seen, for the check against the buffer's size at the
                    // end.
                    largest = std::max(largest, piece.size());
                    pieces += piece;
                    return true;
                };
            }
            HttpResponse response = session->prepare(request)->perform();
            EXPECT_EQ(response.status, 200);
            const std::string& body = streamed ? pieces : response.body;
            ASSERT_EQ(body.size(), kBigSize);
            for (size_t at = 0; at < kBigSize; at += kPiece) {
                ASSERT_EQ(body[at], static_cast<char>('a' + at / kPiece % 26)) << at;
                // With the first byte already checked, the last one shows that the piece has not
                // shifted: a single byte missing before it would bring in the next piece's letter.
                ASSERT_EQ(body[at + kPiece - 1], body[at]) << at;
            }
            if (streamed) {
                // The larger of the two is allowed: a request for 100 bytes is held to
                // kSmallReceiveBuffer, since such a small size is not taken as it stands.
                EXPECT_LE(largest, std::max(buffer, kSmallReceiveBuffer));
            }
        }
    }
}

TEST_P(HttpLocal, OnHeadersSeesOnlyTheFinalResponseOfARedirect) {
    auto session = makeSession();
    HttpRequest request = get(server.url("/from"));
    request.followRedirects = true;
    std::vector<int> statuses;
    request.onHeaders = [&](const HttpResponse& head) {
        statuses.push_back(head.status);
        return true;
    };
    std::string body;
    request.onBody = [&](std::string_view piece) {
        body += piece;
        return true;
    };
    EXPECT_EQ(session->prepare(request)->perform().status, 200);
    // Had the redirect itself been reported, the list would be 302, 200; had its body been passed
    // on, the text below would start with "moved".
    EXPECT_EQ(statuses, std::vector<int>{200});
    EXPECT_EQ(body, "arrived");
}

TEST_P(HttpLocal, AReceiverThatGivesUpEndsTheTransfer) {
    auto session = makeSession();
    HttpRequest refuseBody = get(server.url("/big"));
    // Gives up on the first piece of a long body, while most of it is still to come.
    refuseBody.onBody = [](std::string_view) { return false; };
    const auto bodyError = failureOf(*session, refuseBody);
    ASSERT_TRUE(bodyError);
    EXPECT_EQ(bodyError->name(), "URLError");

    HttpRequest refuseHead = get(server.url("/hello"));
    refuseHead.onHeaders = [](const HttpResponse&) { return false; };
    const auto headError = failureOf(*session, refuseHead);
    ASSERT_TRUE(headError);
    EXPECT_EQ(headError->name(), "URLError");

    HttpRequest throwing = get(server.url("/big"));
    // Unlike a plain false, an exception from the receiver must come out of perform with its own
    // type and text, not turned into a TransportError.
    throwing.onBody = [](std::string_view) -> bool { throw std::runtime_error("disk full"); };
    try {
        session->prepare(throwing)->perform();
        FAIL() << "the receiver's exception was lost";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "disk full");
    }
}

TEST_P(HttpLocal, ACallIsPerformedOnce) {
    auto session = makeSession();
    auto call = session->prepare(get(server.url("/hello")));
    EXPECT_EQ(call->perform().status, 200);
    // A second perform is a mistake in the calling code, so it raises std::logic_error, which
    // handlers for TransportError do not catch.
    EXPECT_THROW(call->perform(), std::logic_error);
}

// A caller's own work beside a long call (a job's beat): it runs on the caller's thread while the
// call waits, and what it throws ends the call at once, leaving the session fit for the next one.
TEST_P(HttpLocal, WhileWaitingRunsBesideTheCallAndWhatItThrowsEndsIt) {
    // Derives from nothing, so it gets through only if the HTTP layer passes on whatever was
    // thrown, not just std::exception.
    struct BeatFailed {};
    auto session = makeSession();
    HttpRequest request = get(server.url("/hold"));
    // Longer than the server's hold, which leaves the beat as the one thing that can end the call
    // within the 5 seconds checked below.
    request.idleTimeout = kHoldSeconds * 2;
    const auto caller = std::this_thread::get_id();
    int runs = 0;
    bool onCaller = true;
    PeriodicTask beat(0.05, [&] {
        // Once false it stays false, so a single run on another thread is enough to fail the test.
        // This matters most in event loop mode, where the transfer itself is not driven by the
        // caller.
        onCaller = onCaller && std::this_thread::get_id() == caller;
        // At one run every 0.05 seconds the fifth comes after about a quarter of a second, well
        // after the request should have gone out.
        if (++runs == 5) throw BeatFailed{};
    });
    // The request keeps a bare pointer, so the task has to outlive the perform call.
    request.whileWaiting = &beat;
    const auto start = Clock::now();
    EXPECT_THROW(session->prepare(request)->perform(), BeatFailed);
    EXPECT_LT(Clock::now() - start, 5s);
    // Exactly five: the task must not run again after it has thrown.
    EXPECT_EQ(runs, 5);
    EXPECT_TRUE(onCaller);
    EXPECT_TRUE(held.isSet()) << "the request never reached the server";
    EXPECT_EQ(session->prepare(get(server.url("/hello")))->perform().body, "hi");
}

// Bool() yields false and true, and the function below turns them into readable suffixes for the
// test names.
INSTANTIATE_TEST_SUITE_P(Transfers, HttpLocal, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& shown) { return shown.param ? "OnAnEventLoop" : "OnTheirOwn"; });

// TLS against a throw-away authority.
class HttpTrust : public ::testing::Test {
protected:
    // Given anchors decide alone which servers are accepted; nullopt leaves that to the system's
    // roots.
    static HttpSessionOptions trusting(std::optional<std::vector<Certificate>> anchors) {
        HttpSessionOptions options;
        options.anchors = std::move(anchors);
        return options;
    }
    // Serves "/hello" over TLS with the given leaf and returns the outcome of one GET.
    static std::string outcome(const TestCA::Leaf& leaf, const HttpSessionOptions& options) {
        // A new server and a new session for each outcome: no earlier connection can be reused, so
        // every case goes through a full handshake and certificate check.
        RecordingServer server(leaf.certPath, leaf.keyPath);
        server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hi", "text/plain");
        });
        server.start();
        auto session = HttpSession::make(options);
        try {
            const HttpResponse response = session->prepare(get(server.url("/hello")))->perform();
            return std::to_string(response.status) + " " + response.body;
        } catch (const TransportError& error) {
            // The result is one string either way, "200 hi" or the error's name, so a table can
            // list good and bad outcomes side by side.
            return error.name();
        }
    }

    TestCA ca;
    TestCA stranger{"Stranger CA"};
};

TEST_F(HttpTrust, AnchorsDecideWhichServersAreTrusted) {
    // The authority's own certificate and key serve as the server's here, so no separate leaf has
    // to be issued.
    const TestCA::Leaf serverLeaf{ca.certPath(), ca.keyPath()};
    const TestCA::Leaf strangerLeaf{stranger.certPath(), stranger.keyPath()};
    struct Case {
        const char* label;
        // A reference, so the leaves above must stay declared before the table and outlive it.
        const TestCA::Leaf& leaf;
        std::optional<std::vector<Certificate>> anchors;
        const char* outcome;
    } cases[] = {
        {"the server's own CA", serverLeaf, ca.anchors(), "200 hi"},
        {"another CA", strangerLeaf, ca.anchors(), "Cancelled"},
        {"both CAs", strangerLeaf, std::vector<Certificate>{ca.anchors()[0], stranger.anchors()[0]}, "200 hi"},
        {"system roots only", serverLeaf, std::nullopt, "URLError"},
    };
    // The same refusal has two names: "Cancelled" when the session has anchors, "URLError" when
    // the system's roots turned the server down.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.leaf, trusting(c.anchors)), c.outcome) << c.label;
}

TEST_F(HttpTrust, AnUntrustedPeerIsNamedByKind) {
    RecordingServer server(stranger.certPath(), stranger.keyPath());
    server.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    server.start();
    // Both sessions meet the same server and differ in their anchors alone, so the difference in
    // kind comes from there.
    const auto anchored = failureOf(*HttpSession::make(trusting(ca.anchors())), get(server.url("/hello")));
    ASSERT_TRUE(anchored);
    EXPECT_EQ(anchored->kind(), TransportError::Kind::untrusted);
    EXPECT_EQ(anchored->name(), "Cancelled");
    // Without anchors the system roots decide, and a peer they do not know is an ordinary failure.
    const auto unanchored = failureOf(*HttpSession::make(trusting(std::nullopt)), get(server.url("/hello")));
    ASSERT_TRUE(unanchored);
    EXPECT_EQ(unanchored->kind(), TransportError::Kind::failed);
}

TEST_F(HttpTrust, AnchorsStillRequireTheRightHostAndAValidPeriod) {
    struct Case {
        const char* label;
        // Each leaf is issued by the trusted authority and wrong in one respect. The two numbers
        // are offsets for the start and end of its validity: both negative puts the period in the
        // past, both positive in the future.
        TestCA::Leaf leaf;
    } cases[] = {
        {"another host name", ca.issueLeaf("other-host", {"server.example", "10.1.2.3"})},
        {"expired", ca.issueLeaf("expired", {"127.0.0.1"}, -7200, -3600)},
        {"not yet valid", ca.issueLeaf("future", {"127.0.0.1"}, 3600, 7200)},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.leaf, trusting(ca.anchors())), "Cancelled") << c.label;
    // The counter-check: a leaf from the same authority with the right host and the default period
    // is accepted, so the refusals above come from the name or the period and not from the
    // issuing.
    EXPECT_EQ(outcome(ca.issueLeaf("fresh", {"127.0.0.1"}), trusting(ca.anchors())), "200 hi");
}

}  // namespace
}  // namespace qbr
