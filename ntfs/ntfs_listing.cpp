/*
 * Answers the browsing calls from the scan's result store. Each call turns the caller's record
 * into a folder key: the record's start_unit, or the root record 5 when there is no record. It
 * then flushes pending store writes and passes the key to the store's listing, counting or path
 * routine. A null store, or a missing record with a nonzero depth, returns kStatusBadArgument
 * without reading the store.
 */
#include "ntfs/ntfs_listing.h"

#include "base/status.h"
#include "core/extraction.h"
#include "ntfs/ntfs_record.h"
#include "platform/platform.h"

namespace keldrin::ntfs {
namespace {

// The store key of the folder to browse; 0 when the arguments cannot name one. Pending items
// are written out first, so that the listing sees them.
uint32_t FolderKey(ScanLogStore* store, const ScanRecord* record, uint32_t depth, int32_t* status) {
  *status = kStatusBadArgument;
  // A null record is accepted only for the root listing at depth 0; status stays
  // kStatusBadArgument for these early returns of 0.
  if ((!record && depth != 0) || !store) return 0;
  uint32_t key = record ? record->start_unit : 0;
  // A start_unit of 0 also means the root, so 0 never reaches the store and is free to signal
  // failure to the callers.
  if (key == 0) key = kRootRecord;
  *status = store->Flush();
  // A failed flush gives key 0 together with the flush's own status, which the callers return
  // unchanged.
  return *status == kStatusOk ? key : 0;
}

}  // namespace

std::string ItemName(const std::u16string& name) {
  // The cut lies one byte under kRecordNameBytes, so the UTF-8 text fits the record's name field
  // with a byte to spare.
  return platform::Utf16ToUtf8(name, kRecordNameBytes - 1);
}

int32_t ListStoredChildren(ScanLogStore* store, const ScanRecord* record, uint32_t depth,
                           std::vector<ScanRecord>& out) {
  int32_t status = kStatusOk;
  uint32_t key = FolderKey(store, record, depth, &status);
  // Key 0 means FolderKey already set status to the failure; otherwise the store's own status is
  // returned.
  return key == 0 ? status : store->ListChildren(key, depth, out);
}

int32_t CountStoredFiles(ScanLogStore* store, const ScanRecord* record, uint32_t depth,
                         uint32_t* out) {
  int32_t status = kStatusOk;
  uint32_t key = FolderKey(store, record, depth, &status);
  return key == 0 ? status : store->CountFiles(key, depth, out);
}

int32_t StoredFullPath(ScanLogStore* store, const ScanRecord* record, std::string& out) {
  out.clear();
  if (!record || !store) return kStatusBadArgument;
  std::vector<ScanRecord> chain;
  // On failure, out stays empty because it was cleared before the lookup.
  if (int32_t s = store->GetFullPath(*record, chain); s != 0) return s;
  out = JoinAncestorNames(chain);
  return kStatusOk;
}

}  // namespace keldrin::ntfs
