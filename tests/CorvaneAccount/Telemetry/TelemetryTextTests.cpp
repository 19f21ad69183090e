#include "CorvaneAccount/Telemetry/ErrorFirehoseClient.h"
#include "CorvaneAccount/Telemetry/TelemetryText.h"

#include "CorvaneAccount/Foundation/CorvaneError.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <utility>

using corvane::ErrorFirehoseClient;
namespace text = corvane::TelemetryText;

namespace {

std::string normalize(const std::string& m, std::optional<std::string> type = std::nullopt) {
    return ErrorFirehoseClient::normalizeMessage(m, type);
}

namespace outer {
struct InnerError : std::runtime_error {
    InnerError() : std::runtime_error("inner") {}
};
template <typename T> struct Holder : std::runtime_error {
    Holder() : std::runtime_error("held") {}
};
} // namespace outer

} // namespace

TEST(TelemetryNormalization, ScrubsEachKindOfIdentifyingText) {
    EXPECT_EQ(normalize("Login failed for jane.doe+x@mail.example.org at 2024-05-01T10:00:00Z"),
              "login failed for <email> at <ts>");
    EXPECT_EQ(normalize("Timeout after 30000ms"), "timeout after 30000ms");
    EXPECT_EQ(normalize("Timeout after 30000 ms"), "timeout after <n> ms");
    EXPECT_EQ(normalize("Cannot open /Users/x/Library/file.json, retrying"),
              "cannot open <path>, retrying");
    EXPECT_EQ(normalize("at 2024-05-01 10:00:00.123+02:00 done"), "at <ts> done");
    EXPECT_EQ(normalize("at 2024-05-01T10:00:00-0530 done"), "at <ts> done");
    EXPECT_EQ(normalize("id 3F2504E0-4F89-11D3-9A0C-0305E82C3301 gone"), "id <uuid> gone");
    EXPECT_EQ(normalize("account ca_01HZX-abc9 locked"), "account <ca_id> locked");
    EXPECT_EQ(normalize("drive C:\\Users\\me\\x.txt;next"), "drive <path>;next");
    EXPECT_EQ(normalize("share \\\\server\\dir 'x'"), "share <path> 'x'");
    EXPECT_EQ(normalize("token deadbeef99 seen"), "token <hex> seen");
    EXPECT_EQ(normalize("token deadbee seen 123"), "token deadbee seen 123");
    EXPECT_EQ(normalize("code 12345 and x1234"), "code <n> and x1234");
    // Rules run in order: a UUID's digits are not later taken for a number.
    EXPECT_EQ(normalize("req 12345678-1234-1234-1234-123456789abc"), "req <uuid>");
}

TEST(TelemetryNormalization, CollapsesWhiteSpaceAndPadsShortTemplatesWithTheType) {
    EXPECT_EQ(normalize("  Many\t\tspaces\n\nand\r\nlines  "), "many spaces and lines");
    EXPECT_EQ(normalize("No\u00a0break\u3000ideographic"), "no break ideographic");
    EXPECT_EQ(normalize("Failed", "URLError"), "failed URLError");
    EXPECT_EQ(normalize("Failed"), "failed");
    EXPECT_EQ(normalize("", "URLError"), "URLError");
    EXPECT_EQ(normalize("   \t "), "   \t ");
    EXPECT_EQ(normalize(" \t", ""), " \t");
    EXPECT_EQ(normalize("Failed", ""), "failed");
    EXPECT_EQ(normalize("Exactly8"), "exactly8");
    EXPECT_EQ(normalize("Short", " Type  "), "short  Type");
    // Seven user-perceived characters (one with a combining accent) count as seven.
    EXPECT_EQ(normalize("cafe\u0301 ok", "E"), "cafe\u0301 ok E");
}

