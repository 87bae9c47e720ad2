// The page's proof of the access code, without sockets: the worked exchange of docs/web-protocol.md
// (read from the document) rebuilt with the desktop's own pieces, and the desktop's end of an exchange
// against the page's end: what it counts as a guess, when it takes one back, and the seals.
#include "tethering/TetheringGuesses.h"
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

// One page's exchange with the desktop's end, on the desktop's guess budget and a clock the test moves.
class WebPairingExchange : public testing::Test {
protected:
    TManualClock fClock;
    std::shared_ptr<TGuessBudget> fGuesses = std::make_shared<TGuessBudget>(fClock, 1000, 30'000);
    const QHostAddress fAddress{u"192.0.2.7"_s};
    const QByteArray fPageId = QByteArray(WebProtocol::PageIdBytes, 'p');

    struct TRun {
        std::unique_ptr<TWebPairing> Desktop;
        std::unique_ptr<TWebPagePairing> Page;
        QByteArray Proof; // the desktop's Proof message
        bool Locked = false;
    };
    // Hello, Challenge, Share and Proof: the point where the page can test its code.
    TRun UpToProof(const QString& PageCode) {
        TRun run{std::make_unique<TWebPairing>(fGuesses, fAddress), std::make_unique<TWebPagePairing>(), {}};
        if (!run.Desktop->OpenChallenge()) {
            run.Locked = true;
            return run;
        }
        const QByteArray challenge = run.Desktop->Challenge(u"4711"_s, {2, fPageId, run.Page->Nonce(), 0});
        const QByteArray share = run.Page->Answer(PageCode, fPageId, WebProtocol::DecodeDesktopMessage(challenge).Challenge);
        run.Proof = run.Desktop->Prove(WebProtocol::DecodePageMessage(share).Share, run.Locked);
        return run;
    }
    static bool Confirm(TRun& Run) {
        const QByteArray confirm = Run.Page->Confirm(WebProtocol::DecodeDesktopMessage(Run.Proof).Proof);
        return Run.Desktop->Confirm(WebProtocol::DecodePageMessage(confirm).Proof);
    }
};

TEST_F(WebPairingExchange, TheRightCodeSealsBothWaysAndCostsNoGuess) {
    for (int i = 0; i < 10; ++i) {
        TRun run = UpToProof(u"4711"_s);
        ASSERT_FALSE(run.Locked);
        ASSERT_TRUE(Confirm(run));
        ASSERT_TRUE(run.Desktop->IsSealed());
        ASSERT_TRUE(run.Page->IsSealed());
        EXPECT_EQ(run.Desktop->WaitMs(), 0);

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
    ASSERT_FALSE(wrong.Locked);
    EXPECT_FALSE(Confirm(wrong));
    EXPECT_FALSE(wrong.Page->IsSealed());
    EXPECT_EQ(wrong.Desktop->Step(), TWebPairing::TStep::wpFailed);
    // The address waits before its next answer is checked, even with the right code.
    EXPECT_GT(fGuesses->WaitMs(fAddress), 0);
    EXPECT_TRUE(UpToProof(u"4711"_s).Locked);
    fClock.Advance(fGuesses->WaitMs(fAddress));

    // Parallel sockets of one address get one answer checked at a time: the second gets no proof.
    TRun first = UpToProof(u"4711"_s);
    ASSERT_FALSE(first.Locked);
    TRun second = UpToProof(u"4711"_s);
    EXPECT_TRUE(second.Locked);
    EXPECT_TRUE(second.Proof.isEmpty());
    // The first closes at its proof, unconfirmed: its guess could be tested, so it counts as wrong.
    first.Desktop.reset();
    EXPECT_GT(fGuesses->WaitMs(fAddress), 0);
    // Every lockout ends within LockoutCapMs: the person with the code then gets in.
    fClock.Advance(TGuessBudget::LockoutCapMs);
    TRun right = UpToProof(u"4711"_s);
    ASSERT_FALSE(right.Locked);
    EXPECT_TRUE(Confirm(right));
}

TEST_F(WebPairingExchange, SharesThatForceAKeyAndStepsOutOfOrderFail) {
    for (const QByteArray& share : {QByteArray(32, '\0'), QByteArray(32, '\xff'), QByteArray(31, '\1')}) {
        TWebPairing desktop(fGuesses, fAddress);
        TWebPagePairing page;
        ASSERT_TRUE(desktop.OpenChallenge());
        ASSERT_FALSE(desktop.Challenge(u"4711"_s, {2, fPageId, page.Nonce(), 0}).isEmpty());
        bool locked = true;
        EXPECT_TRUE(desktop.Prove(share, locked).isEmpty());
        EXPECT_FALSE(locked);
        EXPECT_EQ(desktop.Step(), TWebPairing::TStep::wpFailed);
    }
    // None of them was a guess.
    EXPECT_EQ(fGuesses->WaitMs(fAddress), 0);
    TWebPairing early(fGuesses, fAddress);
    EXPECT_FALSE(early.Confirm(QByteArray(32, '\0')));
    EXPECT_FALSE(early.IsSealed());
}

} // namespace
