#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>

#include <optional>

// The HTTP side of the drawing page as pure functions: reading a request's head, deciding what it
// gets, and the headers every answer carries. The server only moves bytes.
namespace WebRequest {

// A longer head is refused before it is read whole: the page's requests are a few hundred bytes.
constexpr qsizetype MaxHeadBytes = 8192;

} // namespace WebRequest

struct TWebRequestHead {
    QByteArray Method;
    QByteArray Path; // without the query
    QByteArray Version; // "HTTP/1.1" or "HTTP/1.0"
    // The host of an absolute target ("GET http://host:port/path"), else empty.
    QByteArray Authority;
    QList<QPair<QByteArray, QByteArray>> Headers;

    // The first header of that name (compared without case), or a null array.
    QByteArray Header(QByteArrayView Name) const;
    // How many headers of that name the head has.
    int HeaderCount(QByteArrayView Name) const;
    // The host asked for: an absolute target's, else the Host header's (null when neither).
    QByteArray RequestedHost() const { return Authority.isEmpty() ? Header("Host") : Authority; }
};

enum class TWebHeadStatus { hsIncomplete, hsComplete, hsInvalid };

enum TWebRoute : std::uint8_t {
    wrForbidden,        // 403: not the current token, or an upgrade from another origin
    wrNotFound,         // 404
    wrMethodNotAllowed, // 405
    wrBadRequest,       // 400
    wrRedirect,         // 301 to the page's address with its trailing slash
    wrAsset,            // 200 with one of the page's files
    wrUpgrade,          // answer the WebSocket handshake and hand the connection to the page's socket
    wrUpgradeRequired,  // 426: a WebSocket version other than 13
    wrMisdirected,      // 421: a Host that is none of this desktop's names
    wrContentTooLarge,  // 413: a request with a body, which no request to the page has
};

struct TWebVerdict {
    TWebRoute Route = wrBadRequest;
    // wrAsset: the file's resource path; wrRedirect: where to.
    QString Target;
    QByteArray ContentType;
    // Why it was refused, for the log.
    QString Reason;
};

namespace WebRequest {

// Where the head that starts Bytes ends (just past its empty line), or -1 while it has not arrived.
// Only what lies from From on is searched for the end, so that a head arriving a byte at a time is
// scanned once in all rather than once per byte. A line ending in a bare line feed ends a head too,
// so that such a head is answered (400) at once instead of waiting for a line end that never comes.
qsizetype HeadEnd(QByteArrayView Bytes, qsizetype From = 0);

// Reads a request head from the start of Bytes (request line and headers up to the empty line).
// hsIncomplete while the empty line has not arrived and Bytes is below MaxHeadBytes.
TWebHeadStatus ParseHead(const QByteArray& Bytes, TWebRequestHead& Head);

// What a request gets from a desktop whose current token is Token. The token is looked at first:
// whatever else is wrong, a request without it learns nothing but 403.
TWebVerdict Judge(const TWebRequestHead& Head, QByteArrayView Token);

// Whether the request names this desktop: a HTTP/1.1 request must carry exactly one Host (400
// otherwise), and any Host must be one of OwnNames, compared without case and without its port
// (421 otherwise), so that a page of another site whose name was pointed at this desktop's address
// is not served. Nothing when the request may go on.
std::optional<TWebVerdict> CheckHost(const TWebRequestHead& Head, const QSet<QByteArray>& OwnNames);

// The host name part of a Host header: without the port and the brackets of an IPv6 address, in lower
// case and without a trailing dot.
QByteArray HostName(QByteArrayView Host);

// True when Origin is exactly http:// and the Host header (a page on this desktop, reached by the
// address the browser used).
bool OriginMatchesHost(QByteArrayView Origin, QByteArrayView Host);

// The headers every answer carries: no caching, no referrer, no sniffing, and a content policy that
// lets the page load only its own script and style and talk only to its own WebSocket.
QList<QPair<QByteArray, QByteArray>> SecurityHeaders();

// A whole answer with the security headers, Extra and Connection: close: the server answers one
// request per connection. A HEAD request gets the same head without the body.
QByteArray Response(int Status, QByteArrayView Reason, QByteArrayView ContentType, const QByteArray& Body,
                    bool HeadOnly = false, const QList<QPair<QByteArray, QByteArray>>& Extra = {});
// A short answer for people with the status alone (403 gets ForbiddenPage).
QByteArray PlainResponse(int Status, const QByteArray& Reason);
// What a person sees for 403: that the address is old or wrong and where the right one is. It says
// nothing of why, so that it tells a guesser nothing.
QByteArray ForbiddenPage();

// The page's address on one host and port.
QString PageUrl(const QString& Host, quint16 Port, const QByteArray& Token);

} // namespace WebRequest
