#include "addons/Upload/PullUpload.hpp"

#include "addons/API/ServiceInterface.hpp"
#include "bases/Kernel/Output.hpp"
#include "bases/Server/Server.hpp"
#include "bases/Utils/JsonWriter.hpp"

namespace pwg::upload {

namespace member = service::member;

PullUpload::PullUpload(std::string serialNumber, UploadServices services)
    : BaseUpload(std::move(serialNumber), std::move(services)) {}

std::shared_ptr<UploadResult> PullUpload::execute(const Json& response, const std::string&) {
    try {
        if (!isTrue(response, member::SUCCESS))
            return std::make_shared<UploadResult>(
                false, std::nullopt, textOf(response, member::MESSAGE).value_or("Unknown error"));
        auto binding = std::make_shared<PullBinding>();
        // The handlers run on the server's request threads and may outlive
        // this attempt's strategy object, so they get one of their own.
        binding->strategy = std::make_shared<PullUpload>(serialNumber(), services());
        binding->strategy->setServerContext(serverContext());
        binding->t = textOf(response, member::RETENTION_PERIOD).value_or("");
        binding->filename = textOf(response, member::FILE_NAME).value_or("");
        binding->fileSize = std::stoull(textOf(response, member::FILE_SIZE).value_or("0"));
        binding->result = std::make_shared<UploadResult>(true);
        binding->result->requestHandler = handlerClassOf<DownloadByUploadHandler>(binding);
        return binding->result;
    } catch (const UserInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        logger().exception("Pull upload failed", e);
        return std::make_shared<UploadResult>(false, std::nullopt, e.what());
    }
}

DownloadByUploadHandler::DownloadByUploadHandler(Server& server,
                                                 std::shared_ptr<PullBinding> binding)
    : DownloadHandler(server), binding_(std::move(binding)) {
    headPathMap()[service::PULL_SHUTDOWN_SUFFIX] = [this] { sendForbidden(); };
    postPathMap()[service::PULL_SHUTDOWN_SUFFIX] = [this] { receiveShutdownNotice(); };
}

void DownloadByUploadHandler::setResult(bool success, std::optional<std::string> message) {
    std::lock_guard lock(binding_->result->mutex);
    binding_->result->success = success;
    binding_->result->message = std::move(message);
}

void DownloadByUploadHandler::_handleStartDownloadActions(std::uint64_t) {
    flushPrint("[" + dateTimeText() + "] Uploading to server");
}

void DownloadByUploadHandler::_handlePostDownloadActions(std::uint64_t size) {
    PullUpload& strategy = *binding_->strategy;
    const Json reply = strategy.end(server().uid(), size, binding_->filename, binding_->t);
    if (isTrue(reply, member::SUCCESS)) {
        std::lock_guard lock(binding_->result->mutex);
        binding_->result->link = textOf(reply, member::LINK);
    } else {
        setResult(false, textOf(reply, member::MESSAGE));
    }
    flushPrint(
        "Finish uploading, please still wait a moment because the Parcelwing server is processing "
        "your file.\n");
    const bool ready =
        strategy._waitForServerReady(server().uid(), binding_->filename, binding_->fileSize);
    bool hasLink = false;
    {
        std::lock_guard lock(binding_->result->mutex);
        hasLink = binding_->result->link.has_value() && !binding_->result->link->empty();
    }
    if (ready && hasLink) {
        flushPrint("Server verification completed successfully!");
        setResult(true, std::nullopt);
    } else {
        flushPrint("Server verification failed.");
        setResult(false, "Server verification failed");
    }
    _forceShutdown();
}

void DownloadByUploadHandler::_handleDownloadExceptionActions(const std::exception& error) {
    flushPrint("\nServer closes the connection, please try again.\n");
    setResult(false, std::string("Download exception: ") + error.what());
    DownloadHandler::_handleDownloadExceptionActions(error);
    _forceShutdown();
}

void DownloadByUploadHandler::receiveShutdownNotice() {
    try {
        const std::string text = toJsonText(Json{{"success", true}});
        sendResponse(200);
        sendHeader("Content-Type", "application/json; charset=utf-8");
        sendHeader("Content-Length", std::to_string(text.size()));
        endHeaders();
        writeBody(text);
        if (body().is_object() && body().contains(member::MESSAGE)) {
            const auto& value = body()[member::MESSAGE];
            const std::string message = value.is_string() ? value.get<std::string>() : value.dump();
            sendException(logger_, message);
            server().setError();
            flushPrint("Server error reported: " + message);
        }
    } catch (const UserInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        logger_.exception("Error handling shutdown request", e);
        flushPrint(std::string("Error handling shutdown request: ") + e.what());
        _forceShutdown();
    }
}

void DownloadByUploadHandler::_forceShutdown() {
    server().setStop();
    server().shutdown();
}

}  // namespace pwg::upload
