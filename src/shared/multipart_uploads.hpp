#pragma once
// What a store serves beside StorageProvider when its multipart uploads stay
// open on the service after their process stops: the extension files and ends
// them through this, knowing no backend.
#include <functional>
#include <string>

namespace tarrow {

class MultipartUploads {
public:
    // A begun multipart upload.
    struct Started {
        std::string uploadId;
        std::string id;
    };
    // Told of each multipart upload once begun (open true) and once it ended,
    // completed or aborted (open false): one still open when its process is
    // gone stays open on the service until abortUpload ends it. Never throws.
    using UploadNote = std::function<void(const Started& started, bool open)>;

    virtual ~MultipartUploads() = default;
    virtual void noteUploads(UploadNote note) = 0;
    // Ends a multipart upload; done too when the service no longer has it.
    virtual void abortUpload(const Started& started) const = 0;
};

}  // namespace tarrow
