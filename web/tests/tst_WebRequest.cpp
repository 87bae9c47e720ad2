// What a request to the drawing page gets, decided from its head alone, and the token it must carry.
#include "web/WebRequest.h"
#include "web/WebToken.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

using namespace Qt::StringLiterals;

namespace {

// Feeds request heads, as plain bytes, to the parser and checks the answer chosen for them, then
// checks the token itself. A head goes through ParseHead first; only a complete one is passed on,
// to Judge with the token or to CheckHost with the desktop's own names. Judge puts the token
// before its other checks, so a request without it learns of no other fault. The token here has 24
// characters and ends in x; the near miss in the table ends in y.
const QByteArray Token = "abcdefghijklmnopqrstuvwx";

// Route counts only when Status is hsComplete; the other rows carry wrBadRequest there, and
// nothing compares it.
struct TCase {
    std::string Name;
    QByteArray Head; // "T" in the path stands for the token
    TWebHeadStatus Status;
    TWebRoute Route;
};

class Requests : public testing::TestWithParam<TCase> {};

TEST_P(Requests, ParseAndJudge) {
    const TCase& c = GetParam();
    QByteArray bytes = c.Head;
    // Two forms are replaced: /T/ inside a path, and /T before the space that ends the target, as
    // in the redirect case. The characters around it keep the T in GET and HTTP untouched.
    bytes.replace("/T/", "/" + Token + "/");
    bytes.replace("/T ", "/" + Token + " ");
    TWebRequestHead head;
    ASSERT_EQ(WebRequest::ParseHead(bytes, head), c.Status);
    if (c.Status != TWebHeadStatus::hsComplete)
        return;
    const TWebVerdict verdict = WebRequest::Judge(head, Token);
    EXPECT_EQ(verdict.Route, c.Route) << verdict.Reason.toStdString();
    // Whatever else is wrong, a request without the token learns only that.
    if (!bytes.contains(Token)) {
        // So DELETE /x/ and a POST with a body to /x/ give wrForbidden, not the method and size
        // answers that such requests get under the right token.
        EXPECT_EQ(verdict.Route, wrForbidden);
    }
}

// What the HTTP server hands on for an absolute target on a kept-alive connection: no path at all.
TEST(Requests, EmptyTargetIsForbidden) {
    TWebRequestHead head;
    head.Method = "GET";
    EXPECT_EQ(WebRequest::Judge(head, Token).Route, wrForbidden);
}

// RFC 6455's own example key.
const QByteArray Key = "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
// Connection lists two values, so the check has to find Upgrade within the list. The request line,
// Origin and the closing blank line are left to the cases.
const QByteArray Upgrade = "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nHost: 10.0.0.2:8717\r\n" + Key;
// Brings its own request line and Origin, so the cases built on it differ only in their version
// and key lines.
const QByteArray UpgradeWithoutKey = "GET /T/ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                     "Host: 10.0.0.2:8717\r\nOrigin: http://10.0.0.2:8717\r\n";

// Origin must name the same host and port as Host: 8718 against 8717 fails, while pc:1 against
// PC:1 passes because case does not count in host names. A wrong or missing version gives
// wrUpgradeRequired; a missing, doubled or badly padded key gives wrBadRequest. An upgrade at /T/
// is wrNotFound, and a plain GET at /T/ws is wrBadRequest. The row too_long has no end of head,
// yet must be hsInvalid and not hsIncomplete, or a reader would go on waiting for more bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, Requests,
    testing::Values(
        TCase{"page", "GET /T/ HTTP/1.1\r\nHost: a\r\n\r\n", TWebHeadStatus::hsComplete, wrAsset},
        TCase{"http_1_0", "GET /T/page.js HTTP/1.0\r\n\r\n", TWebHeadStatus::hsComplete, wrAsset},
        TCase{"head", "HEAD /T/page.css HTTP/1.1\r\n\r\n", TWebHeadStatus::hsComplete, wrAsset},
        TCase{"redirect", "GET /T HTTP/1.1\r\n\r\n", TWebHeadStatus::hsComplete, wrRedirect},
        TCase{"unknown_file", "GET /T/x HTTP/1.1\r\n\r\n", TWebHeadStatus::hsComplete, wrNotFound},
        TCase{"deeper", "GET /T/a/page.js HTTP/1.1\r\n\r\n", TWebHeadStatus::hsComplete, wrNotFound},
        TCase{"delete", "DELETE /T/ HTTP/1.1\r\n\r\n", TWebHeadStatus::hsComplete, wrMethodNotAllowed},
        TCase{"wrong_token", "GET /abcdefghijklmnopqrstuvwy/ HTTP/1.1\r\n\r\n", TWebHeadStatus::hsComplete, wrForbidden},
        TCase{"no_token", "GET /page.js HTTP/1.1\r\n\r\n", TWebHeadStatus::hsComplete, wrForbidden},
        TCase{"wrong_token_delete", "DELETE /x/ HTTP/1.1\r\n\r\n", TWebHeadStatus::hsComplete, wrForbidden},
        TCase{"upgrade", "GET /T/ws HTTP/1.1\r\n" + Upgrade + "Origin: http://10.0.0.2:8717\r\n\r\n",
              TWebHeadStatus::hsComplete, wrUpgrade},
        TCase{"upgrade_origin_case", "GET /T/ws HTTP/1.1\r\n" + Upgrade + "origin: HTTP://10.0.0.2:8717\r\n\r\n",
              TWebHeadStatus::hsComplete, wrForbidden},
        TCase{"upgrade_host_case", "GET /T/ws HTTP/1.1\r\nUpgrade: WebSocket\r\nConnection: upgrade\r\nHost: PC:1\r\n"
                                   "Origin: http://pc:1\r\n" + Key + "\r\n",
              TWebHeadStatus::hsComplete, wrUpgrade},
        TCase{"upgrade_version_8", UpgradeWithoutKey + "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
              TWebHeadStatus::hsComplete, wrUpgradeRequired},
        TCase{"upgrade_no_version", UpgradeWithoutKey + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
              TWebHeadStatus::hsComplete, wrUpgradeRequired},
        TCase{"upgrade_no_key", UpgradeWithoutKey + "Sec-WebSocket-Version: 13\r\n\r\n", TWebHeadStatus::hsComplete,
              wrBadRequest},
        TCase{"upgrade_key_of_15_bytes", UpgradeWithoutKey + "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=\r\n\r\n",
              TWebHeadStatus::hsComplete, wrBadRequest},
        TCase{"upgrade_key_not_base64", UpgradeWithoutKey + "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZ!==\r\n\r\n",
              TWebHeadStatus::hsComplete, wrBadRequest},
        TCase{"upgrade_two_keys", UpgradeWithoutKey + Key + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
              TWebHeadStatus::hsComplete, wrBadRequest},
        TCase{"upgrade_no_origin", "GET /T/ws HTTP/1.1\r\n" + Upgrade + "\r\n", TWebHeadStatus::hsComplete, wrForbidden},
        TCase{"upgrade_other_port", "GET /T/ws HTTP/1.1\r\n" + Upgrade + "Origin: http://10.0.0.2:8718\r\n\r\n",
              TWebHeadStatus::hsComplete, wrForbidden},
        TCase{"upgrade_other_host", "GET /T/ws HTTP/1.1\r\n" + Upgrade + "Origin: http://10.0.0.3:8717\r\n\r\n",
              TWebHeadStatus::hsComplete, wrForbidden},
        TCase{"upgrade_wrong_token", "GET /abcdefghijklmnopqrstuvwy/ws HTTP/1.1\r\n" + Upgrade +
                                         "Origin: http://10.0.0.2:8717\r\n\r\n",
              TWebHeadStatus::hsComplete, wrForbidden},
        TCase{"upgrade_elsewhere", "GET /T/ HTTP/1.1\r\n" + Upgrade + "Origin: http://10.0.0.2:8717\r\n\r\n",
              TWebHeadStatus::hsComplete, wrNotFound},
        TCase{"socket_address_without_upgrade", "GET /T/ws HTTP/1.1\r\n\r\n", TWebHeadStatus::hsComplete, wrBadRequest},
        TCase{"incomplete", "GET /T/ HTTP/1.1\r\nHost: a\r\n", TWebHeadStatus::hsIncomplete, wrBadRequest},
        TCase{"bare_line_feeds", "GET /T/ HTTP/1.1\nHost: a\n\r\n\r\n", TWebHeadStatus::hsInvalid, wrBadRequest},
        TCase{"folded_header", "GET /T/ HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", TWebHeadStatus::hsInvalid, wrBadRequest},
        TCase{"no_version", "GET /T/\r\n\r\n", TWebHeadStatus::hsInvalid, wrBadRequest},
        TCase{"absolute_target", "GET http://a/T/ HTTP/1.1\r\n\r\n", TWebHeadStatus::hsComplete, wrAsset},
        TCase{"absolute_target_without_host", "GET http:///T/ HTTP/1.1\r\n\r\n", TWebHeadStatus::hsInvalid, wrBadRequest},
        TCase{"other_scheme", "GET https://a/T/ HTTP/1.1\r\n\r\n", TWebHeadStatus::hsInvalid, wrBadRequest},
        TCase{"body", "POST /T/ HTTP/1.1\r\nContent-Length: 5\r\n\r\n", TWebHeadStatus::hsComplete, wrContentTooLarge},
        TCase{"chunked_body", "GET /T/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", TWebHeadStatus::hsComplete,
              wrContentTooLarge},
        TCase{"body_without_token", "POST /x/ HTTP/1.1\r\nContent-Length: 5\r\n\r\n", TWebHeadStatus::hsComplete, wrForbidden},
        TCase{"http_2", "GET /T/ HTTP/2\r\n\r\n", TWebHeadStatus::hsInvalid, wrBadRequest},
        TCase{"too_long", "GET /T/ HTTP/1.1\r\nX: " + QByteArray(WebRequest::MaxHeadBytes, 'x'),
              TWebHeadStatus::hsInvalid, wrBadRequest}),
    [](const testing::TestParamInfo<TCase>& Info) { return Info.param.Name; });

