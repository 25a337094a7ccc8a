/*
 * Drives load() from manifest text to result: the tests compose JSON, usually sign it with a key
 * of their own, often alter it, and check the Manifest that comes back or the message and cause of
 * the refusal. Together they pin the order of the checks: the text is read first, then sig is
 * found and decoded, then the key is looked at, then the signature, and only then the fields. A
 * test of a field therefore has to sign its faulty body, while a test of an earlier step can use
 * an unsigned or broken document.
 */
#include <openssl/err.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "test_support.h"

namespace updater::manifest {
namespace {

using namespace test_support;

// The path goes unescaped into both path and url, so it must already be valid inside a JSON
// string: a caller that hands over a backslash and a t gets a tab. The text in extra lands before
// the closing brace and has to bring its own leading comma.
std::string entry_json(const std::string& path, const std::string& extra = "") {
    return R"({"path":")" + path + R"(","sha256":")" + kDigest +
           R"(","size":10,"url":"https://dl.example/)" + path + "\"" + extra + "}";
}

// A body with the required members and the given entries (JSON texts), plus `extra` members.
std::string body_json(const std::vector<std::string>& entries, const std::string& extra = "") {
    std::string files;
    // The comma goes in front of an entry once files holds something, so a single entry gets none
    // and an empty list gives [].
    for (const auto& e : entries) files += (files.empty() ? "" : ",") + e;
    return R"({"version":"1.2.0","runtime_version":"3.11","files":[)" + files + "]" + extra + "}";
}

class LoadTest : public ::testing::Test {
protected:
    TestKey key;

    std::string signed_body(const std::string& body) const { return sign_text(body, key); }

    // The signed document, parsed, for tests that change it afterwards.
    json::Value signed_doc(const std::string& body) const { return doc(signed_body(body)); }

    // Writes the document back to text and loads that, so a change passes through the reader like
    // any received manifest. Nothing is signed again: sig stays whatever the document holds at
    // that moment.
    Manifest load_doc(const json::Value& d) const {
        return load(json::write_canonical(d), key.options());
    }
};

TEST_F(LoadTest, ReadsEveryFieldOfASignedManifest) {
    // The values arrive untidy on purpose, so equality with the clean Manifest shows that load()
    // runs the cleaning steps and puts each result in its own field. Size 0 is valid, unknown
    // members are passed over, and the sig nested in ignored is not taken for the signature.
    const std::string body =
        R"({"version":" 1.2 ","runtime_version":"3.11\t","files":[)"
        R"({"path":" a/b ","sha256":" )" +
        std::string(64, 'A') +
        R"( ","size":0,"url":" https://dl.example/a ","extra":[1]}],)"
        R"("notes":["  fixed\tthings\n"],"released":"2024-05-01T12:00:00Z",)"
        R"("min_safe":" 1.1.0 ","bundle":" OstrelHub.app ","ignored":{"sig":1}})";
    const Manifest expected({
        .version = "1.2",
        .runtime_version = "3.11",
        .files = {FileEntry({"a/b", std::string(64, 'a'), 0, "https://dl.example/a"})},
        .notes = {"fixed things"},
        .released = "2024-05-01",
        .min_safe = "1.1.0",
        .bundle = "OstrelHub.app",
    });
    EXPECT_EQ(load(signed_body(body), key.options()), expected);
}

TEST_F(LoadTest, DecodedTextAndBytesLoadAlike) {
    const std::string text = signed_body(body_json({entry_json("caf\xc3\xa9")}));
    const Manifest from_bytes = load(text, key.options());
    // load() takes UTF-8 bytes as well as decoded text; either way the path comes back as UTF-8.
    EXPECT_EQ(load(text::decode_utf8(text), key.options()), from_bytes);
    EXPECT_EQ(from_bytes.files()[0].path(), "caf\xc3\xa9");
}