TEST(TelemetryNormalization, LowerCasingIsUnicodeFullMapping) {
    EXPECT_EQ(text::lowercased("\u0130STANBUL"), "i\u0307stanbul");
    EXPECT_EQ(text::lowercased("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");
    EXPECT_EQ(text::lowercased("STRASSE \u00c4"), "strasse \u00e4");
}

TEST(TelemetryNormalization, CharacterCutsFollowGraphemeClusters) {
    EXPECT_EQ(text::prefixCharacters("abc", 2), "ab");
    EXPECT_EQ(text::prefixCharacters("e\u0301e\u0301e\u0301", 2), "e\u0301e\u0301");
    EXPECT_EQ(text::prefixCharacters("\U0001F468\u200D\U0001F469\u200D\U0001F467x", 1),
              "\U0001F468\u200D\U0001F469\u200D\U0001F467");
    EXPECT_EQ(text::prefixCharacters("\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 1),
              "\U0001F1E9\U0001F1EA");
    EXPECT_EQ(text::prefixCharacters("ab", 10), "ab");
    EXPECT_EQ(text::characterCount("\r\nab", 10), 3u);
}

TEST(TelemetryFrames, FramesAreCleanedBeforeHashingAndOnlyThreeCount) {
    EXPECT_EQ(text::cleanFrame("foo(a:b:) -> Int"), "foo");
    EXPECT_EQ(text::cleanFrame("bar()"), "bar");
    EXPECT_EQ(text::cleanFrame(" \tBaz\t "), "baz");
    // The arrow goes first, then the widest parenthesised run that is left.
    EXPECT_EQ(text::cleanFrame("Outer.call(x: (Int) -> Void) rest"), "outer.call");
    EXPECT_EQ(text::cleanFrame("Outer.call(x: (Int)) rest"), "outer.call rest");
    EXPECT_EQ(text::cleanFrame("f(a) g(b)"), "f");
    const auto digest =
        ErrorFirehoseClient::computeFrameDigest({"foo(a:b:) -> Int", "bar()", "baz"});
    EXPECT_EQ(digest, text::sha256Hex("foo|bar|baz", 12));
    EXPECT_EQ(digest.size(), 12u);
    EXPECT_EQ(ErrorFirehoseClient::computeFrameDigest({"foo", "bar", "baz", "ignored"}), digest);
    EXPECT_EQ(ErrorFirehoseClient::computeFrameDigest({}), text::sha256Hex("", 12));
    EXPECT_EQ(ErrorFirehoseClient::computeFrameDigest({}), "e3b0c44298fc");
}

TEST(TelemetryTypeName, LastDottedComponentOfTheDynamicType) {
    outer::InnerError inner;
    const std::exception& asBase = inner;
    EXPECT_EQ(ErrorFirehoseClient::typeName(asBase), "InnerError");
    EXPECT_EQ(ErrorFirehoseClient::typeName(std::logic_error("x")), "logic_error");
    EXPECT_EQ(ErrorFirehoseClient::typeName(corvane::CorvaneError::notSignedIn()), "CorvaneError");
}

TEST(TelemetryTypeName, TemplateArgumentsAreNotTheTypesName) {
    // boost::wrapexcept<boost::system::system_error>: the arguments hold scopes of their own.
    const boost::wrapexcept<boost::system::system_error> wrapped(
        boost::system::system_error(boost::asio::error::connection_refused));
    EXPECT_EQ(ErrorFirehoseClient::typeName(wrapped), "wrapexcept");
    const outer::Holder<outer::Holder<std::pair<int, outer::InnerError>>> nested;
    EXPECT_EQ(ErrorFirehoseClient::typeName(nested), "Holder");
}

// Identifying text beyond the seven original rules: addresses with letters of any script, JSON
// Web Tokens in any case, bearer tokens, IPv4 and IPv6 addresses.
TEST(TelemetryNormalization, ScrubsAddressesOfAnyScriptTokensAndIPAddresses) {
    EXPECT_EQ(normalize("mail to jane@müller.de failed"), "mail to <email> failed");
    EXPECT_EQ(normalize("mail to müller@example.de failed"), "mail to <email> failed");
    EXPECT_EQ(normalize("mail to 山田@例え.jp failed"), "mail to <email> failed");
    EXPECT_EQ(normalize("Δ: jöhn@mail.example.com"), "δ: <email>");
    const std::string jwt = "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJhYmMifQ.c2lnbmF0dXJl";
    EXPECT_EQ(normalize("token " + jwt + " refused"), "token <jwt> refused");
    std::string lowered = jwt;
    for (auto& c : lowered)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(normalize("token " + lowered + " refused"), "token <jwt> refused");
    EXPECT_EQ(normalize("sent Authorization: Bearer abc.DEF-ghi_~+x== to api"),
              "sent authorization: bearer <token> to api");
    EXPECT_EQ(normalize("header bearer " + jwt), "header bearer <jwt>");
    EXPECT_EQ(normalize("connect 192.168.10.254 refused"), "connect <ip> refused");
    EXPECT_EQ(normalize("peer 10.0.0.1:443 reset, retry 10.0.0.2."),
              "peer <ip>:443 reset, retry <ip>.");
    EXPECT_EQ(normalize("peer 2001:db8:85a3:0:0:8a2e:370:7334 gone"), "peer <ip> gone");
    EXPECT_EQ(normalize("bind [::1]:8080 and fe80::1%en0 failed"),
              "bind [<ip>]:<n> and <ip>%en0 failed");
    EXPECT_EQ(normalize("route 2001:db8:: down"), "route <ip> down");
}

// Text that only resembles them keeps today's template: times, scoped names, versions, words.
TEST(TelemetryNormalization, LookalikesOfTheNewRulesKeepTheirTemplates) {
    for (const char* unchanged :
         {"retry at 10:00:00 today", "std::string is not a corvane::Error", "version 1.2.3 ok",
          "mac aa:bb:cc:dd:ee:ff seen", "version 1.2.3.4.5 ok", "the bearer of bad news",
          "eyJ alone is no token", "a::b::c nested", "at 12:34 :: done", "v1.2.3.4a",
          "arrow -> here"}) {
        std::string expected = unchanged;
        for (auto& c : expected)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(normalize(unchanged), expected) << unchanged;
    }
}

// Scrubbing costs time linear in the message's length: each of these shapes made a search try a
// match from every position and run it to the end of the word. They finish here, with the
// result a whole-text search gives.
TEST(TelemetryNormalization, MessagesOfAdversarialShapesAreScrubbedWhole) {
    const std::size_t size = 200 * 1024;
    auto repeat = [size](const std::string& head, const std::string& unit,
                         const std::string& tail) {
        std::string s = head;
        while (s.size() + unit.size() + tail.size() <= size)
            s += unit;
        return s + tail;
    };
    // Large texts are compared, not printed.
    auto unchanged = [](const std::string& m) { return text::scrub(m) == m; };
    EXPECT_TRUE(unchanged(repeat("a@", "b.", ""))) << "one-letter labels never end an address";
    EXPECT_EQ(text::scrub(repeat("a@", "bb.", "com")), "<email>");
    EXPECT_TRUE(unchanged(repeat("", "g", "@")));
    EXPECT_TRUE(unchanged(repeat("x ", "ab.", "@ y")));
    EXPECT_TRUE(unchanged(repeat("", "ü.", "@b")));
    EXPECT_TRUE(unchanged(repeat("", "eyJ", "")));
    EXPECT_EQ(text::scrub(repeat("", "eyJ.", "")).find("<jwt>"), 0u);
    EXPECT_TRUE(unchanged(repeat("", "0123456789", "x")));
    EXPECT_TRUE(unchanged(repeat("", "deadbeef", "g")));
    EXPECT_TRUE(unchanged(repeat("", "1.", "")));
    EXPECT_TRUE(unchanged(repeat("", "a:", "")));
    EXPECT_EQ(text::scrub(repeat("/", "dir/", "file")), "<path>");
    EXPECT_TRUE(unchanged(repeat("", "Bearer ", "")));
    EXPECT_TRUE(unchanged(repeat("Bearer", " ", "x")));
}
