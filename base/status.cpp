/*
 * Turns a status code into a sentence: each fixed code has its own text, any other positive code
 * is read as an errno value through strerror, and any other negative code becomes "error" and its
 * number.
 */
#include "base/status.h"

#include <cstring>

namespace keldrin {

std::string StatusText(int32_t status) {
  switch (status) {
    case kStatusOk: return "success";
    case kStatusBadArgument: return "invalid request or a read past the end of the medium";
    case kStatusReadFailed: return "the medium could not be read (read error or end of data)";
    case kStatusUnitTooLarge: return "cluster size above 100 MiB";
    case kStatusNoMemory: return "not enough memory";
    case CancelCode: return "cancelled";
    case kStatusNotFileRecord: return "not a file record";
    case kStatusAttributeNotFound: return "attribute not found";
    case kStatusNoResidentData: return "no resident data";
    // For example, -5 gives "error -5", while -1 already matched the not-a-file-record case.
    default: return status > 0 ? std::strerror(status) : "error " + std::to_string(status);
  }
}

}  // namespace keldrin
