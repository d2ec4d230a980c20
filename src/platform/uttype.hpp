#pragma once
// Uniform type identifiers: a table from filename extensions to types, and
// the conformance between types.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarrow::platform::uttype {

inline constexpr const char* kItem = "public.item";
inline constexpr const char* kContent = "public.content";
inline constexpr const char* kData = "public.data";
inline constexpr const char* kDirectory = "public.directory";
inline constexpr const char* kFolder = "public.folder";
inline constexpr const char* kText = "public.text";
inline constexpr const char* kPlainText = "public.plain-text";
inline constexpr const char* kImage = "public.image";
inline constexpr const char* kJPEG = "public.jpeg";
inline constexpr const char* kPNG = "public.png";
inline constexpr const char* kHEIC = "public.heic";
inline constexpr const char* kAudiovisualContent = "public.audiovisual-content";
inline constexpr const char* kMovie = "public.movie";
inline constexpr const char* kMPEG4Movie = "public.mpeg-4";
inline constexpr const char* kAudio = "public.audio";
inline constexpr const char* kMP3 = "public.mp3";
inline constexpr const char* kPDF = "com.adobe.pdf";
inline constexpr const char* kArchive = "public.archive";

// The registered type of a filename extension (any case, without the dot);
// nullopt when the registry does not know it.
std::optional<std::string> typeForExtension(std::string_view extension);
// The type of a file name by its path extension, restricted to types that
// conform to data; public.data when there is none.
std::string typeForFilename(std::string_view filename);
// True when `type` is `supertype` or descends from it. Unknown types conform
// to nothing but themselves.
bool conforms(std::string_view type, std::string_view supertype);
// The preferred filename extension of a type, "" when it has none.
std::string preferredExtension(std::string_view type);

}  // namespace tarrow::platform::uttype