// A head's end is found wherever the bytes are cut, and searching on from where the last search
// stopped finds the same end as searching the whole.
TEST(WebRequest, HeadEndAcrossChunks) {
    for (const QByteArray& head : {QByteArray("GET /T/ HTTP/1.1\r\nHost: a\r\n\r\nrest"), QByteArray("GET / HTTP/1.1\n\nrest"),
                                  QByteArray("GET / HTTP/1.1\nHost: a\n\r\nrest")}) {
        const qsizetype whole = WebRequest::HeadEnd(head);
        // HeadEnd gives the offset just past the blank line. The first head has 33 bytes including
        // rest, so its result is 29.
        ASSERT_EQ(whole, head.size() - 4) << head.constData();
        for (qsizetype cut = 1; cut < head.size(); ++cut) {
            qsizetype scanned = 0;
            qsizetype found = -1;
            while (scanned < head.size() && found < 0) {
                const qsizetype have = std::min(scanned + cut, head.size());
                // The end can be the three bytes LF CR LF, of which two may lie in the part
                // already searched, so the search steps back by two. In chunks of 28 the first
                // head is cut after the LF and CR at offsets 26 and 27: searching on from 26 finds
                // the end at 29, while starting at 28 would miss it. The max keeps the start from
                // falling below 0.
                found = WebRequest::HeadEnd(QByteArrayView(head).first(have), std::max<qsizetype>(scanned - 2, 0));
                scanned = have;
            }
            EXPECT_EQ(found, whole) << head.constData() << " in chunks of " << cut;
        }
    }
    // A head whose lines end in bare line feeds ends, and is malformed, so that it is answered at once.
    TWebRequestHead parsed;
    EXPECT_EQ(WebRequest::ParseHead("GET /T/ HTTP/1.1\nHost: a\n\n", parsed), TWebHeadStatus::hsInvalid);
}

