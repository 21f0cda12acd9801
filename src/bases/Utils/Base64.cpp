#include "bases/Utils/Base64.hpp"

#include <sodium.h>

#include <mutex>

#include "bases/Kernel/Errors.hpp"

namespace pwg {

namespace {

constexpr int VARIANT = sodium_base64_VARIANT_ORIGINAL;

void ensureSodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) throw RuntimeError("libsodium could not be initialised");
    });
}

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::vector<std::uint8_t> decodeVariant(std::string_view text, int variant) {
    ensureSodium();
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                          nullptr, variant) != 0)
        throw ValueError("Invalid base64 text");
    out.resize(length);
    return out;
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    ensureSodium();
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), VARIANT), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), VARIANT);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

std::string base64Encode(std::string_view bytes) {
    return base64Encode(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<std::uint8_t> base64DecodeBytes(std::string_view text) {
    return decodeVariant(text, VARIANT);
}

std::vector<std::uint8_t> base64UrlDecodeBytes(std::string_view text) {
    return decodeVariant(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string base64UrlEncode(std::span<const std::uint8_t> bytes) {
    ensureSodium();
    constexpr int URL_VARIANT = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), URL_VARIANT), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), URL_VARIANT);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

std::string base64Decode(std::string_view text) {
    const auto bytes = base64DecodeBytes(text);
    return {bytes.begin(), bytes.end()};
}

std::string base64DecodeLenient(std::string_view text) {
    std::string data;
    std::size_t padding = 0;
    for (const char c : text) {
        if (c == '=') {
            ++padding;
        } else if (ALPHABET.find(c) != std::string_view::npos) {
            if (padding > 0) throw ValueError("Invalid base64-encoded string");
            data.push_back(c);
        }
    }
    const std::size_t rest = data.size() % 4;
    if (rest == 1)
        throw ValueError(
            "Invalid base64-encoded string: number of data characters cannot be 1 more than a "
            "multiple of 4");
    if (rest != 0 && rest + padding < 4) throw ValueError("Incorrect padding");
    if (rest != 0) {
        // Bits past the last whole byte are ignored here, as lenient decoders
        // do; the strict decoder wants them zero.
        const std::size_t unused = rest == 2 ? 4 : 2;
        auto& last = data.back();
        last = ALPHABET[ALPHABET.find(last) >> unused << unused];
        data.append(4 - rest, '=');
    }
    return base64Decode(data);
}

}  // namespace pwg
