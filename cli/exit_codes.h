#pragma once

namespace keldrin::cli {

// Exit codes scripts can rely on.
inline constexpr int kExitOk = 0;
inline constexpr int kExitSomeFailed = 1;     // recovery finished but some files failed
inline constexpr int kExitUsage = 2;          // bad arguments
inline constexpr int kExitSource = 3;         // source missing, unreadable, or no file system
inline constexpr int kExitDestination = 4;    // destination refused or not writable
inline constexpr int kExitIncomplete = 5;     // a stage of the scan failed; results kept and used
inline constexpr int kExitInterrupted = 130;  // cancelled with Ctrl-C; results kept

}  // namespace keldrin::cli
