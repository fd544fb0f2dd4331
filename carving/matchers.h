// The header matchers of the signature table. Each answers a TypeCode or NoMatch; none reads a
// byte at or past `length`, and only the compound-file, Open XML and transport-stream matchers
// read further sectors, through the context, after their own signature matched.
#pragma once

#include "carving/detectors.h"

namespace keldrin::matchers {

TypeCode MpegStream(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Mp4(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode RealMedia(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Asf(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode FlashMovie(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Avi(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode FlashVideo(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode ThreeGpp(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Matroska(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode TransportStream(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode BdavStream(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Mxf(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Id3v2(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Midi(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode MonkeysAudio(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Wave(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode QuickTime(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode MpegAudioLayer2(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Smaf(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Gif(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Bitmap(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Jpeg(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Png(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Photoshop(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Tiff(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Icon(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode CompoundFile(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode OpenXml(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Pdf(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Gzip(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode SevenZip(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Zip(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Rar(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Cabinet(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Executable(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode DiskImageBackup(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Sqlite(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode OutlookExpress(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode OutlookPersonalFolders(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode FlashAuthoring(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode TrueType(DetectorContext& context, const uint8_t* bytes, std::size_t length);

// The extension a carved file of `code` gets when its header names a narrower kind than the
// table row (an audio-only MP4, a HEIF picture, an OpenDocument text in a ZIP); empty when the
// row's own extension fits.
std::string_view CarvedExtension(TypeCode code, const uint8_t* bytes, std::size_t length);

}  // namespace keldrin::matchers
