// Status codes shared by every engine operation (and by storage below the engines): 0 success, a
// platform (errno) code, or one of the fixed values below.
#pragma once

#include <cstdint>

namespace keldrin {

inline constexpr int32_t kStatusOk = 0;
inline constexpr int32_t kStatusBadArgument = 87;   // also a read past the end of a source
inline constexpr int32_t kStatusReadFailed = 30;    // a read that failed or returned nothing
inline constexpr int32_t kStatusUnitTooLarge = 29;  // a read unit above 100 MiB
inline constexpr int32_t kStatusNoMemory = 8;       // a buffer could not be allocated
inline constexpr int32_t CancelCode = -9527;        // a callback asked to stop
// NTFS record routines.
inline constexpr int32_t kStatusNotFileRecord = -1;
inline constexpr int32_t kStatusAttributeNotFound = -100;
inline constexpr int32_t kStatusNoResidentData = -101;

}  // namespace keldrin

#include <string>

namespace keldrin {

// A sentence for a status code: the fixed codes above first, else the errno text.
std::string StatusText(int32_t status);

}  // namespace keldrin
