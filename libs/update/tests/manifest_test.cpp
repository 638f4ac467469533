/*
 * Takes manifests through reading, signing, decoding and verification with a test key, so that
 * genuine signatures are at hand. signed_manifest signs whatever fields it gets: a bad field is
 * then refused for itself and not for its signature, while the signature tests change a manifest
 * after it was signed. The fixture's tests share one key, made before the first and deleted after
 * the last. The download test needs no key and stands outside the fixture.
 */
#include <gtest/gtest.h>

#include "galvony/testing/signing_key.h"
#include "galvony/update/update.h"

namespace galvony::update {
namespace {

const std::string k_hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";  // of "test"

class ManifestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { key_ = new testing::SigningKey(); }
    static void TearDownTestSuite() {
        delete key_;
        key_ = nullptr;
    }

    UpdateSource source() const { return UpdateSource{"updates.example", key_->public_blob()}; }

    Manifest signed_manifest(std::string version = "0.2.0",
                             std::string url = "https://updates.example/update/Galvony-0.2.0",
                             std::string sha256 = k_hash) const {
        Manifest manifest{std::move(version), std::move(url), std::move(sha256), ""};
        // Signed last, because the text is built from the other three fields; the signature itself
        // is not part of it.
        manifest.signature = key_->sign_base64(update_signed_text(manifest));
        return manifest;
    }

    static testing::SigningKey* key_;
};

testing::SigningKey* ManifestTest::key_ = nullptr;

TEST_F(ManifestTest, ReadsTheFourMembersInAnyOrder) {
    // The extra member holds nested values, to show that an ignored member is skipped whole. A
    // hash as short as "ab" is accepted, since reading does not check the fields.
    auto manifest = manifest_from_json(
        R"({"signature":"c2ln","extra":[1,{"x":null}],"sha256":"ab","url":"https://h/update/x","version":"1.0.0"})");
    ASSERT_TRUE(manifest) << manifest.error().text();
    EXPECT_EQ(*manifest, (Manifest{"1.0.0", "https://h/update/x", "ab", "c2ln"}));

    const char* bad[] = {
        R"({"version":"1.0.0","url":"u","sha256":"h"})",                                    // no signature
        R"({"version":"1.0.0","version":"1.0.1","url":"u","sha256":"h","signature":"s"})",  // twice
        R"({"version":1,"url":"u","sha256":"h","signature":"s"})",                          // not a string
        R"(["version"])",
        "",
    };
    for (const char* body : bad) {
        auto read = manifest_from_json(body);
        EXPECT_FALSE(read) << body;
        // EXPECT_FALSE lets the test go on, so error() is asked for only if there is one.
        if (!read) {
            EXPECT_FALSE(read.error().text().empty());
        }
    }
}

TEST_F(ManifestTest, SignedTextHasFixedLinesAndALowerCaseHash) {
    const Manifest manifest{" 1.2.3 ", "https://h/update/a", "ABCDEF0123", "sig"};
    // The version keeps its spaces and the ten-digit hash is taken as it is: the function formats
    // and does not validate.
    EXPECT_EQ(update_signed_text(manifest), "galvony-update\n 1.2.3 \nhttps://h/update/a\nabcdef0123\n");
}

TEST_F(ManifestTest, DecodesTheSignatureStrictly) {
    using Bytes = std::vector<std::uint8_t>;
    // The four characters stand for 19, 22, 5 and 46, together 24 bits or exactly three bytes.
    EXPECT_EQ(update_decode_signature("TWFu"), (Bytes{'M', 'a', 'n'}));
    EXPECT_EQ(update_decode_signature(" TWE=\n"), (Bytes{'M', 'a'}));
    EXPECT_EQ(update_decode_signature("TWE"), (Bytes{'M', 'a'}));
    // Covers the last two values of the alphabet, 62 and 63: 111110 111111 111110 111111 regroups
    // to FB FF BF.
    EXPECT_EQ(update_decode_signature("+/+/"), (Bytes{0xFB, 0xFF, 0xBF}));
    // Empty text is a valid encoding of no bytes, not a decoding failure; its length is refused
    // later, in der_signature.
    EXPECT_EQ(update_decode_signature(""), Bytes{});
    // White space is dropped only at the ends and "=" only at the back, so either one inside the
    // text is refused, as are the "-" and "_" of the URL alphabet.
    EXPECT_EQ(update_decode_signature("TW\nFu"), std::nullopt);
    EXPECT_EQ(update_decode_signature("TW-u"), std::nullopt);
    EXPECT_EQ(update_decode_signature("TW_u"), std::nullopt);
    EXPECT_EQ(update_decode_signature("T=Fu"), std::nullopt);
}

TEST_F(ManifestTest, AcceptsAGenuineManifest) {
    EXPECT_TRUE(update_verify_manifest(signed_manifest(), source()));
    // Spaces around the version are signed as received; upper-case hex is signed in lower case.
    auto spaced = signed_manifest(" 0.2.0 ", "https://updates.example/update/G",
                                  "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08");
    EXPECT_TRUE(update_verify_manifest(spaced, source()));
    // Padding is optional.
    auto unpadded = signed_manifest();
    while (unpadded.signature.ends_with('=')) unpadded.signature.pop_back();
    EXPECT_TRUE(update_verify_manifest(unpadded, source()));
}

TEST_F(ManifestTest, RefusesFieldsInOrderOfTheirChecks) {
    struct Case {
        const char* what;
        Manifest manifest;
        const char* error;
    };
    const std::string other = "https://updates.example/update/";
    // In each case the fields checked before the bad one are valid, so the message shows which
    // check refused it. "prefix only shorter" lacks just the final slash.
    const Case cases[] = {
        {"bad version", signed_manifest("1.2"), "bad version in update"},
        {"other host", signed_manifest("0.2.0", "https://evil.example/update/G"), "update is not from updates.example"},
        {"host in other case", signed_manifest("0.2.0", "https://UPDATES.example/update/G"),
         "update is not from updates.example"},
        {"outside the folder", signed_manifest("0.2.0", "https://updates.example/other/G"),
         "update is not from updates.example"},
        {"two dots", signed_manifest("0.2.0", other + "G..exe"), "update is not from updates.example"},
        {"prefix only shorter", signed_manifest("0.2.0", "https://updates.example/update"),
         "update is not from updates.example"},
        {"63 hex", signed_manifest("0.2.0", other + "G", k_hash.substr(1)), "bad update hash"},
        {"65 hex", signed_manifest("0.2.0", other + "G", k_hash + "0"), "bad update hash"},
        {"letter g", signed_manifest("0.2.0", other + "G", "g" + k_hash.substr(1)), "bad update hash"},
    };
    for (const auto& c : cases) {
        auto verified = update_verify_manifest(c.manifest, source());
        ASSERT_FALSE(verified) << c.what;
        // The whole text can be compared because the field checks return their message without
        // added context.
        EXPECT_EQ(verified.error().text(), c.error) << c.what;
    }
}

TEST_F(ManifestTest, RefusesSignaturesThatDoNotVerify) {
    auto line_break = signed_manifest();
    // Position 10 is inside the text, where trimming does not reach. Decoding therefore fails
    // before any verification, with a message other than that of the cases below.
    line_break.signature.insert(10, "\n");
    auto verified = update_verify_manifest(line_break, source());
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().text(), "bad update signature");

    struct Case {
        const char* what;
        Manifest manifest;
    };
    auto changed_version = signed_manifest();
    changed_version.version = "0.3.0";
    auto changed_hash = signed_manifest();
    // Puts in another valid hex digit, here 'a' for '9', so the hash still passes its field check
    // and only the signature can give the change away.
    changed_hash.sha256[0] = changed_hash.sha256[0] == 'a' ? 'b' : 'a';
    auto empty = signed_manifest();
    empty.signature.clear();
    testing::SigningKey stranger;
    auto foreign = signed_manifest();
    // Signs the very same text with a second key, leaving the key as the only difference.
    foreign.signature = stranger.sign_base64(update_signed_text(foreign));
    const Case cases[] = {
        {"changed version", changed_version},
        {"changed hash", changed_hash},
        {"empty signature", empty},
        {"another key", foreign},
    };
    for (const auto& c : cases) {
        auto result = update_verify_manifest(c.manifest, source());
        ASSERT_FALSE(result) << c.what;
        // Only the outermost message is shared; the causes below it differ, such as a wrong length
        // for the empty signature.
        EXPECT_EQ(result.error().messages().front(), "update signature does not match") << c.what;
    }
}

TEST_F(ManifestTest, A63ByteSignatureFailsAtVerification) {
    auto manifest = signed_manifest();
    // The first 84 of the 88 characters carry exactly the first 63 bytes.
    manifest.signature.resize(84);
    // Decoding succeeds, so the refusal has to come from the length check in der_signature.
    ASSERT_EQ(update_decode_signature(manifest.signature)->size(), 63u);
    auto result = update_verify_manifest(manifest, source());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().messages().front(), "update signature does not match");
}

