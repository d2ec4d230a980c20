#include "platform/uttype.hpp"

#include <unordered_map>

#include "platform/text.hpp"

namespace tarrow::platform::uttype {

namespace {
struct TypeInfo {
    std::vector<std::string> parents;
    std::vector<std::string> extensions;  // the first is preferred
};

using Registry = std::unordered_map<std::string, TypeInfo>;

const Registry& registry() {
    static const Registry* r = new Registry{
        {"public.item", {{}, {}}},
        {"public.content", {{}, {}}},
        {"public.data", {{"public.item"}, {}}},
        {"public.directory", {{"public.item"}, {}}},
        {"public.folder", {{"public.directory"}, {}}},
        {"com.apple.package", {{"public.directory"}, {}}},
        {"public.composite-content", {{"public.content"}, {}}},

        {"public.text", {{"public.data", "public.content"}, {}}},
        {"public.plain-text", {{"public.text"}, {"txt", "text"}}},
        {"public.utf8-plain-text", {{"public.plain-text"}, {}}},
        {"net.daringfireball.markdown", {{"public.plain-text"}, {"md", "markdown"}}},
        {"public.comma-separated-values-text", {{"public.text"}, {"csv"}}},
        {"public.tab-separated-values-text", {{"public.text"}, {"tsv"}}},
        {"public.rtf", {{"public.text"}, {"rtf"}}},
        {"public.html", {{"public.text"}, {"html", "htm"}}},
        {"public.xml", {{"public.text"}, {"xml"}}},
        {"public.json", {{"public.text"}, {"json"}}},
        {"public.yaml", {{"public.text"}, {"yaml", "yml"}}},
        {"public.source-code", {{"public.plain-text"}, {}}},
        {"public.script", {{"public.source-code"}, {}}},
        {"public.c-source", {{"public.source-code"}, {"c"}}},
        {"public.c-header", {{"public.source-code"}, {"h"}}},
        {"public.c-plus-plus-source", {{"public.source-code"}, {"cpp", "cc", "cxx"}}},
        {"public.c-plus-plus-header", {{"public.source-code"}, {"hpp", "hh", "hxx"}}},
        {"public.swift-source", {{"public.source-code"}, {"swift"}}},
        {"public.python-script", {{"public.script"}, {"py"}}},
        {"public.shell-script", {{"public.script"}, {"sh", "command"}}},
        {"com.netscape.javascript-source", {{"public.source-code"}, {"js", "mjs"}}},

        {"public.image", {{"public.data", "public.content"}, {}}},
        {"public.jpeg", {{"public.image"}, {"jpeg", "jpg", "jpe"}}},
        {"public.png", {{"public.image"}, {"png"}}},
        {"com.compuserve.gif", {{"public.image"}, {"gif"}}},
        {"public.tiff", {{"public.image"}, {"tiff", "tif"}}},
        {"public.heif-standard", {{"public.image"}, {}}},
        {"public.heic", {{"public.heif-standard"}, {"heic"}}},
        {"public.heif", {{"public.heif-standard"}, {"heif"}}},
        {"org.webmproject.webp", {{"public.image"}, {"webp"}}},
        {"com.microsoft.bmp", {{"public.image"}, {"bmp"}}},
        {"com.microsoft.ico", {{"public.image"}, {"ico"}}},
        {"public.svg-image", {{"public.image", "public.xml"}, {"svg"}}},
        {"public.avif", {{"public.image"}, {"avif"}}},
        {"public.camera-raw-image", {{"public.image"}, {}}},
        {"com.adobe.raw-image", {{"public.camera-raw-image"}, {"dng"}}},
        {"com.canon.cr2-raw-image", {{"public.camera-raw-image"}, {"cr2"}}},
        {"com.nikon.raw-image", {{"public.camera-raw-image"}, {"nef"}}},
        {"com.sony.arw-raw-image", {{"public.camera-raw-image"}, {"arw"}}},
        {"com.adobe.photoshop-image", {{"public.image"}, {"psd"}}},

        {"public.audiovisual-content", {{"public.data", "public.content"}, {}}},
        {"public.movie", {{"public.audiovisual-content"}, {}}},
        {"public.video", {{"public.movie"}, {}}},
        {"public.mpeg-4", {{"public.movie"}, {"mp4", "mpeg4"}}},
        {"com.apple.m4v-video", {{"public.movie"}, {"m4v"}}},
        {"com.apple.quicktime-movie", {{"public.movie"}, {"mov", "qt"}}},
        {"public.avi", {{"public.movie"}, {"avi"}}},
        {"public.mpeg", {{"public.movie"}, {"mpeg", "mpg"}}},
        {"public.3gpp", {{"public.movie"}, {"3gp", "3gpp"}}},
        {"org.webmproject.webm", {{"public.movie"}, {"webm"}}},
        {"org.matroska.mkv", {{"public.movie"}, {"mkv"}}},
        {"public.audio", {{"public.audiovisual-content"}, {}}},
        {"public.mp3", {{"public.audio"}, {"mp3"}}},
        {"public.mpeg-4-audio", {{"public.audio", "public.mpeg-4"}, {"m4a"}}},
        {"public.aac-audio", {{"public.audio"}, {"aac"}}},
        {"com.microsoft.waveform-audio", {{"public.audio"}, {"wav", "wave"}}},
        {"public.aiff-audio", {{"public.audio"}, {"aiff", "aif"}}},
        {"org.xiph.flac", {{"public.audio"}, {"flac"}}},
        {"org.xiph.ogg-audio", {{"public.audio"}, {"ogg", "oga"}}},

        {"com.adobe.pdf", {{"public.data", "public.composite-content"}, {"pdf"}}},
        {"public.presentation", {{"public.composite-content"}, {}}},
        {"public.spreadsheet", {{"public.content"}, {}}},
        {"org.openxmlformats.wordprocessingml.document", {{"public.data", "public.composite-content"}, {"docx"}}},
        {"com.microsoft.word.doc", {{"public.data", "public.composite-content"}, {"doc"}}},
        {"org.openxmlformats.spreadsheetml.sheet", {{"public.data", "public.spreadsheet"}, {"xlsx"}}},
        {"com.microsoft.excel.xls", {{"public.data", "public.spreadsheet"}, {"xls"}}},
        {"org.openxmlformats.presentationml.presentation", {{"public.data", "public.presentation"}, {"pptx"}}},
        {"com.microsoft.powerpoint.ppt", {{"public.data", "public.presentation"}, {"ppt"}}},

        {"public.archive", {{"public.data"}, {}}},
        {"public.zip-archive", {{"public.archive"}, {"zip"}}},
        {"org.gnu.gnu-zip-archive", {{"public.archive"}, {"gz", "gzip"}}},
        {"public.tar-archive", {{"public.archive"}, {"tar"}}},
        {"public.bzip2-archive", {{"public.archive"}, {"bz2"}}},
        {"org.7-zip.7-zip-archive", {{"public.archive"}, {"7z"}}},
        {"com.rarlab.rar-archive", {{"public.archive"}, {"rar"}}},
        {"com.apple.disk-image", {{"public.data"}, {"dmg"}}},
        {"public.executable", {{"public.data"}, {}}},
    };
    return *r;
}

const std::unordered_map<std::string, std::string>& byExtension() {
    static const auto* m = [] {
        auto* out = new std::unordered_map<std::string, std::string>();
        for (const auto& [type, info] : registry())
            for (const auto& ext : info.extensions) out->emplace(ext, type);
        return out;
    }();
    return *m;
}

bool conformsFrom(const std::string& type, std::string_view supertype, int depth) {
    if (type == supertype) return true;
    if (depth > 16) return false;
    auto it = registry().find(type);
    if (it == registry().end()) return false;
    for (const auto& p : it->second.parents)
        if (conformsFrom(p, supertype, depth + 1)) return true;
    return false;
}
}  // namespace

std::optional<std::string> typeForExtension(std::string_view extension) {
    if (extension.empty()) return std::nullopt;
    auto it = byExtension().find(text::folded(extension));
    if (it == byExtension().end()) return std::nullopt;
    return it->second;
}

std::string typeForFilename(std::string_view filename) {
    auto type = typeForExtension(text::splitExtension(filename).second);
    if (type && conforms(*type, kData)) return *type;
    return kData;
}

bool conforms(std::string_view type, std::string_view supertype) {
    return conformsFrom(std::string(type), supertype, 0);
}

std::string preferredExtension(std::string_view type) {
    auto it = registry().find(std::string(type));
    if (it == registry().end() || it->second.extensions.empty()) return "";
    return it->second.extensions.front();
}

}  // namespace tarrow::platform::uttype
