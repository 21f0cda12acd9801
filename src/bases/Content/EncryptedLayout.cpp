/*
 * Builds and reads the JSON that the first and last records of an encrypted share carry, and maps
 * record numbers onto content bytes. parseFlatObject is the gate for both records: it limits
 * nesting and turns every JSON failure into one IntegrityError. parseMetadata and parseTrailer
 * then require their own members. encodeMetadata bounds the description to one record, and
 * encodeTrailer together with trailerPadding fill the last record's fixed plaintext length.
 */
#include "bases/Content/EncryptedLayout.hpp"

#include <algorithm>

namespace pwg {

namespace {

// Metadata and digest are flat objects; anything deeper is refused before
// it is built.
constexpr int MAX_DEPTH = 2;

nlohmann::ordered_json parseFlatObject(std::span<const std::uint8_t> content, const char* what) {
    nlohmann::ordered_json parsed;
    try {
        // The callback stops the parse once it goes past MAX_DEPTH, before the deeper value is
        // built. Both that and a syntax error leave parsed null, so each failure ends in the
        // single error below.
        parsed = nlohmann::ordered_json::parse(
            content.begin(), content.end(),
            [](int depth, nlohmann::ordered_json::parse_event_t, auto&) {
                if (depth > MAX_DEPTH) throw IntegrityError("too deeply nested");
                return true;
            });
    } catch (const nlohmann::ordered_json::exception&) {
        parsed = nullptr;
    } catch (const IntegrityError&) {
        parsed = nullptr;
    }
    // A well-formed JSON array or scalar is refused here as well.
    if (!parsed.is_object())
        throw IntegrityError(std::string("The encrypted stream's ") + what + " is not readable");
    return parsed;
}

bool isLowerHex(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::uint64_t EncryptedLayout::contentLength(std::uint64_t sequence) const {
    const std::uint64_t offset = contentOffset(sequence);
    // Record 0 holds the metadata, and records past the content, such as the trailer, hold no
    // content. With contentSize 100000 and 65536 bytes per record, record 1 gets 65536, record 2
    // gets 34464 and record 3 gets 0.
    if (sequence == 0 || offset >= contentSize) return 0;
    return std::min<std::uint64_t>(dataPerRecord(), contentSize - offset);
}

std::string encodeMetadata(const nlohmann::ordered_json& info, const EncryptedLayout& layout) {
    // The replace handler writes invalid UTF-8 in strings as U+FFFD instead of throwing.
    const std::string text = info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > layout.dataPerRecord())
        throw ValueError("The content's description is too long to be encrypted");
    return text;
}

EncryptedMetadata parseMetadata(std::span<const std::uint8_t> content) {
    nlohmann::ordered_json parsed = parseFlatObject(content, "description");
    const auto name = parsed.find("name");
    const auto type = parsed.find("type");
    const auto size = parsed.find("size");
    // is_number_unsigned refuses negative and fractional sizes.
    if (name == parsed.end() || !name->is_string() || type == parsed.end() || !type->is_string() ||
        size == parsed.end() || !size->is_number_unsigned())
        throw IntegrityError("The encrypted stream's description lacks the name, type or size");
    EncryptedMetadata metadata;
    metadata.name = name->get<std::string>();
    metadata.type = type->get<std::string>();
    metadata.size = size->get<std::uint64_t>();
    metadata.info = std::move(parsed);
    return metadata;
}

std::string encodeTrailer(const std::string& sha256) {
    return nlohmann::ordered_json{{"sha256", sha256}}.dump();
}

std::size_t trailerPadding(const std::string& trailer) {
    // A 64-character digest encodes to 77 bytes; with the delimiter that is 78, which leaves 50
    // bytes of padding.
    const std::size_t used = trailer.size() + 1;  // with its delimiter
    if (used > EncryptedLayout::TRAILER_PLAIN_LENGTH)
        throw ValueError("The content's digest does not fit in the last record");
    return EncryptedLayout::TRAILER_PLAIN_LENGTH - used;
}

std::string parseTrailer(std::span<const std::uint8_t> content) {
    const nlohmann::ordered_json parsed = parseFlatObject(content, "digest");
    const auto sha256 = parsed.find("sha256");
    // The digest is accepted only as exactly 64 lowercase hex characters.
    if (sha256 == parsed.end() || !sha256->is_string() || sha256->get<std::string>().size() != 64 ||
        !isLowerHex(sha256->get<std::string>()))
        throw IntegrityError("The encrypted stream's last record carries no SHA-256");
    return sha256->get<std::string>();
}

}  // namespace pwg
