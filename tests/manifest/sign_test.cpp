/*
 * Tests how a JSON document becomes signed text. canonical_body leaves out the top-level sig and
 * writes the rest in one fixed spelling; sign puts a signature into the document and returns its
 * text, which load accepts with the matching key. The first group checks that fixed spelling, with
 * no key involved except in the depth test. The SignTest group then checks the signed text itself:
 * that it loads, where sig sits, that signing again changes nothing, and which documents and keys
 * are refused.
 */
#include "test_support.h"

namespace updater::manifest {
namespace {

using namespace test_support;

// Adjacent literals join into one compact JSON object with no sig; the digest is split off so that
// its 64 hex digits fit on one line.
const char* const kBody = R"({"version":"1.2.0","runtime_version":"3.11","files":[)"
                          R"({"path":"OstrelHub.app/Contents/MacOS/OstrelHub","sha256":")"
                          "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
                          R"(","size":1234,"url":"https://dl.example/hub/OstrelHub"}]})";

TEST(CanonicalBodyTest, SpellingsOfOneMeaningGiveOneBody) {
    // Both sides of a row must reduce to the same bytes, or a document merely rewritten by another
    // JSON tool would no longer match its signature. With a repeated key the last value wins, so
    // {"x":1,"x":2} reduces to {"x":2}.
    const struct {
        const char* difference;
        const char* a;
        const char* b;
    } rows[] = {
        {"whitespace", R"({"a":[1,2],"b":{"c":null}})",
         " {\n \"a\" : [ 1 ,\t2 ] ,\r\n \"b\":{\"c\" : null} }\n"},
        {"member order", R"({"b":1,"a":{"y":2,"x":3}})", R"({"a":{"x":3,"y":2},"b":1})"},
        {"raw character against upper-case escape", "{\"n\":\"caf\xc3\xa9\"}",
         R"({"n":"caf\u00E9"})"},
        {"escaped slash", R"({"u":"https://h/x"})", R"({"u":"https:\/\/h\/x"})"},
        {"trailing zero of a fraction", R"({"x":1.50})", R"({"x":1.5})"},
        {"exponent against positional", R"({"x":1E2})", R"({"x":100.0})"},
        {"repeated key whose last value agrees", R"({"x":1,"x":2})", R"({"x":2})"},
        {"top-level sig present or not", R"({"x":1,"sig":"AAAA"})", R"({"x":1})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.difference);
        EXPECT_EQ(canonical_body(doc(row.a)), canonical_body(doc(row.b)));
    }
}

TEST(CanonicalBodyTest, DifferentMeaningsGiveDifferentBodies) {
    // The counterpart of the table above: 1E2 and 100.0 agree because both are floating, but 1 and
    // 1.0 must stay apart. Array order carries meaning, unlike member order, and a sig below the
    // top level is ordinary signed data.
    const struct {
        const char* difference;
        const char* a;
        const char* b;
    } rows[] = {
        {"integer against floating", R"({"x":1})", R"({"x":1.0})"},
        {"string against number", R"({"x":"1"})", R"({"x":1})"},
        {"nested sig changed", R"({"x":{"sig":"a"}})", R"({"x":{"sig":"b"}})"},
        {"files order", R"({"files":[{"path":"a"},{"path":"b"}]})",
         R"({"files":[{"path":"b"},{"path":"a"}]})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.difference);
        EXPECT_NE(canonical_body(doc(row.a)), canonical_body(doc(row.b)));
    }
}

TEST(CanonicalBodyTest, WritesExactBytes) {
    // Keys sort by code point, not by UTF-16 unit: the pair d83d de00 is one character above
    // U+FFFF and goes last, though its first unit, d83d, is below ffff. Escapes are written with
    // lower-case hex digits.
    const struct {
        const char* name;
        const char* in;
        const char* out;
    } rows[] = {
        {"empty object", "{}", "{}"},
        {"only a top-level sig", R"({"sig":"x"})", "{}"},
        {"nested sig stays", R"({"sig":"x","a":{"sig":"y"}})", R"({"a":{"sig":"y"}})"},
        {"key above U+FFFF sorts after U+FFFF", R"({"\ud83d\ude00":1,"\uffff":2})",
         R"({"\uffff":2,"\ud83d\ude00":1})"},
        {"lone surrogate kept as its escape", R"({"\uDC00":"\uD800x"})", R"({"\udc00":"\ud800x"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(canonical_body(doc(row.in)), row.out);
    }
}

TEST(CanonicalBodyTest, LeavesItsArgumentAlone) {
    const json::Value before = doc(R"({"sig":"x","a":1})");
    json::Value copy = before;
    (void)canonical_body(copy);
    // Dropping sig from the caller's own value, rather than from the output, would show up here.
    EXPECT_EQ(copy, before);
}

// A member written inside the document object is one level deeper than the same value on its
// own; counting that level is what keeps every signed text readable by the loader.
TEST(CanonicalBodyTest, NestingBoundCountsTheDocumentObject) {
    const auto arrays = [](std::size_t levels) {
        json::Value v = json::Array{};
        // Starts at 1 because the empty array is already one level: arrays(3) wraps twice and
        // gives [[[]]].
        for (std::size_t i = 1; i < levels; ++i) v = json::Array{std::move(v)};
        return v;
    };
    // With the document object, kMaxDepth levels: the most the reader reads.
    const json::Value at_bound = json::Object{{U"deep", arrays(json::kMaxDepth - 1)}};
    // One array more than at_bound, so with the enclosing object it is kMaxDepth + 1 levels deep.
    const json::Value beyond = json::Object{{U"deep", arrays(json::kMaxDepth)}};

    const std::string body = canonical_body(at_bound);
    EXPECT_EQ(json::write_canonical(json::parse(text::decode_utf8(body))), body);
    EXPECT_THROW(canonical_body(beyond), json::LimitError);

    TestKey key;
    EXPECT_THROW(sign(beyond, key.pair.get()), json::LimitError);
    // Adding sig costs no depth, since it is a string member of the outermost object; a document
    // at the bound can still be read after signing.
    EXPECT_NO_THROW(json::parse(text::decode_utf8(sign(at_bound, key.pair.get()))));
}

class SignTest : public ::testing::Test {
protected:
    // GoogleTest constructs a new fixture for each test, so tests do not share a key object.
    TestKey key;
};

TEST_F(SignTest, SignedTextLoadsAndResigningGivesTheSameText) {
    const std::string text = sign_text(kBody, key);
    const Manifest m = load(text, key.options());
    EXPECT_EQ(m.version(), "1.2.0");
    ASSERT_EQ(m.files().size(), 1u);
    EXPECT_EQ(m.files()[0].size(), 1234u);
    // The parsed text already carries a sig. It is left out of the signed bytes, and Ed25519 gives
    // the same signature for the same key and message, so the result is identical.
    EXPECT_EQ(sign(doc(text), key.pair.get()), text);
}

TEST_F(SignTest, OutputIsCompactWithSigAtItsSortedPlace) {
    const std::string text =
        sign_text(R"({"version":"1","runtime_version":"r","files":[],"zeta":0,"b":0})", key);
    const std::string sig = sig_of(text);
    // An Ed25519 signature has 64 bytes. Base64 turns 63 of them into 84 characters, and the last
    // byte becomes two characters plus "==", 88 in total.
    EXPECT_EQ(sig.size(), 88u);
    EXPECT_TRUE(sig.ends_with("=="));
    // sig falls between runtime_version and version in key order. Members such as zeta and b are
    // kept and signed, not dropped.
    EXPECT_EQ(text, R"({"b":0,"files":[],"runtime_version":"r","sig":")" + sig +
                        R"(","version":"1","zeta":0})");
}

TEST_F(SignTest, SigInTheBodyIsReplacedNotSigned) {
    const std::string plain = sign_text(R"({"x":1})", key);
    const std::string with_sig = sign_text(R"({"x":1,"sig":"AAAA"})", key);
    EXPECT_EQ(plain, with_sig);
}

TEST_F(SignTest, SignatureIsDeterministicAndDependsOnKey) {
    TestKey other;
    EXPECT_EQ(sign_text(kBody, key), sign_text(kBody, key));
    EXPECT_NE(sig_of(sign_text(kBody, key)), sig_of(sign_text(kBody, other)));
}

TEST_F(SignTest, RefusesWhatCannotBeAManifest) {
    // The document must be an object, as sig has to become one of its members.
    EXPECT_THROW(sign(doc("[1]"), key.pair.get()), std::invalid_argument);
    EXPECT_THROW(sign(doc("{}"), nullptr), std::invalid_argument);

    // X25519 is a key-agreement type: this is a valid EVP_PKEY that cannot sign, so sign has to
    // look at the key's type and not just for null.
    EVP_PKEY* x25519 = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    ASSERT_TRUE(ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &x25519) == 1);
    EVP_PKEY_CTX_free(ctx);
    // Takes ownership of the generated key, which outlives the context freed above.
    const common::EvpPkeyPtr wrong_kind(x25519);
    EXPECT_THROW(sign(doc("{}"), wrong_kind.get()), std::invalid_argument);
}

}  // namespace
}  // namespace updater::manifest
