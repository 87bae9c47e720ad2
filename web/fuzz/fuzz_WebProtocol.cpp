// Feeds what a browser could send the desktop: the input is read as one WebSocket message from a page
// (and, when it decodes as an Action, its payload as the app protocol reads it), as a message from a
// desktop, as an HTTP request head, and as the WebSocket frames a client sends (at once, and again cut
// where the first byte says). Whatever decodes must encode back to the same bytes; a request without
// the token must never get further than 403; the frame reader says the same however its bytes are cut,
// and nothing after a fault or a close.
#include "web/WebProtocol.h"
#include "web/WebRequest.h"
#include "web/WebSocketFrames.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const QByteArray bytes(reinterpret_cast<const char*>(Data), qsizetype(Size));

    const TWebMessage page = WebProtocol::DecodePageMessage(bytes);
    switch (page.Type) {
    case 0:
        if (page.Reason.isEmpty())
            std::abort();
        break;
    case wtHello:
        if (page.Hello.Version == WebProtocol::Version && WebProtocol::EncodeHello(page.Hello) != bytes)
            std::abort();
        break;
    case wtAction: {
        if (WebProtocol::EncodeAction(page.Action) != bytes)
            std::abort();
        const TAppMessage message = AppProtocol::DecodeStream(WebProtocol::ActionHint(page.Action.Kind), page.Action.Payload);
        if (message.Kind == TAppMessageKind::amIgnored && message.Reason.isEmpty())
            std::abort();
        break;
    }
    case wtShare:
        if (WebProtocol::EncodeShare(page.Share) != bytes)
            std::abort();
        break;
    case wtConfirm:
        if (WebProtocol::EncodeConfirm(page.Proof) != bytes)
            std::abort();
        break;
    case wtPageSealed:
        // What a sealed message holds is read as a page message once its tag holds: never a Sealed.
        if (WebProtocol::EncodeSealed(wtPageSealed, page.Sealed) != bytes || page.Sealed.Message.isEmpty() ||
            page.Sealed.Tag.size() != WebProtocol::TagBytes)
            std::abort();
        (void)WebProtocol::DecodePageMessage(page.Sealed.Message);
        break;
    default:
        std::abort(); // a page's decoder gives nothing else
    }

    const TWebMessage desktop = WebProtocol::DecodeDesktopMessage(bytes);
    QByteArray again;
    switch (desktop.Type) {
    case 0:
        break;
    case wtWelcome:
        // A name above the Welcome's limit is cut when encoded; only a name within it must come back.
        if (desktop.Welcome.DesktopName.size() <= WebProtocol::MaxNameCharacters)
            again = WebProtocol::EncodeWelcome(desktop.Welcome);
        else
            again = bytes;
        break;
    case wtAck:
        again = WebProtocol::EncodeAck(desktop.AckSeq);
        break;
    case wtSurface:
        again = WebProtocol::EncodeSurface(desktop.Surface);
        break;
    case wtRefused:
        again = WebProtocol::EncodeRefused(desktop.Refused);
        break;
    case wtNotTaken:
        again = WebProtocol::EncodeNotTaken(desktop.NotTaken);
        break;
    case wtChallenge:
        again = WebProtocol::EncodeChallenge(desktop.Challenge);
        break;
    case wtProof:
        again = WebProtocol::EncodeProof(desktop.Proof);
        break;
    case wtDesktopSealed:
        again = WebProtocol::EncodeSealed(wtDesktopSealed, desktop.Sealed);
        break;
    default:
        std::abort();
    }
    if (desktop.Type != 0 && again != bytes)
        std::abort();

    TWebRequestHead head;
    if (WebRequest::ParseHead(bytes, head) == TWebHeadStatus::hsComplete) {
        static const QByteArray token = "abcdefghijklmnopqrstuvwx";
        const TWebVerdict verdict = WebRequest::Judge(head, token);
        if (!head.Path.startsWith("/" + token) && verdict.Route != wrForbidden)
            std::abort();
        if (verdict.Route == wrUpgrade && !WebRequest::OriginMatchesHost(head.Header("Origin"), head.Header("Host")))
            std::abort();
    }

    // Messages are kept small here, so that the limit is met as often as the rest.
    TWebSocketReader whole(4096), pieces(4096);
    const std::vector<TWebSocketEvent> events = whole.Feed(bytes);
    std::vector<TWebSocketEvent> pieced;
    const qsizetype cut = Size > 0 ? qsizetype(Data[0]) % qsizetype(Size) : 0;
    for (const QByteArrayView piece : {QByteArrayView(bytes).first(cut), QByteArrayView(bytes).sliced(cut)}) {
        for (TWebSocketEvent& event : pieces.Feed(piece))
            pieced.push_back(std::move(event));
    }
    if (pieced.size() != events.size())
        std::abort();
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (pieced[i].Kind != events[i].Kind || pieced[i].Payload != events[i].Payload || pieced[i].Code != events[i].Code)
            std::abort();
        const bool ends = events[i].Kind == TWebSocketEvent::weFault || events[i].Kind == TWebSocketEvent::weClose;
        if (ends != (i + 1 == events.size() && whole.Ended()))
            std::abort();
        if (events[i].Kind == TWebSocketEvent::weMessage && events[i].Payload.size() > 4096)
            std::abort();
    }
    return 0;
}
