#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// The HTTP side of the drawing page as pure functions: reading a request's head, deciding what it
// gets, and the headers every answer carries. The server only moves bytes.
namespace WebRequest {

// A longer head is refused before it is read whole: the page's requests are a few hundred bytes.
constexpr qsizetype MaxHeadBytes = 8192;

} // namespace WebRequest

struct TWebRequestHead {
    QByteArray Method;
    QByteArray Path; // without the query
    QList<QPair<QByteArray, QByteArray>> Headers;

    // The first header of that name (compared without case), or a null array.
    QByteArray Header(QByteArrayView Name) const;
};

enum class TWebHeadStatus { hsIncomplete, hsComplete, hsInvalid };

enum TWebRoute : std::uint8_t {
    wrForbidden,        // 403: not the current token, or an upgrade from another origin
    wrNotFound,         // 404
    wrMethodNotAllowed, // 405
    wrBadRequest,       // 400
    wrRedirect,         // 301 to the page's address with its trailing slash
    wrAsset,            // 200 with one of the page's files
    wrUpgrade,          // hand the connection to the WebSocket server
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

// Reads a request head from the start of Bytes (request line and headers up to the blank line).
// hsIncomplete while the blank line has not arrived and Bytes is below MaxHeadBytes.
TWebHeadStatus ParseHead(const QByteArray& Bytes, TWebRequestHead& Head);

// What a request gets from a desktop whose current token is Token. The token is looked at first:
// whatever else is wrong, a request without it learns nothing but 403.
TWebVerdict Judge(const TWebRequestHead& Head, QByteArrayView Token);

// True when Origin is exactly http:// and the Host header (a page on this desktop, reached by the
// address the browser used).
bool OriginMatchesHost(QByteArrayView Origin, QByteArrayView Host);

// The headers every answer carries: no caching, no referrer, no sniffing, and a content policy that
// lets the page load only its own script and style and talk only to its own WebSocket.
QList<QPair<QByteArray, QByteArray>> SecurityHeaders();

// A whole answer with Connection: close, for the requests the server answers before any HTTP
// machinery sees them.
QByteArray PlainResponse(int Status, const QByteArray& Reason);
// What a person sees for 403: that the address is old or wrong and where the right one is. It says
// nothing of why, so that it tells a guesser nothing.
QByteArray ForbiddenPage();

// The page's address on one host and port.
QString PageUrl(const QString& Host, quint16 Port, const QByteArray& Token);

} // namespace WebRequest
