// The aes128gcm coding against RFC 8188's own examples, and the encrypted
// share stream against an independent implementation on python3-cryptography
// (tests/support/rfc8188.py).
#include "bases/Content/Aes128Gcm.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bases/Content/EncryptedLayout.hpp"
#include "bases/Content/EncryptedStream.hpp"
#include "bases/Content/ShareKey.hpp"
#include "bases/Utils/Base64.hpp"
#include "bases/Utils/FileDigest.hpp"
#include "support/TestEnvironment.hpp"

namespace pwg {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Decodes the URL-safe base64 form in which the keys and bodies of these examples are written.
Bytes fromBase64Url(const std::string& text) {
    return base64UrlDecodeBytes(text);
}

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// sha256OfFile takes a path, so the data is written to a temporary file first. Its optional result
// is dereferenced directly.
std::string sha256Hex(const std::string& data) {
    test::TempDir dir;
    test::writeFile(dir / "data", data);
    return *sha256OfFile((dir / "data").string());
}

std::string textOf(std::span<const std::uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Parses with the largest record size the layout allows. The RFC bodies use 4096 and 25, both well
// within it.
Aes128GcmHeader headerOf(const Bytes& body) {
    auto header = Aes128GcmHeader::parse(body, EncryptedLayout::MAX_RECORD_SIZE);
    EXPECT_TRUE(header.has_value());
    return *header;
}

// Splits a whole body into records of the header's size and opens each.
std::string openAll(const Bytes& key, const Bytes& body) {
    // Records start right after the header, at header.length(). Each record is header.recordSize
    // bytes long, except that the final one may be shorter.
    const Aes128GcmHeader header = headerOf(body);
    const Aes128Gcm cipher(key, header.salt);
    std::string plain;
    // Each record is opened with its own sequence number, counting from 0. Opening one under the
    // wrong number is refused, as the "another position" case shows.
    std::uint64_t sequence = 0;
    for (std::size_t at = header.length(); at < body.size(); at += header.recordSize) {
        // With a record size of 25 and 60 bytes after the header, the loop opens records of 25, 25
        // and 10 bytes.
        const std::size_t length = std::min<std::size_t>(header.recordSize, body.size() - at);
        // The output buffer is sized to the whole record as an upper bound. Only
        // opened.contentLength bytes of it are content.
        Bytes out(length);
        const auto opened =
            cipher.open(sequence++, std::span(body).subspan(at, length), std::span(out));
        plain += textOf(std::span(out).first(opened.contentLength));
        // Only the record that ends exactly at the end of the body may report itself as the last
        // one.
        EXPECT_EQ(opened.last, at + length == body.size());
    }
    return plain;
}

// RFC 8188, 3.1: one record of size 4096, no key id.
TEST(Aes128GcmTest, RfcExampleWithOneRecord) {
    const Bytes key = fromBase64Url("yqdlZ-tYemfogSmv7Ws5PQ");
    const Bytes body =
        fromBase64Url("I1BsxtFttlv3u_Oo94xnmwAAEAAA-NAVub2qFgBEuQKRapoZu-IxkIva3MEB1PD-ly8Thjg");
    const Aes128GcmHeader header = headerOf(body);
    EXPECT_EQ(header.recordSize, 4096u);
    EXPECT_EQ(header.keyId, "");

    const Aes128Gcm cipher(key, header.salt);
    // The derived content key and nonce base are checked against the example's intermediate values
    // before anything is decrypted.
    EXPECT_EQ(base64UrlEncode(cipher.contentKey()), "_wniytB-ofscZDh4tbSjHw");
    EXPECT_EQ(base64UrlEncode(cipher.nonceBase()), "Bcs8gkIRKLI8GeI8");
    EXPECT_EQ(openAll(key, body), "I am the walrus");

    // Sealing the same text as record 0 with last set and no padding, then putting the re-encoded
    // header in front, must give back the example body byte for byte. This shows that seal and
    // encode are the exact inverse of parse and open.
    const Bytes content = bytesOf("I am the walrus");
    Bytes sealed(Aes128Gcm::sealedLength(content.size(), 0));
    cipher.seal(0, content, true, 0, sealed);
    Bytes rebuilt = bytesOf(header.encode());
    rebuilt.insert(rebuilt.end(), sealed.begin(), sealed.end());
    EXPECT_EQ(rebuilt, body);
}

// RFC 8188, 3.2: records of 25 bytes, key id "a1", one byte of padding in
// the first record.
TEST(Aes128GcmTest, RfcExampleWithTwoRecordsAndPadding) {
    const Bytes key = fromBase64Url("BO3ZVPxUlnLORbVGMpbT1Q");
    const Bytes body = fromBase64Url(
        "uNCkWiNYzKTnBN9ji3-qWAAAABkCYTHOG8chz_gnvgOqdGYovxyjuqRyJFjEDyoF1Fvkj6hQPdPHI51OEUKEpgz"
        "3SsLWIqS_uA");
    const Aes128GcmHeader header = headerOf(body);
    EXPECT_EQ(header.recordSize, 25u);
    EXPECT_EQ(header.keyId, "a1");
    EXPECT_EQ(openAll(key, body), "I am the walrus");

    const Aes128Gcm cipher(key, header.salt);
    Bytes rebuilt = bytesOf(header.encode());
    // Each pair is a record's content and its padding byte count. sealedLength is given both, so
    // the buffer fits the padded record.
    const std::vector<std::pair<std::string, std::size_t>> records = {{"I am th", 1},
                                                                      {"e walrus", 0}};
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Bytes content = bytesOf(records[i].first);
        Bytes sealed(Aes128Gcm::sealedLength(content.size(), records[i].second));
        // The fourth argument is the padding count. The last flag is true only for the final pair.
        cipher.seal(i, content, i + 1 == records.size(), records[i].second, sealed);
        rebuilt.insert(rebuilt.end(), sealed.begin(), sealed.end());
    }
    EXPECT_EQ(rebuilt, body);
}

TEST(Aes128GcmTest, RefusesRecordsThatAreNotWhatWasSealed) {
    const Bytes key = fromBase64Url("BO3ZVPxUlnLORbVGMpbT1Q");
    const Bytes body = fromBase64Url(
        "uNCkWiNYzKTnBN9ji3-qWAAAABkCYTHOG8chz_gnvgOqdGYovxyjuqRyJFjEDyoF1Fvkj6hQPdPHI51OEUKEpgz"
        "3SsLWIqS_uA");
    const Aes128GcmHeader header = headerOf(body);
    // The first record of the 25-byte layout, taken unchanged as the base for every case below.
    const std::span first = std::span(body).subspan(header.length(), 25);
    Bytes flipped(first.begin(), first.end());
    // Changes one bit in the fourth byte of that record.
    flipped[3] ^= 0x01;
    const Bytes otherKey = fromBase64Url("yqdlZ-tYemfogSmv7Ws5PQ");

    struct Case {
        const char* what;
        // Held by reference, so both key and otherKey must outlive cases, which they do as locals
        // of this test.
        const Bytes& key;
        std::uint64_t sequence;
        Bytes record;
    };
    // Each case gets the record wrong in one way: its bytes, its sequence number, its key or its
    // length. Each must throw IntegrityError rather than return content.
    const std::vector<Case> cases = {
        {"a flipped bit", key, 0, flipped},
        {"another position", key, 1, Bytes(first.begin(), first.end())},
        {"another key", otherKey, 0, Bytes(first.begin(), first.end())},
        {"a cut record", key, 0, Bytes(first.begin(), first.end() - 1)},
        {"shorter than a tag", key, 0, Bytes(first.begin(), first.begin() + 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh cipher is built per case because the key differs between cases. The salt always
        // comes from the real header.
        const Aes128Gcm cipher(c.key, header.salt);
        Bytes out(c.record.size());
        EXPECT_THROW(cipher.open(c.sequence, c.record, out), IntegrityError);
    }
}

TEST(Aes128GcmTest, HeaderRecordSizesOutsideTheBoundsAreRefused) {
    Aes128GcmHeader header;
    header.recordSize = 17;
    // On encode, a size out of bounds is a caller's mistake and throws ValueError. On parse, the
    // same size is bad incoming data and throws IntegrityError.
    EXPECT_THROW(header.encode(), ValueError);
    for (const std::uint32_t size : {17u, EncryptedLayout::MAX_RECORD_SIZE + 1}) {
        Bytes bytes(Aes128GcmHeader::FIXED_LENGTH, 0);
        // Writes the size big-endian into bytes 16 to 19 and leaves every other byte zero. For 17
        // that gives 00 00 00 11.
        for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
        EXPECT_THROW(Aes128GcmHeader::parse(bytes, EncryptedLayout::MAX_RECORD_SIZE),
                     IntegrityError);
    }
    // Incomplete headers wait for more bytes.
    header.recordSize = 4096;
    header.keyId = "abc";
    const Bytes whole = bytesOf(header.encode());
    // Both prefixes are shorter than the encoded header with its three-byte key id. parse returns
    // an empty optional for them instead of throwing.
    EXPECT_FALSE(Aes128GcmHeader::parse(std::span(whole).first(20), 1 << 20));
    EXPECT_FALSE(Aes128GcmHeader::parse(std::span(whole).first(23), 1 << 20));
    EXPECT_EQ(Aes128GcmHeader::parse(whole, 1 << 20)->keyId, "abc");
}

// Keeps the plaintext next to the stream whose readContent callback reads it through a pointer.
struct ShareStream {
    std::string content;
    std::unique_ptr<EncryptedStream> stream;
};

ShareStream makeStream(const ShareKey& key, std::string content, std::uint32_t recordSize,
                       const std::string& name = "r\u00e9sum\u00e9 \"final\".txt") {
    ShareStream made;
    made.content = std::move(content);
    const std::string* data = &made.content;
    made.stream = std::make_unique<EncryptedStream>(EncryptedStream::Options{
        .key = key,
        .info = {{"kind", "file"},
                 {"name", name},
                 {"type", "text/plain"},
                 {"size", made.content.size()}},
        .contentSize = made.content.size(),
        .readContent =
            [data](std::uint64_t offset, std::span<char> buffer) {
                // Copies the bytes left after offset, clipped to the buffer. For 10 bytes of
                // content: offset 7 with a buffer of 64 gives 3 bytes, and offset 12 gives min(12,
                // 10) = 10, so 0 bytes.
                const std::size_t n = std::min<std::size_t>(
                    buffer.size(), data->size() - std::min<std::size_t>(offset, data->size()));
                std::copy_n(data->data() + offset, n, buffer.data());
                return n;
            },
        .sha256 = [] { return std::optional<std::string>(); },
        .waitSha256 = [digest = sha256Hex(made.content)] { return digest; },
        .recordSize = recordSize,
    });
    return made;
}

// Reads forward from offset out.size() until read returns 0. The piece size sets how many reads
// the whole stream takes.
std::string readWhole(EncryptedStream& stream, std::size_t piece) {
    std::string out;
    std::vector<char> buffer(piece);
    while (true) {
        const std::size_t got = stream.read(out.size(), buffer);
        if (got == 0) break;
        out.append(buffer.data(), got);
    }
    return out;
}

// Returns the script's exit status when it exited normally, and -1 otherwise, for example when it
// was killed by a signal.
int runPython(const std::string& arguments) {
    const std::string command = std::string("/usr/bin/python3 ") + PWG_TEST_SOURCE_DIR +
                                "/tests/support/rfc8188.py " + arguments;
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The other implementation opens every record, checks the metadata, the
// size and the digest; a flipped byte anywhere is refused there too.
TEST(EncryptedStreamTest, AnIndependentImplementationOpensTheStream) {
    test::TempDir dir;
    // A new random key each run, so the other implementation cannot pass by matching fixed bytes.
    const ShareKey key = ShareKey::generate();
    const struct {
        const char* what;
        std::size_t size;
        std::uint32_t recordSize;
    } cases[] = {
        {"empty", 0, EncryptedLayout::RECORD_SIZE},
        {"one byte", 1, EncryptedLayout::RECORD_SIZE},
        {"one whole record", EncryptedLayout::DATA_PER_RECORD, EncryptedLayout::RECORD_SIZE},
        {"a byte into the third record", 2 * EncryptedLayout::DATA_PER_RECORD + 1,
         EncryptedLayout::RECORD_SIZE},
        {"many small records", 5000, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string content(c.size, '\0');
        // Position-dependent bytes, so a record that is misplaced or repeated changes the opened
        // plaintext.
        for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 7 + i / 251);
        ShareStream made = makeStream(key, content, c.recordSize);
        const std::string stream = readWhole(*made.stream, 65535);
        // The bytes read in sequence must add up to exactly the announced length().
        ASSERT_EQ(stream.size(), made.stream->length());
        test::writeFile(dir / "stream", stream);

        // Status 0 means the script opened every record. Its metadata and digest report go to
        // meta.json through the shell redirect.
        ASSERT_EQ(runPython("open-share " + base64UrlEncode(key.bytes()) + " " +
                            (dir / "stream").string() + " " + (dir / "plain").string() + " > " +
                            (dir / "meta.json").string()),
                  0);
        EXPECT_EQ(test::readFile(dir / "plain"), content);
        const auto meta = nlohmann::json::parse(test::readFile(dir / "meta.json"));
        EXPECT_EQ(meta["metadata"]["name"], "r\u00e9sum\u00e9 \"final\".txt");
        EXPECT_EQ(meta["metadata"]["size"], c.size);
        EXPECT_EQ(meta["sha256"], sha256Hex(content));

        std::string tampered = stream;
        // Flips one bit in the middle byte of the stream. The script must then end with status 3
        // instead of 0.
        tampered[tampered.size() / 2] ^= 0x20;
        test::writeFile(dir / "tampered", tampered);
        EXPECT_EQ(runPython("open-share " + base64UrlEncode(key.bytes()) + " " +
                            (dir / "tampered").string() + " " + (dir / "plain").string() +
                            " 2>/dev/null"),
                  3);
    }
}

// Ranges, resumed downloads and a second recipient get the same bytes,
// whatever the pieces they ask in.
TEST(EncryptedStreamTest, ReadsAtAnyOffsetAgreeWithTheWholeStream) {
    const ShareKey key = ShareKey::generate();
    // 300000 bytes spread over several records, so that reads cross record boundaries.
    ShareStream made = makeStream(key, std::string(300'000, 'x'), EncryptedLayout::RECORD_SIZE);
    const std::string whole = readWhole(*made.stream, 1 << 20);
    // Re-reading the same stream object with other piece sizes must give identical bytes. No read
    // may depend on what an earlier read left behind.
    EXPECT_EQ(readWhole(*made.stream, 65535), whole);
    EXPECT_EQ(readWhole(*made.stream, 7), whole);
    const EncryptedLayout& layout = made.stream->layout();
    // The offsets are the start, inside record 0, one byte before record 1 starts, three bytes
    // into record 2, the start of the trailer record, and the very last byte.
    for (const std::uint64_t offset :
         {std::uint64_t{0}, std::uint64_t{5}, layout.recordOffset(1) - 1,
          layout.recordOffset(2) + 3, layout.recordOffset(layout.trailerSequence()),
          whole.size() - 1}) {
        SCOPED_TRACE(offset);
        std::vector<char> buffer(100'000);
        const std::size_t got = made.stream->read(offset, buffer);
        // substr clips at the end of the stream, so a read near the end must return fewer than
        // 100000 bytes.
        EXPECT_EQ(std::string(buffer.data(), got), whole.substr(offset, 100'000));
    }
    std::vector<char> buffer(10);
    // A read at exactly the stream's length returns 0, which is the end signal readWhole relies
    // on.
    EXPECT_EQ(made.stream->read(whole.size(), buffer), 0u);
    // Until the digest is known, only the records before the last one are
    // there without waiting.
    EXPECT_EQ(made.stream->readable(0), layout.recordOffset(layout.trailerSequence()));
}

}  // namespace
}  // namespace pwg
