// Shared pieces of the fuzz targets: a private data folder, padding to whole sectors, and the
// whole-engine drive that scans, lists and recovers every record of an in-memory volume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/engine.h"
#include "core/scan_context.h"

namespace keldrin::fuzz {

// Creates a fresh folder in memory (/dev/shm) where there is one, else under the system temp
// folder, so no run ever touches the real user data folder or waits for a disk: the logs and
// recovered files of every input are written there and synced. Returns the folder (without a
// trailing '/').
const std::string& PrivateHome();

// The scan context of the run, its history index in PrivateHome()/data/ScanLog/.
const ScanContext& Context();

// A scratch folder inside PrivateHome(), emptied on every call.
std::string EmptyScratch(const std::string& name);

// The input padded with zeros to whole 512-byte sectors (at least one sector).
std::vector<uint8_t> WholeSectors(const uint8_t* data, std::size_t size);

// Asks for the free runs one after another, as the deep scan does; at most 4096 of them.
void WalkFreeSpace(IFileRecoveryParse& engine);

// Empties the data folder and reloads the history index, so each input is its own scan with an
// empty log. Call before the engine opens its store.
void FreshData();

// Lists the tree breadth-first and recovers the first listed records into a scratch folder,
// then searches and walks the free space. Every loop is bounded by the number of records logged.
void ListRecover(IFileRecoveryParse& engine);

}  // namespace keldrin::fuzz
