#include <gtest/gtest.h>

#include "platform/fileprovider/errors.hpp"
#include "platform/uttype.hpp"

namespace ut = tarrow::platform::uttype;
namespace fp = tarrow::platform::fileprovider;

TEST(UTType, FilenamesMapToTypesThatConformAsThePreviewSweepNeeds) {
    struct Case {
        const char* name;
        const char* type;
        bool image, audiovisual, pdf;
    };
    const Case cases[] = {
        {"IMG_0001.JPG", "public.jpeg", true, false, false},
        {"shot.png", "public.png", true, false, false},
        {"live.HEIC", "public.heic", true, false, false},
        {"raw.dng", "com.adobe.raw-image", true, false, false},
        {"clip.mp4", "public.mpeg-4", false, true, false},
        {"clip.mov", "com.apple.quicktime-movie", false, true, false},
        {"song.mp3", "public.mp3", false, true, false},
        {"voice.m4a", "public.mpeg-4-audio", false, true, false},
        {"paper.pdf", "com.adobe.pdf", false, false, true},
        {"notes.txt", "public.plain-text", false, false, false},
        {"archive.tar.gz", "org.gnu.gnu-zip-archive", false, false, false},
        {"README", "public.data", false, false, false},
        {"file.unknownext", "public.data", false, false, false},
        {".hidden", "public.data", false, false, false},
        {"name.", "public.data", false, false, false},
    };
    for (const auto& c : cases) {
        std::string type = ut::typeForFilename(c.name);
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_TRUE(ut::conforms(type, ut::kData)) << c.name;
        EXPECT_EQ(ut::conforms(type, ut::kImage), c.image) << c.name;
        EXPECT_EQ(ut::conforms(type, ut::kAudiovisualContent), c.audiovisual) << c.name;
        EXPECT_EQ(ut::conforms(type, ut::kPDF), c.pdf) << c.name;
    }
}

TEST(UTType, Conformance) {
    EXPECT_TRUE(ut::conforms(ut::kMP3, ut::kAudio));
    EXPECT_TRUE(ut::conforms(ut::kMP3, ut::kItem));
    EXPECT_TRUE(ut::conforms(ut::kMPEG4Movie, ut::kMovie));
    EXPECT_FALSE(ut::conforms(ut::kMovie, ut::kMPEG4Movie));
    EXPECT_FALSE(ut::conforms(ut::kAudio, ut::kMovie));
    EXPECT_TRUE(ut::conforms(ut::kFolder, ut::kDirectory));
    EXPECT_FALSE(ut::conforms(ut::kFolder, ut::kData));
    EXPECT_TRUE(ut::conforms("dyn.unknown", "dyn.unknown"));
    EXPECT_FALSE(ut::conforms("dyn.unknown", ut::kData));
    EXPECT_EQ(ut::typeForExtension("JPEG"), "public.jpeg");
    EXPECT_FALSE(ut::typeForExtension(""));
    EXPECT_FALSE(ut::typeForExtension("qqq"));
    EXPECT_EQ(ut::preferredExtension(ut::kJPEG), "jpeg");
    EXPECT_EQ(ut::preferredExtension(ut::kData), "");
}

TEST(FileProviderErrors, DomainsCodesAndIdentifiers) {
    struct Case {
        fp::Error error;
        const char* domain;
        long code;
        const char* what;
    };
    const Case cases[] = {
        {fp::Error(fp::noSuchItem), "NSFileProviderErrorDomain", -1005,
         "NSFileProviderErrorDomain error -1005 (no such item)"},
        {fp::Error(fp::notAuthenticated), "NSFileProviderErrorDomain", -1000, nullptr},
        {fp::Error(fp::syncAnchorExpired), "NSFileProviderErrorDomain", -1002, nullptr},
        {fp::Error(fp::insufficientQuota), "NSFileProviderErrorDomain", -1003, nullptr},
        {fp::Error(fp::serverUnreachable), "NSFileProviderErrorDomain", -1004, nullptr},
        {fp::Error(fp::cannotSynchronize), "NSFileProviderErrorDomain", -2005, nullptr},
        {fp::Error::cocoa(fp::fileWriteNoPermission), "NSCocoaErrorDomain", 513,
         "NSCocoaErrorDomain error 513 (no permission to write)"},
        {fp::Error(fp::kURLErrorDomain, -1009), "NSURLErrorDomain", -1009, "NSURLErrorDomain error -1009"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.domain(), c.domain);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.isFileProvider(), std::string(c.domain) == fp::kFileProviderErrorDomain);
        if (c.what) {
            EXPECT_STREQ(c.error.what(), c.what);
        }
    }
    try {
        throw fp::Error(fp::noSuchItem);
    } catch (const std::exception& e) {
        EXPECT_NE(dynamic_cast<const fp::Error*>(&e), nullptr);
    }
    EXPECT_EQ(fp::Error(fp::noSuchItem), fp::Error("NSFileProviderErrorDomain", -1005));
    EXPECT_STREQ(fp::kRootContainerItemIdentifier, "NSFileProviderRootContainerItemIdentifier");
    EXPECT_STREQ(fp::kTrashContainerItemIdentifier, "NSFileProviderTrashContainerItemIdentifier");
    EXPECT_STREQ(fp::kWorkingSetContainerItemIdentifier, "NSFileProviderWorkingSetContainerItemIdentifier");
}
