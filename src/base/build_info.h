// Build constants, generated at build time.
#pragma once

#include <string>

namespace tervald::build {

extern const char* const kVersion;      // "0.7.0"
extern const char* const kCommit;       // 7-digit short hash, or "unknown"
extern const char* const kCommitSuffix; // "-dirty" for a tree with changes
extern const char* const kDate;         // "YYYY-MM-DD", honours SOURCE_DATE_EPOCH
extern const char* const kTarget;       // "x86_64", "aarch64", ...

inline constexpr const char* kProgramName = "tervald-ng";
inline constexpr const char* kAbout = "GPS tracking daemon for Marlovex";

// "0.7.0 (aa7fcdb 2026-04-03 x86_64)".
std::string version_text();

}  // namespace tervald::build
