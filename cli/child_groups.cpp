#include "child_groups.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace qbr::ChildGroups {

namespace {

// The parent and the process group from /proc/<pid>/stat: "pid (comm) state ppid pgrp ...".
// The command name may hold blanks and parentheses, so fields are counted after the last ')'.
bool readStat(const std::string& pid, pid_t& parent, pid_t& group) {
    std::ifstream file("/proc/" + pid + "/stat");
    std::string text;
    if (!std::getline(file, text)) return false;
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(text.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(fields >> state >> ppid >> pgrp)) return false;
    parent = static_cast<pid_t>(ppid);
    group = static_cast<pid_t>(pgrp);
    return true;
}

}  // namespace

std::vector<pid_t> leaders() {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::atol(name.c_str()));
        pid_t parent = 0, group = 0;
        if (readStat(name, parent, group) && parent == self && group == pid) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

void signalAll(int signal) {
    for (const pid_t group : leaders()) ::killpg(group, signal);
}

}  // namespace qbr::ChildGroups
