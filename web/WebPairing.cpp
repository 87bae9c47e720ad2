#include "web/WebPairing.h"

#include "tethering/TetheringGuesses.h"

using namespace Qt::StringLiterals;

namespace WebPairing {

QString PageIdentifier(const QByteArray& PageId) {
    return u"web:"_s + QString::fromLatin1(PageId.toHex());
}

QString DesktopIdentifier() {
    return u"zelvane desktop"_s;
}

} // namespace WebPairing

namespace {

// A message whose tag Seal expects next, opened; empty when it is not.
QByteArray OpenWith(TetheringPairing::TFrameSeal& Seal, const TWebSealed& Sealed) {
    if (Sealed.Message.isEmpty() || !Seal.Open(Sealed.Message, Sealed.Tag))
        return {};
    return Sealed.Message;
}

} // namespace

// ---------------------------------------------------------------- the desktop's end

TWebPairing::~TWebPairing() {
    if (fChecking)
        fGuesses->Failed(fAddress);
    if (fChallengeOpen)
        fGuesses->CloseChallenge(fAddress);
}

bool TWebPairing::OpenChallenge() {
    if (!fChallengeOpen)
        fChallengeOpen = fGuesses->OpenChallenge(fAddress);
    return fChallengeOpen;
}

qint64 TWebPairing::WaitMs() const {
    return fGuesses->WaitMs(fAddress);
}

QByteArray TWebPairing::Challenge(const QString& Code, const TWebHello& Hello) {
    if (fStep != TStep::wpStarted)
        return {};
    const QByteArray nonce = TetheringPairing::RandomNonce();
    if (!fPake.Start(Code, WebPairing::PageIdentifier(Hello.PageId), WebPairing::DesktopIdentifier(), Hello.Nonce,
                     nonce)) {
        fStep = TStep::wpFailed;
        return {};
    }
    fStep = TStep::wpChallenged;
    return WebProtocol::EncodeChallenge({nonce, fPake.Share()});
}

QByteArray TWebPairing::Prove(const QByteArray& PageShare, bool& Locked) {
    Locked = false;
    if (fStep != TStep::wpChallenged) {
        fStep = TStep::wpFailed;
        return {};
    }
    // A lockout that began after the challenge holds for it too: no proof, so no guess tested.
    if (!fGuesses->StartCheck(fAddress)) {
        Locked = true;
        fStep = TStep::wpFailed;
        return {};
    }
    if (!fPake.Finish(PageShare, true, fKeys)) {
        fGuesses->Abandoned(fAddress);
        fStep = TStep::wpFailed;
        return {};
    }
    // The proof lets the page test the one code it guessed: the guess is spent from here on, until
    // the right confirmation shows it was right.
    fChecking = true;
    fStep = TStep::wpProved;
    return WebProtocol::EncodeProof(fKeys.PassiveProof);
}

bool TWebPairing::Confirm(const QByteArray& PageProof) {
    if (fStep != TStep::wpProved)
        return false;
    fChecking = false;
    // The exchange is over either way: its place among the group's exchanges under way is free for
    // the next page, though this one stays open (sealed) for as long as it draws.
    if (fChallengeOpen) {
        fGuesses->CloseChallenge(fAddress);
        fChallengeOpen = false;
    }
    if (!TetheringPairing::SameProof(PageProof, fKeys.ActiveProof)) {
        fGuesses->Failed(fAddress);
        fStep = TStep::wpFailed;
        return false;
    }
    fGuesses->Succeeded(fAddress);
    fOut.Start(fKeys.PassiveFrames);
    fIn.Start(fKeys.ActiveFrames);
    fStep = TStep::wpSealed;
    return true;
}

QByteArray TWebPairing::Seal(const QByteArray& Message) {
    return WebProtocol::EncodeSealed(wtDesktopSealed, {Message, fOut.Seal(Message)});
}

QByteArray TWebPairing::Open(const TWebSealed& Sealed) {
    return OpenWith(fIn, Sealed);
}

// ---------------------------------------------------------------- the page's end

TWebPagePairing::TWebPagePairing() : fNonce(TetheringPairing::RandomNonce()) {}

QByteArray TWebPagePairing::Answer(const QString& Code, const QByteArray& PageId, const TWebChallenge& Challenge) {
    if (!fPake.Start(Code, WebPairing::PageIdentifier(PageId), WebPairing::DesktopIdentifier(), fNonce,
                     Challenge.Nonce))
        return {};
    const QByteArray share = fPake.Share();
    if (!fPake.Finish(Challenge.Share, false, fKeys))
        return {};
    return WebProtocol::EncodeShare(share);
}

QByteArray TWebPagePairing::Confirm(const QByteArray& DesktopProof) {
    if (!TetheringPairing::SameProof(DesktopProof, fKeys.PassiveProof))
        return WebProtocol::EncodeConfirm(QByteArray(WebProtocol::ProofBytes, '\0'));
    fOut.Start(fKeys.ActiveFrames);
    fIn.Start(fKeys.PassiveFrames);
    return WebProtocol::EncodeConfirm(fKeys.ActiveProof);
}

QByteArray TWebPagePairing::Seal(const QByteArray& Message) {
    if (!fOut.IsOn())
        return Message;
    return WebProtocol::EncodeSealed(wtPageSealed, {Message, fOut.Seal(Message)});
}

TWebMessage TWebPagePairing::Read(const QByteArray& Bytes) {
    TWebMessage message = WebProtocol::DecodeDesktopMessage(Bytes);
    if (message.Type != wtDesktopSealed) {
        if (fIn.IsOn() && message.Type != 0) {
            message = {};
            message.Reason = u"an unsealed message after the code was proved"_s;
        }
        return message;
    }
    const QByteArray inner = fIn.IsOn() ? OpenWith(fIn, message.Sealed) : QByteArray();
    if (inner.isEmpty()) {
        TWebMessage failed;
        failed.Reason = u"a sealed message that was changed, replayed or moved"_s;
        return failed;
    }
    TWebMessage opened = WebProtocol::DecodeDesktopMessage(inner);
    if (opened.Type == wtDesktopSealed || opened.Type == wtChallenge || opened.Type == wtProof) {
        opened = {};
        opened.Reason = u"a sealed message holds a Sealed, Challenge or Proof"_s;
    }
    return opened;
}
