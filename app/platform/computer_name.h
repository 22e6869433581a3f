#pragma once

#include <QString>

#include <filesystem>

namespace qbr::ComputerName {

// The name this machine announces when it asks to be paired, so the user recognises it on the
// website: the pretty host name the desktop lets the user set (PRETTY_HOSTNAME in
// /etc/machine-info, as hostnamectl writes it), else the host name, else "this computer".
// Reads files only and keeps no state: any thread.
QString current();
// The same, reading the pretty name from `machineInfo`.
QString current(const std::filesystem::path& machineInfo);

// The value of PRETTY_HOSTNAME in machine-info text (shell-style KEY=VALUE lines, the value
// optionally quoted, backslash escapes inside double quotes); empty when there is none.
QString prettyHostname(const QString& machineInfoText);

}  // namespace qbr::ComputerName
