// File categories by extension, shared by the store, the engines, the preview and the browser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/scan_record.h"

namespace keldrin {

enum class FileCategory { kImage, kAudio, kDocument, kVideo, kArchive, kOther };

// The pattern lists ("*.bmp|*.gif|..."), exactly as the results browser and searches use them.
std::string_view CategoryList(FileCategory category);
// Files previewed through a temporary copy under their own name.
std::string_view PreviewDocumentList();
// Image, audio, document, video and archive lists joined by "|" in that order.
const std::string& AllCategoriesList();

// Text after the last '.', or empty when the name has none.
std::string_view ExtensionOf(std::string_view name);
// Lower-cases ASCII letters only; every extension in the lists is ASCII.
std::string LowerAscii(std::string_view text);

// Substring test of the lowercased extension inside a list. Deliberately loose: "pe" matches
// inside "*.jpeg", and an empty extension matches nothing.
bool ExtensionInList(std::string_view extension, std::string_view list);

// First category that matches, testing in the given order; kOther when none does.
FileCategory CategoryOf(std::string_view name, const std::vector<FileCategory>& order);
// The browser's order (image, audio, document, video, archive).
FileCategory CategoryForIcon(std::string_view name);
// The recover window's order (image, audio, video, document, archive).
FileCategory CategoryForRecoverFolder(std::string_view name);

// A hidden image: an image-list file whose content check failed. Listed by no search.
bool IsHiddenImage(const ScanRecord& record);

// Files before folders, then by name with ASCII letters folded.
bool RecordLess(const ScanRecord& a, const ScanRecord& b);
void SortRecords(std::vector<ScanRecord>& records);

}  // namespace keldrin
