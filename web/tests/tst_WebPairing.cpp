// The page's proof of the access code, without sockets: the worked exchange of docs/web-protocol.md
// (read from the document) rebuilt with the desktop's own pieces, and the desktop's end of an exchange
// against the page's end: what it counts as a guess, when it takes one back, and the seals.
#include "web/WebLimits.h"
#include "web/WebPairing.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace TetheringPairing;

namespace {

// The block's lines are `name: hex`; lines starting with '#' and blank ones say nothing.
QHash<QString, QByteArray> ReadVector() {
    QFile file(QStringLiteral(ZELVANE_WEB_PROTOCOL_DOCUMENT));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QRegularExpression fence(u"^```web-pairing-vector\\n(.*?)^```$"_s,
                                   QRegularExpression::MultilineOption | QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch block = fence.match(QString::fromUtf8(file.readAll()));
    QHash<QString, QByteArray> values;
    const QRegularExpression line(u"^([a-z0-9_]+): ([0-9a-f]*)$"_s);
    for (const QString& each : block.captured(1).split(u'\n')) {
        const QRegularExpressionMatch m = line.match(each);
        if (m.hasMatch())
            values.insert(m.captured(1), QByteArray::fromHex(m.captured(2).toLatin1()));
    }
    return values;
}

class WebPairingVector : public testing::Test {
protected:
    static void SetUpTestSuite() { fV = ReadVector(); }
    static QByteArray V(const char* Name) {
        EXPECT_TRUE(fV.contains(QString::fromLatin1(Name))) << "the vector has no " << Name;
        return fV.value(QString::fromLatin1(Name));
    }
    static QString Text(const char* Name) { return QString::fromUtf8(V(Name)); }
    static inline QHash<QString, QByteArray> fV;
};

TEST_F(WebPairingVector, TheDesktopsPiecesComputeTheDocumentedExchange) {
    ASSERT_FALSE(fV.isEmpty()) << "no web-pairing-vector block in " << ZELVANE_WEB_PROTOCOL_DOCUMENT;
    EXPECT_EQ(WebPairing::PageIdentifier(V("page_id")), Text("page_identifier"));
    EXPECT_EQ(WebPairing::DesktopIdentifier(), Text("desktop_identifier"));
    EXPECT_EQ(WebProtocol::EncodeHello({2, V("page_id"), V("page_nonce"), hfSceneSync}), V("hello"));

    TPakeParty desktop;
    TPakeParty page;
    ASSERT_TRUE(desktop.StartWithKnownScalar(V("desktop_scalar"), Text("access_code"), Text("page_identifier"),
                                             Text("desktop_identifier"), V("page_nonce"), V("desktop_nonce")));
    ASSERT_TRUE(page.StartWithKnownScalar(V("page_scalar"), Text("access_code"), Text("page_identifier"),
                                          Text("desktop_identifier"), V("page_nonce"), V("desktop_nonce")));
    EXPECT_EQ(WebProtocol::EncodeChallenge({V("desktop_nonce"), desktop.Share()}), V("challenge"));
    EXPECT_EQ(WebProtocol::EncodeShare(page.Share()), V("share"));
    TPairingKeys desktopKeys;
    TPairingKeys pageKeys;
    ASSERT_TRUE(desktop.Finish(page.Share(), true, desktopKeys));
    ASSERT_TRUE(page.Finish(desktop.Share(), false, pageKeys));
    EXPECT_EQ(WebProtocol::EncodeProof(desktopKeys.PassiveProof), V("proof"));
    EXPECT_EQ(WebProtocol::EncodeConfirm(pageKeys.ActiveProof), V("confirm"));

    TFrameSeal desktopOut;
    desktopOut.Start(desktopKeys.PassiveFrames);
    for (const auto& [message, sealed] : {std::pair{"welcome", "sealed_welcome"}, std::pair{"ack", "sealed_ack"}})
        EXPECT_EQ(WebProtocol::EncodeSealed(wtDesktopSealed, {V(message), desktopOut.Seal(V(message))}), V(sealed));
    TFrameSeal pageOut;
    pageOut.Start(pageKeys.ActiveFrames);
    EXPECT_EQ(WebProtocol::EncodeSealed(wtPageSealed, {V("action"), pageOut.Seal(V("action"))}), V("sealed_action"));

    // What travels decodes to what was meant, and the sealed Welcome opens at the page as that Welcome.
    const TWebMessage challenge = WebProtocol::DecodeDesktopMessage(V("challenge"));
    EXPECT_EQ(challenge.Challenge, (TWebChallenge{V("desktop_nonce"), desktop.Share()}));
    const TWebMessage sealed = WebProtocol::DecodePageMessage(V("sealed_action"));
    ASSERT_EQ(sealed.Type, wtPageSealed);
    EXPECT_EQ(sealed.Sealed.Message, V("action"));
}

// One page's exchange with the desktop's end, on an address's wrong-code count.
class WebPairingExchange : public testing::Test {
protected:
    TWebAttemptLimiter fAttempts;
    const QString fAddress = u"192.0.2.7"_s;
    const QByteArray fPageId = QByteArray(WebProtocol::PageIdBytes, 'p');
    qint64 fNow = 1000;

    struct TRun {
        std::unique_ptr<TWebPairing> Desktop;
        std::unique_ptr<TWebPagePairing> Page;
        QByteArray Proof; // the desktop's Proof message
    };
    // Hello, Challenge, Share and Proof: the point where the page can test its code.
    TRun UpToProof(const QString& PageCode) {
        TRun run{std::make_unique<TWebPairing>(fAttempts, fAddress), std::make_unique<TWebPagePairing>(), {}};
        const QByteArray challenge = run.Desktop->Challenge(u"4711"_s, {2, fPageId, run.Page->Nonce(), 0});
        const QByteArray share = run.Page->Answer(PageCode, fPageId, WebProtocol::DecodeDesktopMessage(challenge).Challenge);
        run.Proof = run.Desktop->Prove(WebProtocol::DecodePageMessage(share).Share, fNow);
        return run;
    }
    static bool Confirm(TRun& Run, qint64 Now) {
        const QByteArray confirm = Run.Page->Confirm(WebProtocol::DecodeDesktopMessage(Run.Proof).Proof);
        return Run.Desktop->Confirm(WebProtocol::DecodePageMessage(confirm).Proof, Now);
    }
};

TEST_F(WebPairingExchange, TheRightCodeSealsBothWaysAndCostsNoGuess) {
    for (int i = 0; i < 2 * TWebAttemptLimiter::MaxWrong; ++i) {
        TRun run = UpToProof(u"4711"_s);
        ASSERT_TRUE(Confirm(run, fNow));
        ASSERT_TRUE(run.Desktop->IsSealed());
        ASSERT_TRUE(run.Page->IsSealed());
        EXPECT_FALSE(run.Desktop->Blocked(fNow));

        // Each way, in order: a message opens once, and not when changed, replayed or moved.
        const QByteArray ack = WebProtocol::EncodeAck(1);
        const TWebMessage opened = run.Page->Read(run.Desktop->Seal(ack));
        EXPECT_EQ(opened.Type, wtAck);
        const QByteArray first = run.Page->Seal(WebProtocol::EncodeAction({1, wkSceneUpdate, "a"}));
        const QByteArray second = run.Page->Seal(WebProtocol::EncodeAction({2, wkSceneUpdate, "b"}));
        EXPECT_TRUE(run.Desktop->Open(WebProtocol::DecodePageMessage(second).Sealed).isEmpty()); // moved
        EXPECT_EQ(run.Desktop->Open(WebProtocol::DecodePageMessage(first).Sealed), WebProtocol::EncodeAction({1, wkSceneUpdate, "a"}));
        EXPECT_TRUE(run.Desktop->Open(WebProtocol::DecodePageMessage(first).Sealed).isEmpty()); // replayed
        QByteArray changed = second;
        changed[7] = 'c';
        EXPECT_TRUE(run.Desktop->Open(WebProtocol::DecodePageMessage(changed).Sealed).isEmpty());
        EXPECT_FALSE(run.Desktop->Open(WebProtocol::DecodePageMessage(second).Sealed).isEmpty());
        // Unsealed after the proof, the page takes nothing.
        EXPECT_EQ(run.Page->Read(ack).Type, 0);
    }
}

TEST_F(WebPairingExchange, AGuessCountsFromTheProofWhateverEndsIt) {
    // A wrong code: the page's proof check fails, it sends zeros, and the desktop finds it wrong.
    TRun wrong = UpToProof(u"1234"_s);
    EXPECT_FALSE(Confirm(wrong, fNow));
    EXPECT_FALSE(wrong.Page->IsSealed());
    EXPECT_EQ(wrong.Desktop->Step(), TWebPairing::TStep::wpFailed);
    // Exchanges left at their proof (the socket closed, say) count as they stand: parallel sockets
    // from one address get no more proofs than the limit, even before anything is confirmed.
    std::vector<TRun> open;
    for (int i = 1; i < TWebAttemptLimiter::MaxWrong; ++i) {
        ASSERT_FALSE(fAttempts.Blocked(fAddress, fNow));
        open.push_back(UpToProof(u"4711"_s));
    }
    EXPECT_TRUE(fAttempts.Blocked(fAddress, fNow));
    // One of them confirms with the right code: its guess is taken back, the others stay counted.
    ASSERT_TRUE(Confirm(open.front(), fNow));
    EXPECT_FALSE(fAttempts.Blocked(fAddress, fNow));
    // A window ends a minute after its first wrong code.
    UpToProof(u"0000"_s);
    EXPECT_TRUE(fAttempts.Blocked(fAddress, fNow + TWebAttemptLimiter::WindowMs - 1));
    EXPECT_FALSE(fAttempts.Blocked(fAddress, fNow + TWebAttemptLimiter::WindowMs));
}

TEST_F(WebPairingExchange, SharesThatForceAKeyAndStepsOutOfOrderFail) {
    for (const QByteArray& share : {QByteArray(32, '\0'), QByteArray(32, '\xff'), QByteArray(31, '\1')}) {
        TWebPairing desktop(fAttempts, fAddress);
        TWebPagePairing page;
        ASSERT_FALSE(desktop.Challenge(u"4711"_s, {2, fPageId, page.Nonce(), 0}).isEmpty());
        EXPECT_TRUE(desktop.Prove(share, fNow).isEmpty());
        EXPECT_EQ(desktop.Step(), TWebPairing::TStep::wpFailed);
    }
    EXPECT_FALSE(fAttempts.Blocked(fAddress, fNow));
    TWebPairing early(fAttempts, fAddress);
    EXPECT_FALSE(early.Confirm(QByteArray(32, '\0'), fNow));
    EXPECT_FALSE(early.IsSealed());
}

} // namespace