TEST_F(ManifestTest, ABadKeyIsNamedAsSuch) {
    auto source_with_bad_key = source();
    // The first byte belongs to the blob's fixed head, so the key is refused before OpenSSL sees
    // it.
    source_with_bad_key.public_key[0] = 'X';
    auto result = update_verify_manifest(signed_manifest(), source_with_bad_key);
    ASSERT_FALSE(result);
    // Outer context comes first: the mismatch, then "bad key", then the reason import_public_key
    // gave.
    ASSERT_GE(result.error().messages().size(), 3u);
    EXPECT_EQ(result.error().messages()[0], "update signature does not match");
    EXPECT_EQ(result.error().messages()[1], "bad key");

    auto off_curve = source();
    // Byte 40 is 8 + 32, the first byte of Y. The layout stays right, but the point leaves the
    // curve: one X allows only Y and p - Y, which differ by an odd number, while this flip changes
    // Y by an even one.
    off_curve.public_key[40] ^= 0x01;
    result = update_verify_manifest(signed_manifest(), off_curve);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().messages()[1], "bad key");
}

TEST_F(ManifestTest, ProductionSourceHasAWellFormedKey) {
    const auto production = UpdateSource::production();
    EXPECT_FALSE(production.host.empty());
    ASSERT_EQ(production.public_key.size(), k_public_key_blob_bytes);
    EXPECT_EQ(production.manifest_url(), "https://" + production.host + "/update/latest.json");
    // The key imports: a manifest signed by anyone else fails at the signature, not at the key.
    auto result = update_verify_manifest(signed_manifest("0.2.0", production.url_prefix() + "G"), production);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().messages()[1], "bad key");
}

TEST(UpdateDownload, ComparesTheHashIgnoringLetterCase) {
    EXPECT_TRUE(update_verify_download(k_hash, std::string_view("test")));
    std::string upper = k_hash;
    // toupper is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(update_verify_download(upper, std::string_view("test")));

    // Covers both sides: changed or empty data against the right hash, and the right data against
    // a hash that is one digit short or empty.
    const std::pair<std::string, std::string_view> bad[] = {
        {k_hash, "tesT"},
        {k_hash, ""},
        {k_hash.substr(0, 63), "test"},
        {"", "test"},
    };
    for (const auto& [expected, bytes] : bad) {
        auto result = update_verify_download(expected, bytes);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "download does not match the update");
    }
}

}  // namespace
}  // namespace galvony::update
