// The callback shapes through which long operations report and are stopped. They live below
// storage and the engines so that an image copy and a scan report to the same widgets.
#pragma once

#include <cstdint>

namespace keldrin {

// Each callback returns 0 to go on; anything else stops the operation and is passed up.
// step * scale / 100 is the percentage shown; seconds_left is -1 while there is no estimate;
// current/total are sectors (both 0 when the engine does not report sectors).
using ScanProgressCallback = int32_t (*)(void* user_data, int32_t step, int32_t scale,
                                         int32_t seconds_left, uint64_t current, uint64_t total,
                                         uint64_t found, int32_t reserved);
// Percent of the current file; hundred is always 100; error_code 0 or this file's error; a call
// with percent 100 ends each file.
using CopyProgressCallback = int32_t (*)(void* user_data, int32_t percent, int32_t hundred,
                                         int32_t error_code, const char* path);
using PercentCallback = int32_t (*)(void* user_data, int32_t percent, int32_t result);

}  // namespace keldrin
