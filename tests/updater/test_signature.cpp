// Manifest signatures and the rules in front of the manifest step.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/signing.h"
#include "updater/signature.h"
#include "updater/update_policy.h"

using kestrelon::SignatureCheck;

namespace {

// A manifest body in the release format: an MD5 line and a 64-character SHA-256 line for each of
// three files, then a version. Every line ends in a newline, so a signature line can follow the
// body directly, as the check of `good` against `DIGESTS + "signature=" + ...` requires.
const std::string DIGESTS =
    "quillory.exe=0123456789abcdef0123456789abcdef\n"
    "kestrelon.dll=fedcba9876543210fedcba9876543210\n"
    "QuilloryFluxInstall.exe=00112233445566778899aabbccddeeff\n"
    "quillory.exe.sha256=" +
    std::string(64, 'a') + "\nkestrelon.dll.sha256=" + std::string(64, 'b') +
    "\nQuilloryFluxInstall.exe.sha256=" + std::string(64, 'c') + "\nversion=2.0.0\n";

// Builds a key list from comma-separated text through addPublicKeys, starting from a
// default-constructed list; the valid keys, the rejected entries and the configured flag are what
// PublicKeyLists checks.
kestrelon::PublicKeyList keyList(const std::string& text) {
    kestrelon::PublicKeyList keys;
    kestrelon::addPublicKeys(text, keys);
    return keys;
}

}  // namespace

// Signing leaves the body unchanged and appends one line, "signature=", the base64 and a newline;
// splitSignature must give back exactly that body. A 64-byte signature in padded base64 is 22
// groups of 4 characters, 88 in all.
TEST(Signature, SignedManifests) {
    signing::KeyPair vendor;
    signing::KeyPair stranger;
    const std::string good = signing::sign(DIGESTS, vendor.secret);
    std::string body;
    std::string signature;
    ASSERT_TRUE(kestrelon::splitSignature(good, body, signature));
    EXPECT_EQ(body, DIGESTS);
    EXPECT_EQ(good, DIGESTS + "signature=" + signature + "\n");
    EXPECT_EQ(signature.size(), 88u);

    struct Case {
        std::string name;
        std::string manifest;
        SignatureCheck expected;
    };
    // Flipping bit 0 of byte 5 changes a letter of the first file name. The signature line stays
    // intact, so the result must be NoMatch and not Malformed.
    std::string flipped = good;
    flipped[5] ^= 1;
    // The four results are set apart by where the fault lies. Missing: no final, exactly spelled
    // "signature=" line that ends in "\n". Malformed: the line is there but its value is not
    // strict padded base64 of 64 bytes. For example, 84 characters decode to 63 bytes, and 86 is
    // no multiple of 4. NoMatch: the value decodes, but no listed key verifies the body.
    const Case cases[] = {
        {"valid", good, SignatureCheck::Valid},
        {"empty body", signing::sign("", vendor.secret), SignatureCheck::Valid},
        {"one bit changed", flipped, SignatureCheck::NoMatch},
        {"line appended after signing", DIGESTS + "extra=1\nsignature=" + signature + "\n",
         SignatureCheck::NoMatch},
        {"unknown key", signing::sign(DIGESTS, stranger.secret), SignatureCheck::NoMatch},
        {"no signature", DIGESTS, SignatureCheck::Missing},
        {"empty", "", SignatureCheck::Missing},
        {"signature not last", DIGESTS + "signature=" + signature + "\nmore=1\n",
         SignatureCheck::Missing},
        {"no line end after the signature", DIGESTS + "signature=" + signature,
         SignatureCheck::Missing},
        {"CR before the line end", DIGESTS + "signature=" + signature + "\r\n",
         SignatureCheck::Malformed},
        {"blank after the signature", DIGESTS + "signature=" + signature + " \n",
         SignatureCheck::Malformed},
        {"not base64", DIGESTS + "signature=not*base64\n", SignatureCheck::Malformed},
        {"short", DIGESTS + "signature=" + signature.substr(0, 84) + "\n",
         SignatureCheck::Malformed},
        {"unpadded", DIGESTS + "signature=" + signature.substr(0, 86) + "\n",
         SignatureCheck::Malformed},
        {"signature key in another case", DIGESTS + "Signature=" + signature + "\n",
         SignatureCheck::Missing},
    };
    // Each case is checked against the vendor's key alone; the case name goes into the failure
    // message, so a failing row can be told apart.
    for (const Case& c : cases) {
        EXPECT_EQ(kestrelon::verifySignedManifest(c.manifest, keyList(vendor.pub)), c.expected)
            << c.name;
    }
    // Rotation: any listed key will do; no key, nothing verifies.
    EXPECT_EQ(kestrelon::verifySignedManifest(good, keyList(stranger.pub + "," + vendor.pub)),
              SignatureCheck::Valid);
    // With the signer's key left out, a well-formed signature gives NoMatch and not Missing.
    EXPECT_EQ(kestrelon::verifySignedManifest(good, keyList(stranger.pub)),
              SignatureCheck::NoMatch);
    // An empty list is unconfigured, as PublicKeyLists shows, but verification still fails. No
    // keys never means accept.
    EXPECT_EQ(kestrelon::verifySignedManifest(good, keyList("")), SignatureCheck::NoMatch);

    // signManifest returns false for three inputs: a text that already carries a signature, a body
    // without a final newline, and a public key given where the secret is expected. Only the
    // return value is checked here, not `twice` or `error`.
    std::string error;
    std::string twice;
    EXPECT_FALSE(kestrelon::signManifest(good, vendor.secret, twice, error));
    EXPECT_FALSE(kestrelon::signManifest("a=1", vendor.secret, twice, error));
    EXPECT_FALSE(kestrelon::signManifest(DIGESTS, vendor.pub, twice, error));
}