struct THostCase {
    std::string Name;
    QByteArray Head;
    std::optional<TWebRoute> Route; // nothing: the request goes on
};

class Hosts : public testing::TestWithParam<THostCase> {};

TEST_P(Hosts, OnlyThisDesktopsNames) {
    // Own names are stored bare: lower case, no port, no brackets, no final dot. CheckHost has to
    // bring the Host value to that form, so that Desk.Local.:80 matches desk.local and
    // [fd00::1]:8717 matches fd00::1.
    const QSet<QByteArray> own{"192.168.1.20", "fd00::1", "desk", "desk.local", "localhost", "127.0.0.1"};
    TWebRequestHead head;
    ASSERT_EQ(WebRequest::ParseHead(GetParam().Head, head), TWebHeadStatus::hsComplete);
    const std::optional<TWebVerdict> verdict = WebRequest::CheckHost(head, own);
    // This has to be an ASSERT: it ends the test when only one side has a value, and the check
    // below dereferences Route.
    ASSERT_EQ(verdict.has_value(), GetParam().Route.has_value());
    if (verdict) {
        EXPECT_EQ(verdict->Route, *GetParam().Route);
    }
}

// A name has to match as a whole, so desk.local.evil.example is turned away although it begins
// with an own name. The host in an absolute target wins over the Host header both ways: desk in
// the target passes with Host: x, and a strange name fails with Host: desk. Leaving Host out is
// accepted from HTTP/1.0 but not from 1.1, and two Host lines are refused even when they agree.
INSTANTIATE_TEST_SUITE_P(
    Table, Hosts,
    testing::Values(THostCase{"address_and_port", "GET / HTTP/1.1\r\nHost: 192.168.1.20:8717\r\n\r\n", std::nullopt},
                    THostCase{"ipv6", "GET / HTTP/1.1\r\nHost: [fd00::1]:8717\r\n\r\n", std::nullopt},
                    THostCase{"local_name_any_case", "GET / HTTP/1.1\r\nHost: Desk.Local.:80\r\n\r\n", std::nullopt},
                    THostCase{"http_1_0_without_host", "GET / HTTP/1.0\r\n\r\n", std::nullopt},
                    THostCase{"other_name", "GET / HTTP/1.1\r\nHost: evil.example:8717\r\n\r\n", wrMisdirected},
                    THostCase{"own_name_as_suffix", "GET / HTTP/1.1\r\nHost: desk.local.evil.example\r\n\r\n", wrMisdirected},
                    THostCase{"no_host", "GET / HTTP/1.1\r\n\r\n", wrBadRequest},
                    THostCase{"two_hosts", "GET / HTTP/1.1\r\nHost: desk\r\nHost: desk\r\n\r\n", wrBadRequest},
                    THostCase{"empty_host", "GET / HTTP/1.1\r\nHost: \r\n\r\n", wrMisdirected},
                    THostCase{"absolute_target_names_the_host", "GET http://evil.example/ HTTP/1.1\r\nHost: desk\r\n\r\n",
                              wrMisdirected},
                    THostCase{"absolute_target_own_name", "GET http://desk:8717/x HTTP/1.1\r\nHost: x\r\n\r\n", std::nullopt}),
    [](const testing::TestParamInfo<THostCase>& Info) { return Info.param.Name; });

