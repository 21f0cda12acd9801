#pragma once
// Every call the program makes to the Parcelwing service, and the reply
// members it relies on, in one place. Callers take endpoint paths and member
// names from here instead of spelling them out, so a change on the service
// side shows up as a change of this file.
//
// Paths are relative to a namespace: NAMESPACE_API ("api") puts them under
// {SERVER}/api/, NO_NAMESPACE directly under {SERVER}/. Every reply body is
// JSON; a status of 400 or above is an error. Signed calls go through the
// signed handler (DeviceAPIHandler), which the service answers with 400 or
// 401 when it does not accept the session and 403 when it does not permit
// the call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pwg::service {

enum class Client {
    PLAIN,   // DefaultAPIHandler
    SIGNED,  // DeviceAPIHandler
    NONE,    // URLs named by the service itself; plain HTTP, not the API client
};

struct Endpoint {
    std::string_view method;  // "GET", "POST", "PUT"
    std::string_view path;    // without the namespace, no leading "/"
    bool inApiNamespace;      // under "api/", else at the root
    bool csrfForm;            // a form POST after a GET of the same page
    Client client;
};

inline constexpr const char* NAMESPACE_API = "api";
inline const std::optional<std::string> NO_NAMESPACE = std::nullopt;

// The namespace argument the handlers take for an endpoint.
inline std::optional<std::string> namespaceOf(const Endpoint& endpoint) {
    return endpoint.inApiNamespace ? std::optional<std::string>(NAMESPACE_API) : NO_NAMESPACE;
}

// --- Login and device binding (the account package) -------------------------

// Form POST "email", "source" = "cli". Reply: TOKEN (the query token).
inline constexpr Endpoint USER_LOGIN{"POST", "user/login", false, true, Client::PLAIN};
// Form POST "otp", "email". Reply: SUCCESS, MESSAGE.
inline constexpr Endpoint USER_LOGIN_OTP{"POST", "user/login/otp", false, true, Client::PLAIN};
// Poll with "deviceId", "clientVersion", and "token", "email", "session" when
// known. Reply: EMAIL, TOKEN, SERVER_PUBLIC_KEY, VOUCHER, PRIVATE_KEY, PUBLIC_KEY.
inline constexpr Endpoint USER_AUTHENTICATION_POLL{"GET", "user/authentication", false, false,
                                                   Client::PLAIN};
// POST "encryptedPayload", "signature". Reply: TOKEN, SERVER_PUBLIC_KEY,
// VOUCHER; status 403 means the server key was rotated.
inline constexpr Endpoint USER_AUTHENTICATION{"POST", "user/authentication", false, false,
                                              Client::PLAIN};
// JSON POST with "Authorization: Bearer {session token}": "deviceId",
// "clientPublicKey", "signature", "serialNumber". Reply: TOKEN, SERVER_TIME.
inline constexpr Endpoint DEVICE_LOGIN{"POST", "device/login", true, false, Client::PLAIN};
// Reply: SERVER_PUBLIC_KEY.
inline constexpr Endpoint SERVER_KEY{"GET", "server/key", true, false, Client::PLAIN};

// --- Account ------------------------------------------------------------------

// GET user/{account key}. Reply: RESULT, USER, EMAIL, MESSAGE.
inline constexpr Endpoint USER_INFORMATION{"GET", "user/", true, false, Client::PLAIN};
inline std::string userInformationPath(std::string_view accountKey) {
    return std::string(USER_INFORMATION.path) + std::string(accountKey);
}

// --- Tunnel servers and usage -------------------------------------------------

// GET tunnels?size={bytes}. Reply: an array of objects with URL, DOMAIN,
// SECRET; or an object with MESSAGE.
inline constexpr Endpoint TUNNELS{"GET", "tunnels", true, false, Client::PLAIN};
inline std::string tunnelsPath(std::uint64_t sizeBytes) {
    return std::string(TUNNELS.path) + "?size=" + std::to_string(sizeBytes);
}

// POST tunnel/{domain}/usage with the field "usage". No reply member is read.
inline constexpr Endpoint TUNNEL_USAGE{"POST", "tunnel/", true, false, Client::PLAIN};
inline std::string tunnelUsagePath(std::string_view domain) {
    return std::string(TUNNEL_USAGE.path) + std::string(domain) + "/usage";
}

// --- Uploads ------------------------------------------------------------------

// Announces an upload. Reply: SUCCESS, MESSAGE, CONTEXT, UID, RETENTION_PERIOD,
// FILE_NAME, FILE_SIZE and the push members the upload strategy reads.
inline constexpr Endpoint UPLOAD{"GET", "upload", true, false, Client::SIGNED};
// Concludes an upload. Reply: SUCCESS, LINK, MESSAGE, CONTEXT.
inline constexpr Endpoint UPLOAD_END{"GET", "upload/end", true, false, Client::SIGNED};
// Asks whether the uploaded file is ready. Reply: SUCCESS, STATUS, MESSAGE, CONTEXT.
inline constexpr Endpoint UPLOAD_VALID{"GET", "upload/valid", true, false, Client::PLAIN};
// Chunk PUT or multipart POST and the commit POST go to URLs that the
// announcement names, not through the API client. Reply: SUCCESS, CHECKSUM, CONTEXT.

// --- Reply members ------------------------------------------------------------

namespace member {
inline constexpr const char* TOKEN = "token";
inline constexpr const char* SUCCESS = "success";
inline constexpr const char* MESSAGE = "message";
inline constexpr const char* EMAIL = "email";
inline constexpr const char* SERVER_PUBLIC_KEY = "serverPublicKey";
inline constexpr const char* VOUCHER = "voucher";
inline constexpr const char* PRIVATE_KEY = "privateKey";
inline constexpr const char* PUBLIC_KEY = "publicKey";
inline constexpr const char* SERVER_TIME = "serverTime";
inline constexpr const char* RESULT = "result";
inline constexpr const char* USER = "user";
inline constexpr const char* URL = "url";
inline constexpr const char* DOMAIN = "domain";
inline constexpr const char* SECRET = "secret";
inline constexpr const char* CONTEXT = "context";
inline constexpr const char* UID = "uid";
inline constexpr const char* RETENTION_PERIOD = "retentionPeriod";
inline constexpr const char* FILE_NAME = "fileName";
inline constexpr const char* FILE_SIZE = "fileSize";
inline constexpr const char* LINK = "link";
inline constexpr const char* STATUS = "status";
inline constexpr const char* CHECKSUM = "checksum";
}  // namespace member

// --- Pages opened in the user's browser, never fetched by the program --------

namespace page {
inline constexpr const char* LOGIN = "/user/login";          // ?deviceId=...&session=...
inline constexpr const char* LOGIN_OTP = "/user/login/otp";  // ?email=...
inline constexpr const char* PRIVACY = "/static/Privacy.html";
inline constexpr const char* TERMS_OF_USAGE = "/static/TermsOfUsage.html";
inline constexpr const char* USER_SETTINGS = "/user/settings";
inline constexpr const char* TUTORIAL = "/tutorial";
// Appended to an upload's link.
inline constexpr const char* UPLOAD_SETTINGS_SUFFIX = "/settings";
}  // namespace page

// --- Requests the service makes to the program --------------------------------

// A pull upload: the service GETs the share's link through the tunnel and may
// POST /{uid}/shutdown to the local server.
inline constexpr const char* PULL_SHUTDOWN_SUFFIX = "/shutdown";

}  // namespace pwg::service