// Entries are split on commas and trimmed of blanks and tabs; empty entries are dropped without
// being rejected. Any non-empty entry makes the list configured, even when every entry is
// rejected. Rejected entries are kept verbatim and in order, including a key one character short
// and a secret key.
TEST(Signature, PublicKeyLists) {
    signing::KeyPair a;
    signing::KeyPair b;
    struct Case {
        std::string text;
        size_t valid;
        std::vector<std::string> rejected;
        bool configured;
    };
    const Case cases[] = {
        {"", 0, {}, false},
        {" , ,", 0, {}, false},
        {a.pub, 1, {}, true},
        {" " + a.pub + " ,\t" + b.pub + " ", 2, {}, true},
        {a.pub + ",,", 1, {}, true},
        {"bm90IGEga2V5", 0, {"bm90IGEga2V5"}, true},
        {a.pub + ",junk," + a.pub.substr(0, 43), 1, {"junk", a.pub.substr(0, 43)}, true},
        // A secret key is no public key.
        {a.secret, 0, {a.secret}, true},
    };
    for (const Case& c : cases) {
        kestrelon::PublicKeyList keys = keyList(c.text);
        EXPECT_EQ(keys.keys.size(), c.valid) << c.text;
        EXPECT_EQ(keys.rejected, c.rejected) << c.text;
        EXPECT_EQ(keys.configured, c.configured) << c.text;
    }
}

// Versions are dot-separated decimal parts compared as numbers, so "1.10" beats "1.9" and a
// leading zero is allowed. Missing parts count as zero, so "1" and "1.0.0" are equal and neither
// is newer. Any empty part, sign, blank or suffix, or an empty side, gives "not newer". A 20-digit
// part lies past the 64-bit range and is refused, while an 18-digit part still compares.
TEST(UpdatePolicy, Versions) {
    struct Case {
        std::string candidate;
        std::string installed;
        bool newer;
    };
    const Case cases[] = {
        {"2.0", "1.0", true},
        {"1.0.1", "1.0", true},
        {"1.10", "1.9", true},
        {"1.0", "1.0", false},
        {"1", "1.0.0", false},
        {"1.0.0", "1", false},
        {"0.9", "1.0", false},
        {"1.9", "1.10", false},
        {"01.2", "1.1", true},
        {"2.0-beta", "1.0", false},
        {"", "1.0", false},
        {"2.0", "", false},
        {"2..0", "1.0", false},
        {"2.0.", "1.0", false},
        {".2", "1.0", false},
        {" 2.0", "1.0", false},
        {"2.0 ", "1.0", false},
        {"+2", "1", false},
        {"-1", "0", false},
        {"99999999999999999999", "1", false},
        {"999999999999999999", "1", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kestrelon::isNewerVersion(c.candidate, c.installed), c.newer)
            << c.candidate << " over " << c.installed;
    }
}

TEST(UpdatePolicy, UpdateAddresses) {
    const std::pair<std::string, bool> cases[] = {
        {"https://updates.example/kestrelon/", true},
        {"HTTPS://updates.example/kestrelon", true},
        {"http://127.0.0.1/kestrelon", true},
        {"http://127.0.0.1:8080/kestrelon", true},
        {"http://[::1]:8080/kestrelon", true},
        {"http://localhost/", true},
        {"http://LOCALHOST:1", true},
        {"http://127.0.0.1", true},
        {"http://updates.example/kestrelon", false},
        {"http://127.0.0.2/kestrelon", false},
        {"http://127.0.0.1.example/", false},
        {"http://localhost.example/", false},
        {"http://127.0.0.1@updates.example/", false},
        {"http://user@127.0.0.1/", false},
        {"http://127.0.0.1:80x/", false},
        {"http://[::2]/", false},
        {"http://[::1/", false},
        {"http://127.0.0.1\\@updates.example/", false},
        {"https:// updates.example/", false},
        {"https://", false},
        {"ftp://updates.example/", false},
        {"file:///srv/kestrelon/", false},
        {"updates.example/kestrelon", false},
        {"", false},
    };
    for (const auto& [url, trusted] : cases) {
        EXPECT_EQ(kestrelon::isTrustedUpdateUrl(url), trusted) << url;
    }
}

