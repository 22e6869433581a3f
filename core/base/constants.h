#pragma once

#include <cstdint>

#include <string>

namespace qbr::DriverConstants {

inline constexpr const char* tokenEnv = "QBR_DRIVER_TOKEN";
inline constexpr const char* serverEnv = "QBR_SERVER_URL";
inline constexpr const char* llmKeyEnv = "QBR_LLM_API_KEY";
inline constexpr const char* llmBaseEnv = "QBR_LLM_BASE_URL";
inline constexpr const char* defaultServer = "http://127.0.0.1:8765";
inline constexpr const char* defaultExecutor = "ego-browser nodejs";
inline constexpr const char* llmDefaultBase = "https://api.deepseek.com";
inline constexpr int maxJobsCeiling = 4;
// LLM jobs at once unless the host says otherwise: each holds a thread and a few descriptors.
inline constexpr std::int64_t maxLLMJobsDefault = 256;
inline constexpr const char* outOfDateHint =
    "driver out of date — re-run the install command from the Browser driver card";
inline constexpr const char* noLLMKeyMessage =
    "no LLM key on this driver — re-run the install command with QBR_LLM_API_KEY";

// "~/.config/qbr/driver.env" with the home folder expanded; computed on each call.
std::string envFile();

// The user's home folder: $HOME, else the password database's entry, else "/".
std::string homeDirectory();

}  // namespace qbr::DriverConstants
