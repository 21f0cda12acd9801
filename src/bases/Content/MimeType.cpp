/*
 * Maps a file name to a media type by looking up its last extension in a fixed table, ignoring
 * ASCII case. A name with no dot, or with an extension the table lacks, gets
 * "application/octet-stream".
 */
#include "bases/Content/MimeType.hpp"

#include <map>

namespace pwg {

std::string guessMimeType(const std::string& fileName) {
    // Built once, on the first call. The keys keep their leading dot because the extension is cut
    // at the dot itself.
    static const std::map<std::string, std::string> TYPES = {
        {".html", "text/html"},
        {".htm", "text/html"},
        {".css", "text/css"},
        {".js", "text/javascript"},
        {".json", "application/json"},
        {".txt", "text/plain"},
        {".csv", "text/csv"},
        {".xml", "text/xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/vnd.microsoft.icon"},
        {".webp", "image/webp"},
        {".bmp", "image/bmp"},
        {".pdf", "application/pdf"},
        {".zip", "application/zip"},
        {".gz", "application/gzip"},
        {".tar", "application/x-tar"},
        {".7z", "application/x-7z-compressed"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/x-wav"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
        {".mkv", "video/x-matroska"},
        {".mov", "video/quicktime"},
        {".doc", "application/msword"},
        {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {".xls", "application/vnd.ms-excel"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {".exe", "application/octet-stream"},
    };
    // rfind takes only the last dot, so "notes.tar.gz" gives ".gz" and therefore
    // "application/gzip".
    const auto dot = fileName.rfind('.');
    if (dot == std::string::npos) return "application/octet-stream";
    std::string extension = fileName.substr(dot);
    // Only ASCII A to Z are lowered, so ".PNG" finds ".png"; any other byte is left as it is.
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    const auto it = TYPES.find(extension);
    return it == TYPES.end() ? "application/octet-stream" : it->second;
}

}  // namespace pwg