// Mutations of a signed manifest, run as an ordinary bounded test: whatever
// the bytes, the reader neither crashes nor accepts a manifest that differs
// from the one that was signed.
TEST(Signature, MutatedManifestsAreNeverAccepted) {
    // Two keys are listed, so a mutation must fail under each of them and not only under the
    // signer's.
    signing::KeyPair vendor;
    signing::KeyPair other;
    const kestrelon::PublicKeyList keys = keyList(other.pub + "," + vendor.pub);
    // The three seeds share one key but differ in body, down to an empty one, so case 7 can put
    // one seed's signature under another seed's body.
    const std::vector<std::string> seeds = {
        signing::sign(DIGESTS, vendor.secret),
        signing::sign("version=1.0.1\n", vendor.secret),
        signing::sign("", vendor.secret),
    };
    // Characters that belong to the format (base64, "=", line ends, a blank, "#" and "."), so that
    // many mutations stay close to a parsable manifest rather than only random bytes.
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n\r #.";
    // A fixed seed makes every run draw the same mutations, so a failure repeats exactly.
    std::mt19937 random(20261216);
    auto pick = [&](size_t n) {
        // For n == 0, n - 1 would wrap to the largest size_t; an empty range gives 0 instead.
        return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(random);
    };
    int mutations = 0;
    for (int round = 0; round < 30000; ++round) {
        const std::string& seed = seeds[pick(seeds.size())];
        std::string text = seed;
        int steps = 1 + static_cast<int>(pick(4));
        for (int step = 0; step < steps; ++step) {
            // `at` may equal the size, so inserts can also append at the end; erase clamps its
            // count at the end of the string.
            size_t at = pick(text.size() + 1);
            switch (pick(9)) {
                case 0:  // flip one bit
                    if (!text.empty()) text[pick(text.size())] ^= static_cast<char>(1 << pick(8));
                    break;
                case 1:  // any byte
                    if (!text.empty()) text[pick(text.size())] = static_cast<char>(pick(256));
                    break;
                case 2:  // a character of the format
                    if (!text.empty()) text[pick(text.size())] = alphabet[pick(alphabet.size())];
                    break;
                case 3:
                    text.insert(at, 1, alphabet[pick(alphabet.size())]);
                    break;
                case 4:
                    text.erase(at, 1 + pick(8));
                    break;
                case 5:  // a piece repeated
                    // Both the start and the length of the copied piece are clamped by substr, so
                    // a piece from the end may be shorter or empty.
                    text.insert(at, text.substr(pick(text.size() + 1), 1 + pick(40)));
                    break;
                case 6:
                    text.resize(pick(text.size() + 1));
                    break;
                case 7: {  // the signature under another manifest
                    const std::string& other = seeds[pick(seeds.size())];
                    text = other.substr(0, other.find("signature=")) +
                           seed.substr(seed.find("signature="));
                    break;
                }
                case 8:  // a line of another manifest
                    text.insert(at, "version=9.9\n");
                    break;
            }
        }
        // Rounds whose text ended up unchanged are not counted and not verified.
        if (text == seed) continue;
        ++mutations;
        SignatureCheck check = kestrelon::verifySignedManifest(text, keys);
        if (check == SignatureCheck::Valid) {
            // Only a text that is itself one of the signed ones may pass.
            bool isSeed = false;
            // A mutated text may still equal one of the seeds (for example through case 7), and
            // only then may it verify.
            for (const std::string& s : seeds) isSeed = isSeed || s == text;
            EXPECT_TRUE(isSeed) << "accepted a changed manifest:\n" << text;
        }
    }
    // At least 25000 of the 30000 rounds must really change the text, so the loop cannot pass by
    // testing almost nothing.
    EXPECT_GT(mutations, 25000);
    // The seeds themselves must still verify under the two-key list, so the accept path is shown
    // to work.
    for (const std::string& seed : seeds) {
        EXPECT_EQ(kestrelon::verifySignedManifest(seed, keys), SignatureCheck::Valid);
    }
}