// The path // has an empty part where the token belongs, which would equal an empty token. Judge
// therefore has to refuse when it is given no token, rather than rely on the comparison.
TEST(WebRequest, NoTokenOpensNothing) {
    TWebRequestHead head;
    ASSERT_EQ(WebRequest::ParseHead("GET // HTTP/1.1\r\n\r\n", head), TWebHeadStatus::hsComplete);
    EXPECT_EQ(WebRequest::Judge(head, QByteArray()).Route, wrForbidden);
}

TEST(WebRequest, PageUrls) {
    // An IPv6 address needs brackets, or its colons would run into the port's. The port is written
    // even when it is 80, and the slash at the end avoids the redirect that the bare token path
    // gets.
    EXPECT_EQ(WebRequest::PageUrl(u"192.168.1.20"_s, 8717, Token), u"http://192.168.1.20:8717/"_s + QString::fromLatin1(Token) + u'/');
    EXPECT_EQ(WebRequest::PageUrl(u"fd00::1"_s, 80, Token), u"http://[fd00::1]:80/"_s + QString::fromLatin1(Token) + u'/');
}

TEST(WebToken, NewTokensAreWellFormedAndDiffer) {
    std::set<QByteArray> seen;
    for (int i = 0; i < 200; ++i) {
        const QByteArray token = WebToken::New();
        EXPECT_TRUE(WebToken::IsWellFormed(token)) << token.constData();
        EXPECT_EQ(QByteArray::fromBase64(token, QByteArray::Base64UrlEncoding).size(), WebToken::RandomBytes);
        seen.insert(token);
    }
    // The set drops duplicates, so 200 entries mean that no token came twice.
    EXPECT_EQ(seen.size(), 200u);
    // Refused are 23 characters, 24 characters ending in padding, and 24 with / and +, which
    // belong to plain base64 and not to its form for URLs.
    EXPECT_FALSE(WebToken::IsWellFormed("abcdefghijklmnopqrstuvw"));
    EXPECT_FALSE(WebToken::IsWellFormed("abcdefghijklmnopqrstuvw="));
    EXPECT_FALSE(WebToken::IsWellFormed("abcdefghijklmnopqrstuv/+"));
}

TEST(WebToken, Comparisons) {
    EXPECT_TRUE(WebToken::Equal("abc", "abc"));
    EXPECT_FALSE(WebToken::Equal("abc", "abd"));
    // A token that is only the beginning of the other must not match: the lengths have to agree as
    // well as the bytes.
    EXPECT_FALSE(WebToken::Equal("abc", "ab"));
    EXPECT_TRUE(WebToken::Equal("", ""));
    EXPECT_TRUE(WebToken::SameCode(u"4711"_s, u"4711"_s));
    EXPECT_FALSE(WebToken::SameCode(u"4711"_s, u"47110"_s));
    // A null code must not pass for a real one.
    EXPECT_FALSE(WebToken::SameCode(u"4711"_s, QString()));
}

} // namespace
