#pragma once
#include <memory>
#include <optional>
#include <string>

#include "addons/Upload/BaseUpload.hpp"

namespace pwg::upload {

// UPLOAD_METHOD when set, else `preferredMode`, else push; "pull" in any
// letter case gives the pull strategy, anything else the push strategy.
// Throws the feature manager's error when nobody is logged in.
std::unique_ptr<UploadStrategy> createUploadStrategy(const std::string& serialNumber,
                                                     const std::optional<std::string>& preferredMode,
                                                     UploadServices services);
std::unique_ptr<UploadStrategy> createUploadStrategy(const std::string& serialNumber,
                                                     const std::optional<std::string>& preferredMode);

}  // namespace pwg::upload
