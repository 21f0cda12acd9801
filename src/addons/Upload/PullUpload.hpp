#pragma once
// The fall-back strategy: the file is published through the tunnel exactly
// as in a peer-to-peer share, the service is told the link and fetches the
// file itself; the local server's handler concludes the upload once the file
// has been sent and stops the server.
#include <cstdint>
#include <memory>
#include <string>

#include "addons/Upload/BaseUpload.hpp"
#include "bases/Server/DownloadHandler.hpp"

namespace pwg::upload {

class PullUpload;

// What one pull attempt's handlers share: the strategy that concludes the
// upload, the result they fill in, and the announcement's file details.
struct PullBinding {
    std::shared_ptr<PullUpload> strategy;
    std::shared_ptr<UploadResult> result;
    std::string t;
    std::string filename;
    std::uint64_t fileSize = 0;
};

class PullUpload : public BaseUpload {
  public:
    PullUpload(std::string serialNumber, UploadServices services);

    bool requireServer() const override { return true; }
    std::shared_ptr<UploadResult> execute(const Json& response,
                                          const std::string& filePath) override;

  protected:
    std::string mode() const override { return "pull"; }
};

class DownloadByUploadHandler : public DownloadHandler {
  public:
    DownloadByUploadHandler(Server& server, std::shared_ptr<PullBinding> binding);

  protected:
    void _handleStartDownloadActions(std::uint64_t size) override;
    void _handlePostDownloadActions(std::uint64_t size) override;
    void _handleDownloadExceptionActions(const std::exception& error) override;

  private:
    void receiveShutdownNotice();
    void setResult(bool success, std::optional<std::string> message);
    void _forceShutdown();

    std::shared_ptr<PullBinding> binding_;
};

}  // namespace pwg::upload
