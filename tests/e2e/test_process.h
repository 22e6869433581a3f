#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qbr {

// A program started by a test, with its standard output and standard error collected as they
// arrive. The destructor kills it if it still runs and joins the reader threads.
class TestProcess {
public:
    // Starts argv[0] (a path) with exactly `environment`, stdin from /dev/null, signals at their
    // defaults and none blocked.
    TestProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment);
    ~TestProcess();
    TestProcess(const TestProcess&) = delete;
    TestProcess& operator=(const TestProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status (128 + the signal for a process killed by one), or absent when it is still
    // running after `timeoutSeconds`. Once it has exited, out() and err() hold all it wrote.
    std::optional<int> wait(double timeoutSeconds);
    void signal(int number);

    std::string out() const;
    std::string err() const;
    // Waits until standard output (or standard error) holds `text`; true when it does.
    bool waitForOut(const std::string& text, double timeoutSeconds);
    bool waitForErr(const std::string& text, double timeoutSeconds);

private:
    // `buffer` is out_ or err_, read under lock_.
    bool waitFor(const std::string& buffer, const std::string& text, double timeoutSeconds);

    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> status_;

    mutable std::mutex lock_;
    std::condition_variable grew_;
    std::string out_;  // guarded by lock_
    std::string err_;  // guarded by lock_
    bool outClosed_ = false;  // guarded by lock_; the reader saw the end of the stream
    bool errClosed_ = false;  // guarded by lock_
    std::thread outReader_;
    std::thread errReader_;
};

// This process's environment without any QBR_ variable, with HOME replaced by `home`.
std::map<std::string, std::string> cleanEnvironment(const std::string& home);

}  // namespace qbr
