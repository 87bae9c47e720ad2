/*
 * Reads one HTTP request and builds its answer without keeping any state between calls. ParseHead
 * turns the received bytes into a TWebRequestHead, whose fields mean something only after
 * hsComplete. CheckHost and Judge each look at that head independently and return a verdict;
 * neither calls the other, so a caller has to run both. Judge's order of tests decides which
 * refusal a request with several faults gets. Response and PlainResponse then produce the bytes to
 * send.
 */
#include "web/WebRequest.h"

#include "web/WebSocketFrames.h"
#include "web/WebToken.h"

#include <QUrl>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

bool IsTokenChar(char C) {
    // RFC 9110 tchar: what a method or a header name may hold.
    static constexpr QByteArrayView Others = "!#$%&'*+-.^_`|~";
    return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || Others.contains(C);
}

// An empty text is no token, and neither is one with a space in it, so "Host : a" fails as a
// header name.
bool IsToken(QByteArrayView Text) {
    if (Text.isEmpty())
        return false;
    for (const char c : Text) {
        if (!IsTokenChar(c))
            return false;
    }
    return true;
}

// Whether a comma-separated header value holds Word, without case.
bool ListHas(QByteArrayView Value, QByteArrayView Word) {
    // Whole elements are compared, not substrings: "keep-alive, Upgrade" holds "upgrade", while
    // "upgrade-x" does not.
    for (const QByteArray& part : Value.toByteArray().split(',')) {
        if (part.trimmed().compare(Word, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

TWebVerdict Refuse(TWebRoute Route, const QString& Reason) {
    TWebVerdict verdict;
    verdict.Route = Route;
    verdict.Reason = Reason;
    return verdict;
}

} // namespace

QByteArray TWebRequestHead::Header(QByteArrayView Name) const {
    for (const auto& [name, value] : Headers) {
        if (name.compare(Name, Qt::CaseInsensitive) == 0)
            return value;
    }
    // Null marks an absent header; Judge and CheckHost test for it with isNull.
    return {};
}

// Header gives only the first match, so a repeated header shows up only in this count.
int TWebRequestHead::HeaderCount(QByteArrayView Name) const {
    return int(std::count_if(Headers.begin(), Headers.end(),
                             [&](const auto& Header) { return Header.first.compare(Name, Qt::CaseInsensitive) == 0; }));
}

namespace WebRequest {

qsizetype HeadEnd(QByteArrayView Bytes, qsizetype From) {
    // The empty line is a line feed after a line feed, with or without a carriage return between.
    for (qsizetype i = std::max<qsizetype>(From, 1); i < Bytes.size(); ++i) {
        if (Bytes[i] != '\n')
            continue;
        // Looking back two bytes also finds an empty line that straddles From. In "A\r\n\r\n" the
        // line feed at index 4 follows "\n\r", so the head ends at 5.
        if (Bytes[i - 1] == '\n' || (i >= 2 && Bytes[i - 1] == '\r' && Bytes[i - 2] == '\n'))
            return i + 1;
    }
    return -1;
}

TWebHeadStatus ParseHead(const QByteArray& Bytes, TWebRequestHead& Head) {
    const qsizetype end = HeadEnd(Bytes);
    // With no empty line, 8191 bytes may still grow into a head but 8192 may not, which bounds
    // what a caller has to buffer. A head that ends at exactly 8192 is still accepted.
    if (end < 0)
        return Bytes.size() >= MaxHeadBytes ? TWebHeadStatus::hsInvalid : TWebHeadStatus::hsIncomplete;
    if (end > MaxHeadBytes)
        return TWebHeadStatus::hsInvalid;
    // The lines before the empty one; each must end in CR LF.
    const QByteArray lead = Bytes.left(end);
    if (!lead.endsWith("\r\n\r\n"))
        return TWebHeadStatus::hsInvalid; // a bare line feed
    // Dropping the last four bytes leaves the last line without its carriage return while the
    // earlier ones keep theirs, so the test below exempts the last line. "GET / HTTP/1.1\r\nHost:
    // a\r\n\r\n" gives "GET / HTTP/1.1\r" and "Host: a".
    const QList<QByteArray> lines = lead.chopped(4).split('\n');
    // Clears what an earlier call left, since headers are appended. Returns before this point
    // leave Head untouched; an hsInvalid after it may leave Head partly filled.
    Head = TWebRequestHead();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (!line.endsWith('\r') && i + 1 < lines.size())
            return TWebHeadStatus::hsInvalid; // a bare line feed
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.contains('\r') || line.contains('\0'))
            return TWebHeadStatus::hsInvalid;
        if (i == 0) {
            const QList<QByteArray> parts = line.split(' ');
            // Exactly one space between the parts: "GET  / HTTP/1.1" with two spaces splits into
            // four and is refused.
            if (parts.size() != 3 || !IsToken(parts[0]) || !(parts[2] == "HTTP/1.1" || parts[2] == "HTTP/1.0"))
                return TWebHeadStatus::hsInvalid;
            QByteArray target = parts[1];
            // The absolute form (what a proxy is sent) names the host in the target itself.
            constexpr QByteArrayView scheme = "http://";
            if (target.size() > scheme.size() && QByteArrayView(target).first(scheme.size()).compare(scheme, Qt::CaseInsensitive) == 0) {
                const qsizetype path = target.indexOf('/', scheme.size());
                Head.Authority = target.mid(scheme.size(), path < 0 ? -1 : path - scheme.size());
                target = path < 0 ? QByteArray("/") : target.mid(path);
                if (Head.Authority.isEmpty())
                    return TWebHeadStatus::hsInvalid;
            }
            // Turns away the other target forms, "*" and the "host:port" of CONNECT.
            if (!target.startsWith('/'))
                return TWebHeadStatus::hsInvalid;
            Head.Method = parts[0];
            Head.Version = parts[2];
            // Judge compares whole path segments, so "/abc/page.js?v=2" has to be stored as
            // "/abc/page.js".
            const qsizetype query = target.indexOf('?');
            Head.Path = query < 0 ? target : target.left(query);
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !IsToken(QByteArrayView(line).first(colon)))
            return TWebHeadStatus::hsInvalid; // folded lines included: they start with a space
        Head.Headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    return TWebHeadStatus::hsComplete;
}

TWebVerdict Judge(const TWebRequestHead& Head, QByteArrayView Token) {
    // "/TOKEN/rest": the token is the first segment, and nothing else is read until it matched.
    const QByteArrayView path(Head.Path);
    // An absolute or empty target names no token either.
    if (!path.startsWith('/'))
        return Refuse(wrForbidden, u"no valid token"_s);
    // "/abc/page.js" has its second slash at 4, giving first "abc" and rest "page.js". "/abc" has
    // none, which later leads to the redirect.
    const qsizetype slash = path.indexOf('/', 1);
    const QByteArrayView first = slash < 0 ? path.sliced(1) : path.sliced(1, slash - 1);
    // An empty Token admits nobody; without that test it could match the empty first segment of
    // "/".
    if (Token.isEmpty() || !WebToken::Equal(first, Token))
        return Refuse(wrForbidden, u"no valid token"_s);
    const QByteArrayView rest = slash < 0 ? QByteArrayView() : path.sliced(slash + 1);
    // No request to the page has a body; one that has would only be read to be thrown away.
    const QByteArray length = Head.Header("Content-Length");
    // Only a missing Content-Length or a literal "0" passes; Transfer-Encoding is refused whatever
    // its value.
    if (Head.HeaderCount("Transfer-Encoding") > 0 || (!length.isNull() && length != "0"))
        return Refuse(wrContentTooLarge, u"a request with a body"_s);
    const bool upgrade = Head.Header("Upgrade").compare("websocket", Qt::CaseInsensitive) == 0;

    if (rest == "ws") {
        if (!upgrade || !ListHas(Head.Header("Connection"), "upgrade"))
            return Refuse(wrBadRequest, u"the socket's address without a WebSocket upgrade"_s);
        if (Head.Method != "GET")
            return Refuse(wrMethodNotAllowed, u"an upgrade by %1"_s.arg(QString::fromLatin1(Head.Method)));
        // Browsers let a page open a WebSocket to another site, so the origin has to be compared
        // here. A missing Origin is refused too.
        if (!OriginMatchesHost(Head.Header("Origin"), Head.Header("Host")))
            return Refuse(wrForbidden, u"an upgrade from origin \"%1\" for host \"%2\""_s.arg(
                                           QString::fromLatin1(Head.Header("Origin")),
                                           QString::fromLatin1(Head.Header("Host"))));
        // The version is cut to 16 bytes because the client's text goes into the reason.
        if (Head.Header("Sec-WebSocket-Version") != "13")
            return Refuse(wrUpgradeRequired, u"an upgrade for WebSocket version \"%1\""_s.arg(
                                                 QString::fromLatin1(Head.Header("Sec-WebSocket-Version").left(16))));
        if (Head.HeaderCount("Sec-WebSocket-Key") != 1 || !WebSocketFrames::IsValidKey(Head.Header("Sec-WebSocket-Key")))
            return Refuse(wrBadRequest, u"an upgrade without a valid Sec-WebSocket-Key"_s);
        TWebVerdict verdict;
        verdict.Route = wrUpgrade;
        return verdict;
    }
    if (upgrade)
        return Refuse(wrNotFound, u"an upgrade to another address"_s);

    TWebVerdict verdict;
    if (slash < 0) {
        verdict.Route = wrRedirect;
        // A relative target: resolved against "/abc", "abc/" gives "/abc/" on whatever host and
        // port the browser used.
        verdict.Target = QString::fromLatin1(Token) + u'/';
    } else if (rest.isEmpty() || rest == "index.html") {
        // Resource paths are constants picked by exact name and never built from the request, so a
        // path such as "../x" ends in the 404 below.
        verdict.Route = wrAsset;
        verdict.Target = u":/web/index.html"_s;
        verdict.ContentType = "text/html; charset=utf-8";
    } else if (rest == "page.js") {
        verdict.Route = wrAsset;
        verdict.Target = u":/web/page.js"_s;
        verdict.ContentType = "text/javascript; charset=utf-8";
    } else if (rest == "pairing.js") {
        verdict.Route = wrAsset;
        verdict.Target = u":/web/pairing.js"_s;
        verdict.ContentType = "text/javascript; charset=utf-8";
    } else if (rest == "page.css") {
        verdict.Route = wrAsset;
        verdict.Target = u":/web/page.css"_s;
        verdict.ContentType = "text/css; charset=utf-8";
    } else {
        return Refuse(wrNotFound, u"no such file"_s);
    }
    // Tested after the name, so a POST to an unknown file gets 404 and one to a known file 405.
    if (Head.Method != "GET" && Head.Method != "HEAD")
        return Refuse(wrMethodNotAllowed, u"method %1"_s.arg(QString::fromLatin1(Head.Method)));
    return verdict;
}

QByteArray HostName(QByteArrayView Host) {
    QByteArray name = Host.trimmed().toByteArray().toLower();
    if (name.startsWith('[')) {
        const qsizetype close = name.indexOf(']');
        return close < 0 ? QByteArray() : name.mid(1, close - 1);
    }
    // The port goes before the dot, because the dot stands in front of it: "Desk.local.:8080"
    // becomes "desk.local." and then "desk.local". "[::1]:8080" was handled above and gives "::1".
    const qsizetype colon = name.indexOf(':');
    if (colon >= 0)
        name.truncate(colon);
    if (name.endsWith('.'))
        name.chop(1);
    return name;
}

std::optional<TWebVerdict> CheckHost(const TWebRequestHead& Head, const QSet<QByteArray>& OwnNames) {
    const int hosts = Head.HeaderCount("Host");
    if (hosts > 1 || (hosts == 0 && Head.Version == "HTTP/1.1"))
        return Refuse(wrBadRequest, hosts > 1 ? u"two Host headers"_s : u"no Host header"_s);
    // An absolute target's host is the one asked for, whatever the Host header says.
    const QByteArray host = Head.RequestedHost();
    // OwnNames must hold names in the form HostName gives, lower case and without brackets. An
    // HTTP/1.0 request that names no host has nothing to compare and goes on.
    if (!host.isNull() && !OwnNames.contains(HostName(host)))
        return Refuse(wrMisdirected, u"a request for host \"%1\""_s.arg(QString::fromLatin1(host)));
    return std::nullopt;
}

bool OriginMatchesHost(QByteArrayView Origin, QByteArrayView Host) {
    constexpr QByteArrayView scheme = "http://";
    if (Host.isEmpty() || Origin.size() != scheme.size() + Host.size() || !Origin.startsWith(scheme))
        return false;
    // Host names compare without case; a browser writes them in lower case anyway.
    return Origin.sliced(scheme.size()).compare(Host, Qt::CaseInsensitive) == 0;
}

// The page's address contains the token, so a referrer sent to another site would carry the token
// with it.
QList<QPair<QByteArray, QByteArray>> SecurityHeaders() {
    return {
        {"Cache-Control", "no-store"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Cross-Origin-Opener-Policy", "same-origin"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
        {"Content-Security-Policy", "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                                    "img-src 'self' data:; base-uri 'none'; form-action 'none'; "
                                    "frame-ancestors 'none'"},
    };
}

QByteArray Response(int Status, QByteArrayView Reason, QByteArrayView ContentType, const QByteArray& Body,
                    bool HeadOnly, const QList<QPair<QByteArray, QByteArray>>& Extra) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(Status) + ' ' + Reason.toByteArray() + "\r\n";
    // Names and values are written as they are, so Extra must not contain line breaks.
    for (const auto& [name, value] : SecurityHeaders() + Extra)
        out += name + ": " + value + "\r\n";
    out += "Content-Type: " + ContentType.toByteArray() + "\r\n";
    // Counts the body even when HeadOnly leaves it out, as HTTP expects of an answer to HEAD.
    out += "Content-Length: " + QByteArray::number(Body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!HeadOnly)
        out += Body;
    return out;
}

QByteArray PlainResponse(int Status, const QByteArray& Reason) {
    if (Status == 403)
        return Response(Status, Reason, "text/html; charset=utf-8", ForbiddenPage());
    return Response(Status, Reason, "text/plain; charset=utf-8", QByteArray::number(Status) + ' ' + Reason + '\n');
}

QByteArray ForbiddenPage() {
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>Zelvane</title></head>\n"
           "<body><h1>This address is old or wrong</h1>\n"
           "<p>Scan the code on the desktop again: press &ldquo;Phone&rdquo; there to show it.</p></body></html>\n";
}

QString PageUrl(const QString& Host, quint16 Port, const QByteArray& Token) {
    const QString host = Host.contains(u':') ? u'[' + Host + u']' : Host;
    return u"http://%1:%2/%3/"_s.arg(host).arg(Port).arg(QString::fromLatin1(Token));
}

} // namespace WebRequest
