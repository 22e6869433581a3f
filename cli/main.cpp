// qbr-driver: one engine run in the foreground of a terminal (or under a service manager).
#include "child_groups.h"
#include "exit_status.h"
#include "host_config.h"
#include "options.h"
#include "stop_signals.h"

#include "base/constants.h"
#include "base/descriptor_limit.h"
#include "base/errors.h"
#include "base/log.h"
#include "runtime/env_file.h"
#include "runtime/file_stager.h"
#include "runtime/job_folder.h"
#include "runtime/process_hardening.h"
#include "runtime/runner.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace qbr;
    // Before any thread exists, so that only the signal thread ever takes the stop signals.
    StopSignals::block();
    // The jobs run as the same user: none of them may read this process's memory or environment.
    ProcessHardening::forbidInspection();
    // A thousand LLM jobs at once need more descriptors than the usual soft limit; the executor
    // gets the usual one back.
    const DescriptorLimit descriptorLimit = raiseDescriptorLimit();

    Options options;
    try {
        options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& error) {
        std::fprintf(stderr, "qbr-driver: %s\nTry 'qbr-driver --help' for more information.\n", error.what());
        return 2;
    }
    if (options.help) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(versionText().c_str(), stdout);
        return 0;
    }

    const auto log = std::make_shared<StderrLogSink>(options.color);
    ConfigSources sources{configEnvironment(), {}};
    ProcessHardening::eraseSecretsFromEnvironment();
    try {
        sources.envFile = EnvFile::read(options.envFile.value_or(DriverConstants::envFile()));
    } catch (const EnvFile::InsecureError& error) {
        log->error(error.what());
        return 2;
    } catch (const std::exception& error) {
        log->error(pyTypeName(error) + ": " + describe(error));
        return 2;
    }

    DriverConfig config = buildConfig(options, sources);
    config.childDescriptorLimit = descriptorLimit.original;
    DriverRunner runner(config, log);
    const StopSignals signals([&runner](int) { runner.stop(); },
                              [&log](int) {
                                  // The user insists: no more waiting for jobs to wind down.
                                  log->warn("stopping at once — killing every job");
                                  ChildGroups::signalAll(SIGKILL);
                                  // The jobs' files go too: nobody is left to remove them.
                                  JobFolder::removeHeldByThisProcess(FileStager::stagingRoot());
                                  ::_exit(ExitReason::stopped().code());
                              },
                              [&runner] { runner.drain(); });
    const ExitReason reason = runner.run();
    return exitStatus(reason, signals.received());
}
