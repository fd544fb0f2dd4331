// The browsing slots that both NTFS engines answer from their result store: folders are keyed by
// their MFT record number, and the root folder is record 5.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/scan_log_store.h"
#include "core/scan_record.h"

namespace keldrin::ntfs {

// A name from the medium as the store keeps it: UTF-8, cut to fit a record.
std::string ItemName(const std::u16string& name);

// The records inside record's folder (the root when record is null and depth 0).
int32_t ListStoredChildren(ScanLogStore* store, const ScanRecord* record, uint32_t depth,
                           std::vector<ScanRecord>& out);
int32_t CountStoredFiles(ScanLogStore* store, const ScanRecord* record, uint32_t depth,
                         uint32_t* out);
// The names of the folders above record, outermost first, each followed by '/'.
int32_t StoredFullPath(ScanLogStore* store, const ScanRecord* record, std::string& out);

}  // namespace keldrin::ntfs