TEST_F(LoadTest, PrettyPrintedReorderedRespelledManifestStillVerifies) {
    const std::string compact = signed_body(body_json(
        {entry_json("a"), entry_json("b")}, R"(,"notes":["caf\u00e9"],"x":{"n":1.5,"m":100.0})"));
    const std::string sig = sig_of(compact);
    const std::string pretty =
        "{\n  \"x\": { \"m\": 1E2, \"n\": 1.50 },\n  \"notes\": [ \"caf\xc3\xa9\" ],\n"
        "  \"sig\": \"" +
        sig + "\",\n  \"files\": [\n    " + entry_json("a") + ",\n    " + entry_json("b") +
        "\n  ],\n  \"runtime_version\" : \"3.11\",\n"
        "  \"version\": \"1.2.0\", \"version\": \"1.2.0\"\n}\n";
    EXPECT_EQ(load(pretty, key.options()), load(compact, key.options()));
}

TEST_F(LoadTest, AnyChangeAfterSigningFailsTheSignatureCheck) {
    const std::string body = body_json({entry_json("a", R"(,"mirror":"x")"), entry_json("b")},
                                       R"(,"ignored":{"sig":"inner"})");
    const struct {
        const char* tamper;
        std::function<void(json::Value&)> change;
    } rows[] = {
        {"ignored member changed", [](json::Value& d) { member(d, U"ignored") = json::Object{}; }},
        {"nested sig changed",
         [](json::Value& d) { member(member(d, U"ignored"), U"sig") = json::String(U"other"); }},
        {"member added", [](json::Value& d) { member(d, U"min_safe") = json::String(U"9.9"); }},
        {"ignored member of an entry changed",
         [](json::Value& d) {
             // An entry's unknown members do not reach the Manifest, yet the signature covers
             // them.
             member((*member(d, U"files").get_if<json::Array>())[0], U"mirror") =
                 json::String(U"y");
         }},
        {"one digit of a size",
         [](json::Value& d) {
             member((*member(d, U"files").get_if<json::Array>())[0], U"size") =
                 json::Integer{false, "11"};
         }},
        {"files reordered",
         [](json::Value& d) {
             auto& files = *member(d, U"files").get_if<json::Array>();
             std::swap(files[0], files[1]);
         }},
        {"integer made floating",
         [](json::Value& d) {
             // entry_json writes the size as 10. The same number as a float has a different
             // canonical spelling, so the signature no longer matches although the values are
             // equal.
             member((*member(d, U"files").get_if<json::Array>())[0], U"size") = 10.0;
         }},
        // Fields are not looked at before the signature: a forged manifest never gets as far
        // as being called malformed.
        {"version made blank", [](json::Value& d) { member(d, U"version") = json::String(U" "); }},
        {"files emptied", [](json::Value& d) { member(d, U"files") = json::Array{}; }},
        {"bundle made unusable", [](json::Value& d) { member(d, U"bundle") = false; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tamper);
        json::Value d = signed_doc(body);
        // The untouched document has to load first; otherwise a fault in the set-up could pass for
        // the refusal that the change should cause.
        ASSERT_NO_THROW(load_doc(d));
        row.change(d);
        const auto cause = expect_refusal([&] { load_doc(d); }, kBadSignature, true);
        EXPECT_TRUE(cause_is<std::runtime_error>(cause));
    }
}

TEST_F(LoadTest, ManifestSignedByAnotherKeyFailsTheSignatureCheck) {
    TestKey other;
    const std::string text = sign_text(body_json({entry_json("a")}), other);
    expect_refusal([&] { load(text, key.options()); }, kBadSignature, true);
    // The refusal keeps nothing: no stale library error is left for this thread's next call.
    EXPECT_EQ(ERR_peek_error(), 0u);
    // OpenSSL keeps its errors in a queue per thread, where a leftover could be taken for the
    // outcome of a later call. A good manifest must therefore load on this same thread right after
    // the failed one.
    EXPECT_NO_THROW(load(sign_text(body_json({entry_json("a")}), key), key.options()));
}

TEST_F(LoadTest, SigThatIsNotAUsableSignature) {
    // A signature is 64 bytes. Base64 writes the first 63 as 21 groups of four characters and the
    // last as two characters and "==", 88 in all, which puts the last data character at index 85.
    const std::string good = sig_of(signed_body(body_json({entry_json("a")})));
    auto changed = [&](std::size_t at, char c) {
        std::string s = good;
        s[at] = c;
        return s;
    };
    // The last data character before "==" carries four unused low bits.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // A character's index in alphabet is its six-bit value, and ^ 0x0f turns over the lower four
    // bits. A regular encoding leaves those zero, so A (0) becomes P (15) and Q (16) becomes f
    // (31). The decoded bytes stay the same, and the manifest still loads.
    const std::string low_bits_flipped = changed(85, alphabet[alphabet.find(good[85]) ^ 0x0f]);
    auto text_sig = [](const std::string& utf8) { return json::Value(text::decode_utf8(utf8)); };

    // A sig that is missing, empty or not a string counts as unsigned. Any other string must be
    // regular base64 and is not trimmed, so three blanks are unreadable rather than absent. Text
    // that decodes but does not match the body is a bad signature.
    const struct {
        const char* fault;
        std::optional<json::Value> sig;  // nullopt: no sig member at all
        const char* message;             // nullptr: loads
        bool with_cause;
    } rows[] = {
        {"sig missing", std::nullopt, kNotSigned, false},
        {"sig null", json::Value(json::Null{}), kNotSigned, false},
        {"sig is 0", json::Value(json::Integer{}), kNotSigned, false},
        {"sig is an array", json::Value(json::Array{}), kNotSigned, false},
        {"sig is empty", text_sig(""), kNotSigned, false},
        {"sig of three blanks", text_sig("   "), kUnreadableSig, true},
        {"sig with a line break", text_sig(good.substr(0, 44) + "\n" + good.substr(44)),
         kUnreadableSig, true},
        {"url-safe minus", text_sig(changed(3, '-')), kUnreadableSig, true},
        {"url-safe underscore", text_sig(changed(3, '_')), kUnreadableSig, true},
        {"last padding missing", text_sig(good.substr(0, 87)), kUnreadableSig, true},
        {"both paddings missing", text_sig(good.substr(0, 86)), kUnreadableSig, true},
        {"text after the padding", text_sig(good + "AAAA"), kUnreadableSig, true},
        {"padding in an inner group", text_sig("AA==AAAA"), kUnreadableSig, true},
        {"starts with padding", text_sig("===="), kUnreadableSig, true},
        {"three padding characters", text_sig("A==="), kUnreadableSig, true},
        {"non-ASCII letter", text_sig(good.substr(0, 5) + "\xc3\xa9" + good.substr(6)),
         kUnreadableSig, true},
        {"decodes to 63 bytes", text_sig(std::string(84, 'A')), kBadSignature, true},
        {"decodes to 65 bytes", text_sig(std::string(84, 'A') + "AA=="), kBadSignature, true},
        {"one signature byte changed", text_sig(changed(10, good[10] == 'A' ? 'B' : 'A')),
         kBadSignature, true},
        {"unused low bits differ", text_sig(low_bits_flipped), nullptr, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fault);
        json::Value d = signed_doc(body_json({entry_json("a")}));
        if (row.sig) {
            member(d, U"sig") = *row.sig;
        } else {
            d.get_if<json::Object>()->erase(U"sig");
        }
        if (!row.message) {
            EXPECT_NO_THROW(load_doc(d));
            continue;
        }
        const auto cause = expect_refusal([&] { load_doc(d); }, row.message, row.with_cause);
        // Only an unreadable sig is tied to this type of cause; for a bad signature the table asks
        // just that there is one.
        if (std::string_view(row.message) == kUnreadableSig) {
            EXPECT_TRUE(cause_is<std::invalid_argument>(cause));
        }
    }
}

TEST_F(LoadTest, WithoutAKeyUnsignedStaysUnsignedAndSignedNamesTheMissingKey) {
    const std::string signed_text = signed_body(body_json({entry_json("a")}));
    const std::string unsigned_text = body_json({entry_json("a")});
    // An absent key and an empty one both mean that none is set. This is noticed only after sig
    // has been decoded, so an unreadable sig is still reported as such and an unsigned manifest is
    // not blamed on the key.
    for (const auto& no_key : {LoadOptions{std::nullopt}, LoadOptions{std::string()}}) {
        expect_refusal([&] { load(unsigned_text, no_key); }, kNotSigned, false);
        expect_refusal([&] { load(signed_text, no_key); }, kNoKey, false);
        expect_refusal([&] { load(R"({"sig":"#"})", no_key); }, kUnreadableSig, true);
    }
}

TEST_F(LoadTest, DefaultKeyIsThePinnedBuildSetting) {
    EXPECT_EQ(LoadOptions{}.public_key_hex, std::string(PINNED_PUBLIC_KEY_HEX));
    // Signed by a key made for this run, so a build with a real key must refuse it too.
    const std::string text = signed_body(body_json({entry_json("a")}));
    // The message depends on the build. Without a pinned key load() stops at the missing key and
    // has no cause to carry; with one it gets as far as the signature check, whose refusal does
    // carry a cause.
    expect_refusal([&] { load(text); }, PINNED_PUBLIC_KEY_HEX.empty() ? kNoKey : kBadSignature,
                   !PINNED_PUBLIC_KEY_HEX.empty());
}

TEST_F(LoadTest, KeySpellings) {
    const std::string hex = key.public_hex;
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string spaced, split_pair = hex;
    // Takes the digits two at a time, one byte per step, so separators fall only between pairs. At
    // i = 6, 14 and so on, behind every fourth pair, the separator is a line break; behind the
    // others it is a blank, tab, vertical tab and form feed.
    for (std::size_t i = 0; i < hex.size(); i += 2)
        spaced += hex.substr(i, 2) + (i % 8 == 6 ? "\r\n" : " \t\v\f");
    split_pair.insert(1, " ");

    // Two kinds of bad key share one message. Text that cannot be read as pairs of hexadecimal
    // digits carries a cause; text that reads well but does not give 32 bytes carries none. A key
    // of blanks belongs to the second kind: it reads as zero bytes and is a bad key, not a missing
    // one. ASCII white space may separate pairs but not the digits of one pair.
    const struct {
        const char* spelling;
        std::string key;
        const char* message;  // nullptr: loads
        bool with_cause;
    } rows[] = {
        {"upper-case digits", upper, nullptr, false},
        {"blanks and line breaks between pairs", "\n " + spaced + " \n", nullptr, false},
        {"blank between the digits of a pair", split_pair, kBadKey, true},
        {"digit without a partner", hex + "a", kBadKey, true},
        {"non-hexadecimal character", "g" + hex.substr(1), kBadKey, true},
        {"non-ASCII blank between pairs", hex.substr(0, 2) + "\xc2\xa0" + hex.substr(2), kBadKey,
         true},
        {"31 bytes", hex.substr(2), kBadKey, false},
        {"33 bytes", hex + "00", kBadKey, false},
        {"only blanks", "   ", kBadKey, false},
    };
    const std::string text = signed_body(body_json({entry_json("a")}));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.spelling);
        if (row.message) {
            const auto cause = expect_refusal([&] { load(text, LoadOptions{row.key}); },
                                              row.message, row.with_cause);
            if (row.with_cause) {
                EXPECT_TRUE(cause_is<std::invalid_argument>(cause));
            }
            // Asked directly as well, public_key() must refuse with the same message, and with a
            // cause in the same cases, as load() does.
            expect_refusal([&] { detail::public_key(row.key); }, row.message, row.with_cause);
        } else {
            EXPECT_NO_THROW(load(text, LoadOptions{row.key}));
        }
    }
}

TEST_F(LoadTest, KeyIsLookedAtOnlyOnceTheSignatureIsReadable) {
    const struct {
        const char* fault;
        std::string document;
        const char* message;
        bool with_cause;
    } documents[] = {
        {"unsigned", body_json({entry_json("a")}), kNotSigned, false},
        {"sig of blanks", body_json({entry_json("a")}, R"(,"sig":"   ")"), kUnreadableSig, true},
        {"url-safe sig", body_json({entry_json("a")}, R"(,"sig":"AB-_")"), kUnreadableSig, true},
    };
    // The keys fail in three ways: no hexadecimal digits, one byte only, and a digit without a
    // partner. None of this may show, because each document already fails at its sig and that is
    // the message the caller must get.
    for (const std::string& bad_key :
         {std::string("zz"), std::string("00"), key.public_hex + "0"}) {
        for (const auto& d : documents) {
            SCOPED_TRACE(std::string(d.fault) + " with key " + bad_key);
            expect_refusal([&] { load(d.document, LoadOptions{bad_key}); }, d.message,
                           d.with_cause);
        }
    }
}

TEST_F(LoadTest, RefusalsOfTheDocumentAndItsRequiredMembers) {
    // Duplicates are looked for only after the entries have passed: two equal paths followed by an
    // entry without url are malformed, not listed twice. A size must be written as an integer, so
    // 1234.0 is refused although its value is whole.
    const struct {
        const char* fault;
        std::string body;
    } rows[] = {
        {"version blank",
         R"({"version":"   ","runtime_version":"r","files":[)" + entry_json("a") + "]}"},
        {"version missing", R"({"runtime_version":"r","files":[)" + entry_json("a") + "]}"},
        {"version a number",
         R"({"version":1,"runtime_version":"r","files":[)" + entry_json("a") + "]}"},
        {"runtime_version blank",
         R"({"version":"1","runtime_version":"\u3000","files":[)" + entry_json("a") + "]}"},
        {"runtime_version null",
         R"({"version":"1","runtime_version":null,"files":[)" + entry_json("a") + "]}"},
        {"files empty", R"({"version":"1","runtime_version":"r","files":[]})"},
        {"files an object", R"({"version":"1","runtime_version":"r","files":{"a":1}})"},
        {"files missing", R"({"version":"1","runtime_version":"r"})"},
        {"entry not an object", body_json({"[]"})},
        {"path blank", body_json({entry_json(" \\t")})},
        {"path missing",
         body_json({R"({"sha256":")" + kDigest + R"(","size":1,"url":"https://h/a"})"})},
        {"sha256 a number", body_json({R"({"path":"a","sha256":1,"size":1,"url":"https://h/a"})"})},
        {"sha256 of 63 digits", body_json({R"({"path":"a","sha256":")" + kDigest.substr(1) +
                                           R"(","size":1,"url":"https://h/a"})"})},
        {"sha256 of 65 digits", body_json({R"({"path":"a","sha256":")" + kDigest +
                                           R"(0","size":1,"url":"https://h/a"})"})},
        {"size -1", body_json({R"({"path":"a","sha256":")" + kDigest +
                               R"(","size":-1,"url":"https://h/a"})"})},
        {"size 1234.0", body_json({R"({"path":"a","sha256":")" + kDigest +
                                   R"(","size":1234.0,"url":"https://h/a"})"})},
        {"size true", body_json({R"({"path":"a","sha256":")" + kDigest +
                                 R"(","size":true,"url":"https://h/a"})"})},
        {"size a string", body_json({R"({"path":"a","sha256":")" + kDigest +
                                     R"(","size":"1234","url":"https://h/a"})"})},
        {"size missing",
         body_json({R"({"path":"a","sha256":")" + kDigest + R"(","url":"https://h/a"})"})},
        {"url blank",
         body_json({R"({"path":"a","sha256":")" + kDigest + R"(","size":1,"url":"  "})"})},
        {"url missing", body_json({R"({"path":"a","sha256":")" + kDigest + R"(","size":1})"})},
        {"bad entry after a good one", body_json({entry_json("a"), "null"})},
        {"listed twice, then an entry without url",
         body_json({entry_json("a/b"), entry_json("a/b"),
                    R"({"path":"c","sha256":")" + kDigest + R"(","size":1})"})},
        {"bundle with two files",
         body_json({entry_json("a"), entry_json("b")}, R"(,"bundle":"OstrelHub.app")")},
        {"bundle false", body_json({entry_json("a")}, R"(,"bundle":false)")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fault);
        // The faulty body gets a valid signature, because load() would otherwise stop there and
        // never look at the members.
        const std::string text = signed_body(row.body);
        expect_refusal([&] { load(text, key.options()); }, kMalformed, false);
    }
}

TEST_F(LoadTest, DigestCharacterThatIsNotHexCarriesTheCause) {
    // Each digest here keeps 64 characters, so only a character can be at fault, not the length:
    // "0x" takes the place of two digits, and the Arabic-Indic digit counts as one although it is
    // two bytes long. Such a refusal carries a cause, unlike that of a digest with 63 or 65
    // digits.
    const struct {
        const char* fault;
        std::string digest;
    } rows[] = {
        {"leading plus", "+" + kDigest.substr(1)},
        {"0x prefix", "0x" + kDigest.substr(2)},
        {"underscore between digits", kDigest.substr(0, 10) + "_" + kDigest.substr(11)},
        {"Arabic-Indic digit", kDigest.substr(1) + "\xd9\xa3"},
        {"inner blank", kDigest.substr(0, 10) + " " + kDigest.substr(11)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fault);
        const std::string text = signed_body(body_json(
            {R"({"path":"a","sha256":")" + row.digest + R"(","size":1,"url":"https://h/a"})"}));
        const auto cause = expect_refusal([&] { load(text, key.options()); }, kMalformed, true);
        EXPECT_TRUE(cause_is<std::invalid_argument>(cause));
    }
}

TEST_F(LoadTest, AcceptedEntryForms) {
    const std::string max = std::to_string(std::numeric_limits<std::uint64_t>::max());
    // A size beyond the 64-bit range is not refused but held at the maximum: 18446744073709551616
    // is one too many and comes back as 18446744073709551615. The sizes are kept as text because
    // the larger ones would not fit a 64-bit type.
    const struct {
        const char* form;
        std::string sha256;
        std::string size;
        std::string want_sha256;
        std::uint64_t want_size;
    } rows[] = {
        {"upper-case digest with blanks around", "  " + std::string(64, 'F') + "\u2003", "0",
         std::string(64, 'f'), 0},
        {"largest 64-bit size", kDigest, max, kDigest, std::numeric_limits<std::uint64_t>::max()},
        {"one above the 64-bit range", kDigest, "18446744073709551616", kDigest,
         std::numeric_limits<std::uint64_t>::max()},
        {"30-digit size", kDigest, "123456789012345678901234567890", kDigest,
         std::numeric_limits<std::uint64_t>::max()},
        {"negative zero is zero", kDigest, "-0", kDigest, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.form);
        const std::string text =
            signed_body(body_json({R"({"path":"a","sha256":")" + row.sha256 + R"(","size":)" +
                                   row.size + R"(,"url":"https://h/a"})"}));
        const Manifest m = load(text, key.options());
        EXPECT_EQ(m.files().at(0).sha256(), row.want_sha256);
        EXPECT_EQ(m.files().at(0).size(), row.want_size);
    }
}

TEST_F(LoadTest, DuplicateFilesByComponents) {
    // Paths are compared as lists of components, with empty ones and single dots left out, so
    // a//b, ./a/b and /a/b all become a, b. Two dots stay a component and are not resolved, which
    // makes a/../a/b four components long and different from a/b. The boundaries count as well:
    // ab/c and a/bc have the same letters but name different files.
    const struct {
        const char* case_name;
        std::string first, second;
        bool twice;
    } rows[] = {
        {"dot component", "a/b", "./a/b", true},
        {"same path with blanks around", "a/b", "  a/b\\t", true},
        {"empty component", "a/b", "a//b", true},
        {"trailing slash", "a/b", "a/b/", true},
        {"leading slash", "a/b", "/a/b", true},
        {"letter case differs", "a/b", "A/b", false},
        {"dot-dot is a component", "a/b", "a/../a/b", false},
        {"component boundary moved", "ab/c", "a/bc", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.case_name);
        const std::string text = signed_body(
            body_json({entry_json("x"), entry_json(row.first), entry_json(row.second)}));
        if (row.twice) {
            expect_refusal([&] { load(text, key.options()); }, kListedTwice, false);
        } else {
            EXPECT_EQ(load(text, key.options()).files().size(), 3u);
        }
    }
}

TEST_F(LoadTest, UnusableOptionalMembersLoadEmpty) {
    // Each of these three members has the wrong type and is treated as if it were not given, so
    // the manifest stays usable. A bundle of the wrong type refuses the whole manifest instead.
    const std::string text = signed_body(
        body_json({entry_json("a")}, R"(,"notes":"fixed","released":20240501,"min_safe":1.5)"));
    const Manifest m = load(text, key.options());
    EXPECT_TRUE(m.notes().empty());
    EXPECT_EQ(m.released(), "");
    EXPECT_EQ(m.min_safe(), "");
}

TEST_F(LoadTest, UnreadableBytesAreMalformedWithTheReadersError) {
    const std::string good = signed_body(body_json({entry_json("a")}));
    // Bytes are decoded to text before any JSON is read. The truncated sequence also leaves its
    // document unfinished, yet the decoding error is the one reported; a byte-order mark is valid
    // UTF-8 and so fails only in the reader.
    const struct {
        const char* fault;
        std::string bytes;
        bool decode_error;  // else the reader's syntax error
    } rows[] = {
        {"byte-order mark", "\xef\xbb\xbf" + good, false},
        {"invalid UTF-8 byte", good.substr(0, 5) + "\xff" + good.substr(5), true},
        {"overlong slash",
         R"({"a":")"
         "\xc0\xaf"
         R"("})",
         true},
        {"encoded surrogate",
         R"({"a":")"
         "\xed\xa0\x80"
         R"("})",
         true},
        {"truncated sequence",
         R"({"a":")"
         "\xe2\x82",
         true},
        {"text after the document", good + "x", false},
        {"trailing comma", R"({"sig":"x",})", false},
        {"raw control character in a string", "{\"sig\":\"a\x01\"}", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fault);
        const auto cause =
            expect_refusal([&] { load(row.bytes, key.options()); }, kMalformed, true);
        if (row.decode_error) {
            EXPECT_TRUE(cause_is<text::DecodeError>(cause));
        } else {
            EXPECT_TRUE(cause_is<json::SyntaxError>(cause));
        }
    }
}

TEST_F(LoadTest, DamageAtAnyByteOfASignedManifestIsMalformed) {
    const std::string good = signed_body(body_json({entry_json("a/b")}, R"(,"notes":["x"])"));
    ASSERT_NO_THROW(load(good, key.options()));
    // The first three kinds break the UTF-8, so decoding fails wherever they land. A NUL is valid
    // UTF-8 but may not stand unescaped anywhere in JSON, so it gets as far as the reader. It is
    // added as a char, because the string literal "\0" would count as empty and add nothing.
    const struct {
        const char* damage;
        std::function<std::string(std::size_t)> at;
        bool decode_error;  // else the reader's syntax error
    } rows[] = {
        {"byte that is never UTF-8",
         [&](std::size_t i) { return good.substr(0, i) + "\xff" + good.substr(i + 1); }, true},
        {"lone continuation byte",
         [&](std::size_t i) { return good.substr(0, i) + "\x80" + good.substr(i + 1); }, true},
        {"lead byte without its continuation",
         [&](std::size_t i) { return good.substr(0, i) + "\xc3" + good.substr(i + 1); }, true},
        {"NUL byte", [&](std::size_t i) { return good.substr(0, i) + '\0' + good.substr(i + 1); },
         false},
        {"cut short", [&](std::size_t i) { return good.substr(0, i); }, false},
    };
    for (const auto& row : rows) {
        // i stays below the size, so cutting short drops at least the last byte, and i = 0 leaves
        // an empty text.
        for (std::size_t i = 0; i < good.size(); ++i) {
            SCOPED_TRACE(std::string(row.damage) + " at byte " + std::to_string(i));
            const auto cause =
                expect_refusal([&] { load(row.at(i), key.options()); }, kMalformed, true);
            const bool as_expected = row.decode_error ? cause_is<text::DecodeError>(cause)
                                                      : cause_is<json::SyntaxError>(cause);
            // ASSERT ends the test at the first miss, where EXPECT could report one for each byte.
            ASSERT_TRUE(as_expected);
        }
    }
}

TEST_F(LoadTest, DocumentThatIsNotAnObjectIsMalformedWithoutCause) {
    // These are complete JSON documents, so the reader has no error to hand on as a cause.
    for (const char* text : {"[]", R"("sig")", "1", "true", "null"}) {
        SCOPED_TRACE(text);
        expect_refusal([&] { load(std::string_view(text), key.options()); }, kMalformed, false);
    }
}

TEST_F(LoadTest, ReaderLimitsPassUnconverted) {
    // An integer may have up to 4300 digits: at_limit loads, and one digit more throws. The number
    // sits in a member that load() otherwise ignores, so the limit covers the whole document.
    const std::string digits4300(4300, '7');
    const std::string at_limit =
        signed_body(body_json({entry_json("a")}, R"(,"big":)" + digits4300));
    EXPECT_NO_THROW(load(at_limit, key.options()));

    // The reader refuses the document before any signature could matter.
    const std::string too_long =
        body_json({entry_json("a")}, R"(,"sig":"x","big":)" + digits4300 + "7");
    EXPECT_THROW(load(too_long, key.options()), json::LimitError);
    // Handlers are tried in order, so an exception that is both a LimitError and an UpdateError
    // would land in the first one. EXPECT_THROW above would let such a type pass.
    try {
        load(too_long, key.options());
    } catch (const UpdateError&) {
        ADD_FAILURE() << "a reader limit became an UpdateError";
    } catch (const json::LimitError&) {
    }

    const std::string too_deep =
        R"({"sig":"x","deep":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_THROW(load(too_deep, key.options()), json::LimitError);
}

TEST_F(LoadTest, DeepButReadableMembersAreSignedAndVerified) {
    // The arrays and the document object together reach kMaxDepth exactly. Signing and verifying
    // have to cope with that depth too, or a manifest that the reader accepts would fail later.
    const std::size_t depth = json::kMaxDepth - 1;  // the document object is one level more
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    const std::string text = signed_body(body_json({entry_json("a")}, R"(,"deep":)" + deep));
    EXPECT_NO_THROW(load(text, key.options()));
}

TEST_F(LoadTest, ConcurrentLoadsShareNothing) {
    const std::string good = signed_body(body_json({entry_json("a"), entry_json("b")}));
    const std::string bad = signed_body(body_json({entry_json("a"), entry_json("./a")}));
    const Manifest expected = load(good, key.options());
    std::vector<std::thread> threads;
    // The elements are int because vector<bool> packs its values into shared words, where threads
    // setting neighbouring ones would race.
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value, as the loop goes on changing it while threads run; the rest is
        // captured by reference and lives until after the joins.
        threads.emplace_back([&, t] {
            // Refused and accepted loads alternate on four threads, so state left by a failure or
            // shared between threads could show as a wrong message or an unequal Manifest. The
            // thread then returns early and its ok stays 0.
            for (int i = 0; i < 50; ++i) {
                try {
                    (void)load(bad, key.options());
                } catch (const UpdateError& e) {
                    if (std::string_view(e.what()) != kListedTwice) return;
                }
                if (!(load(good, key.options()) == expected)) return;
            }
            ok[t] = 1;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok, std::vector<int>(4, 1));
}

}  // namespace
}  // namespace updater::manifest
