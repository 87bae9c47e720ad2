// The CPace test vector of docs/protocol.md, read from the document itself: its values follow the
// rules the document states (rebuilt here with libsodium alone), and the pairing code, started with
// the vector's scalars, computes exactly those values. A peer written from the document can check
// itself against the same block.
#include "tethering/TetheringMessages.h"
#include "tethering/TetheringPairing.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QTest>

#include <sodium.h>

using namespace Qt::StringLiterals;

namespace {

// The block's lines are `name: hex`; lines starting with '#' and blank ones say nothing.
QHash<QString, QByteArray> ReadVector(QString& Error) {
    // ZELVANE_PROTOCOL_DOCUMENT must expand to a string literal, because QStringLiteral accepts
    // nothing else. It holds the path of the document and is expected from the build.
    QFile file(QStringLiteral(ZELVANE_PROTOCOL_DOCUMENT));
    if (!file.open(QIODevice::ReadOnly)) {
        Error = u"cannot read "_s + file.fileName();
        return {};
    }
    const QString text = QString::fromUtf8(file.readAll());
    // MultilineOption lets ^ and $ match at each line, and the lazy group stops at the first
    // closing fence, so a later block in the document is not swallowed. The file is opened without
    // the Text flag, so a carriage return after the fence's name would prevent a match.
    const QRegularExpression fence(u"^```cpace-vector\\n(.*?)^```$"_s,
                                   QRegularExpression::MultilineOption | QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch block = fence.match(text);
    if (!block.hasMatch()) {
        Error = u"no ```cpace-vector block"_s;
        return {};
    }
    QHash<QString, QByteArray> values;
    // Upper-case hex does not match. An empty value does, so a name can be listed with zero bytes.
    const QRegularExpression line(u"^([a-z0-9_]+): ([0-9a-f]*)$"_s);
    for (const QString& each : block.captured(1).split(u'\n')) {
        if (each.isEmpty() || each.startsWith(u'#'))
            continue;
        const QRegularExpressionMatch m = line.match(each);
        // fromHex would accept an odd number of digits and insert would silently replace an
        // earlier value, so both cases are refused here, before either call can hide a mistake in
        // the document.
        if (!m.hasMatch() || m.captured(2).size() % 2 != 0 || values.contains(m.captured(1))) {
            Error = u"bad line: "_s + each;
            return {};
        }
        values.insert(m.captured(1), QByteArray::fromHex(m.captured(2).toLatin1()));
    }
    return values;
}

// The pointer is good for as long as the array it came from. Passing a temporary, as in
// Bytes(V("isk")), works because the temporary lives until the end of the full expression that
// contains the call.
const unsigned char* Bytes(const QByteArray& A) {
    return reinterpret_cast<const unsigned char*>(A.constData());
}

// Puts the length in front of the data, seven bits per byte with the lowest group first, and sets
// the high bit on each byte that has another after it. A length of 300 gives ac 02: 300 & 0x7f is
// 2c, plus 80, then 300 >> 7 is 2. The do-while makes empty data come out as the single byte 00
// instead of nothing.
QByteArray Lv(const QByteArray& Data) {
    QByteArray out;
    std::size_t length = static_cast<std::size_t>(Data.size());
    do {
        unsigned char byte = length & 0x7f;
        length >>= 7;
        out.append(static_cast<char>(byte | (length != 0 ? 0x80 : 0)));
    } while (length != 0);
    return out + Data;
}

QByteArray Sha512(const QByteArray& Data) {
    QByteArray out(crypto_hash_sha512_BYTES, Qt::Uninitialized);
    crypto_hash_sha512(reinterpret_cast<unsigned char*>(out.data()), Bytes(Data),
                       static_cast<unsigned long long>(Data.size()));
    return out;
}

// Keyed BLAKE2b with 32 bytes of output. libsodium takes keys of up to 64 bytes, which just admits
// the SHA-512 result that is used as the key below.
QByteArray Blake2b256(const QByteArray& Key, const QByteArray& Data) {
    QByteArray out(32, Qt::Uninitialized);
    crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), 32, Bytes(Data),
                       static_cast<unsigned long long>(Data.size()), Bytes(Key), static_cast<std::size_t>(Key.size()));
    return out;
}

// libsodium reads 32 bytes from each pointer, so both arrays must be that long. It reports failure
// for a point that is no valid element or a product that is the identity. The empty result then
// fails the comparison with any value that has bytes in it.
QByteArray ScalarMult(const QByteArray& Scalar, const QByteArray& Point) {
    QByteArray out(crypto_scalarmult_ristretto255_BYTES, Qt::Uninitialized);
    if (crypto_scalarmult_ristretto255(reinterpret_cast<unsigned char*>(out.data()), Bytes(Scalar), Bytes(Point)) != 0)
        return {};
    return out;
}

// Eight bytes, most significant first: i = 0 shifts by 56 and i = 7 by 0, so Count(1) is seven
// zero bytes followed by 01.
QByteArray Count(quint64 N) {
    QByteArray out(8, '\0');
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<char>(N >> (56 - 8 * i));
    return out;
}

} // namespace

// The parsed block is kept in fV, which initTestCase fills once before the other slots run. Qt
// Test skips those slots if initTestCase fails, so they can rely on a filled table.
class TestTetheringPairingVector : public QObject {
    Q_OBJECT

    QHash<QString, QByteArray> fV;

    // A missing name ends the whole run through qFatal. QVERIFY cannot be used here, since on
    // failure it returns without a value, and an empty array could be mistaken for a real one.
    QByteArray V(const char* Name) const {
        const QString name = QString::fromLatin1(Name);
        if (!fV.contains(name))
            qFatal("the vector has no %s", Name);
        return fV.value(name);
    }
    QString Text(const char* Name) const { return QString::fromUtf8(V(Name)); }

private Q_SLOTS:
    void initTestCase() {
        // sodium_init returns 1 when the library is already initialised, so zero and above both
        // count as success.
        QVERIFY(sodium_init() >= 0);
        QString error;
        fV = ReadVector(error);
        QVERIFY2(!fV.isEmpty(), qPrintable(error));
    }

    // Every value rebuilt from the inputs by the rules as the document words them.
    void vectorFollowsTheDocumentedRules() {
        // The active side comes first here and in the channel, whichever side does the computing.
        // The two ends would derive different generators if each put itself first.
        QCOMPARE(V("sid"), V("active_nonce") + V("passive_nonce"));
        QCOMPARE(V("channel"), Lv(V("active_id")) + Lv(V("passive_id")));
        // The zeros make lv(DSI), lv(password) and lv(zeros) fill SHA-512's first 128-byte block.
        const QByteArray head = Lv("CPaceRistretto255") + Lv(V("password"));
        // The 1 taken off is the length byte of the zeros themselves. With an 8-byte password,
        // head is 18 + 9 = 27 bytes, so there are 100 zeros, and 27 + 1 + 100 = 128. The max keeps
        // the size from going negative with a long password; the next check then fails, so the
        // vector's password may have at most 108 bytes.
        const QByteArray zeros(std::max<qsizetype>(0, 128 - 1 - head.size()), '\0');
        QCOMPARE((head + Lv(zeros)).size(), 128);
        QCOMPARE(V("generator_string"), head + Lv(zeros) + Lv(V("channel")) + Lv(V("sid")));
        QCOMPARE(V("generator_hash"), Sha512(V("generator_string")));
        QByteArray generator(crypto_core_ristretto255_BYTES, Qt::Uninitialized);
        // Maps the 64-byte hash to a group element, so the generator depends on the password, the
        // channel and the nonces through generator_string.
        crypto_core_ristretto255_from_hash(reinterpret_cast<unsigned char*>(generator.data()), Bytes(V("generator_hash")));
        QCOMPARE(V("generator"), generator);
        QCOMPARE(V("passive_share"), ScalarMult(V("passive_scalar"), generator));
        QCOMPARE(V("active_share"), ScalarMult(V("active_scalar"), generator));
        // Each scalar times the other side's share must land on the same point, which is what lets
        // two parties with one generator agree.
        QCOMPARE(V("shared_point"), ScalarMult(V("passive_scalar"), V("active_share")));
        QCOMPARE(V("shared_point"), ScalarMult(V("active_scalar"), V("passive_share")));
        // The passive share goes first, the reverse of the order in sid and channel. Each Lv({})
        // adds one zero byte for an empty field after a share, and leaving it out would change the
        // hash.
        QCOMPARE(V("isk_input"), Lv("CPaceRistretto255_ISK") + Lv(V("sid")) + Lv(V("shared_point")) +
                                     Lv(V("passive_share")) + Lv({}) + Lv(V("active_share")) + Lv({}));
        QCOMPARE(V("isk"), Sha512(V("isk_input")));
        const struct {
            const char* Key;
            const char* Label;
            const char* Text;
        } keys[] = {{"passive_proof", "passive_proof_label", "zelvane pairing: passive proof"},
                    {"active_proof", "active_proof_label", "zelvane pairing: active proof"},
                    {"passive_frame_key", "passive_frame_key_label", "zelvane pairing: passive frames"},
                    {"active_frame_key", "active_frame_key_label", "zelvane pairing: active frames"}};
        for (const auto& key : keys) {
            // The label is compared with the text written here before it is used, so an edited
            // label in the document fails even if its key was recomputed to match. The isk is the
            // BLAKE2b key and the label is the message.
            QCOMPARE(V(key.Label), QByteArray(key.Text));
            QCOMPARE(V(key.Key), Blake2b256(V("isk"), V(key.Label)));
        }
        // The count stands in front of the message, so one message sealed twice gets two different
        // tags. The names are put together at run time, hence fV.value instead of V; a missing tag
        // comes back empty and fails the comparison.
        for (quint64 count : {0, 1}) {
            const QByteArray n = QByteArray::number(count);
            QCOMPARE(fV.value(u"active_tag_"_s + QString::fromLatin1(n)),
                     Blake2b256(V("active_frame_key"), Count(count) + V("sample_message")));
            QCOMPARE(fV.value(u"passive_tag_"_s + QString::fromLatin1(n)),
                     Blake2b256(V("passive_frame_key"), Count(count) + V("sample_message")));
        }
        // The length prefixes keep the fields apart: "ab" and "c" encode as 02 61 62 01 63, while
        // "a" and "bc" encode as 01 61 02 62 63. Joined without them, both pairs would give the
        // same statement.
        QCOMPARE(V("sender_statement"), Lv("zelvane resource numbers") + Lv(V("passive_hello_nonce")) +
                                            Lv(V("active_id")) + Lv(V("passive_id")));
        // Plain Ed25519 (RFC 8032, not the prehashed kind): the seed gives the key, and signing is
        // deterministic, so the signature is the one.
        QByteArray publicKey(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized);
        unsigned char secret[crypto_sign_SECRETKEYBYTES];
        crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(publicKey.data()), secret, Bytes(V("sender_seed")));
        QCOMPARE(V("sender_key"), publicKey);
        QByteArray proof(crypto_sign_BYTES, Qt::Uninitialized);
        // The null pointer stands for the signature length, which is not needed because an Ed25519
        // signature always has 64 bytes.
        crypto_sign_detached(reinterpret_cast<unsigned char*>(proof.data()), nullptr, Bytes(V("sender_statement")),
                             static_cast<unsigned long long>(V("sender_statement").size()), secret);
        QCOMPARE(V("sender_proof"), proof);
    }

    // The pairing code, with the vector's scalars, gives the vector's shares, keys, tags and frames.
    void codeComputesTheVector() {
        using namespace TetheringPairing;
        TPakeParty passive;
        TPakeParty active;
        // Both parties get the identifiers and nonces in the same order, active before passive.
        // Their roles are told apart later, by the flag given to Finish.
        QVERIFY(passive.StartWithKnownScalar(V("passive_scalar"), Text("password"), Text("active_id"),
                                             Text("passive_id"), V("active_nonce"), V("passive_nonce")));
        QVERIFY(active.StartWithKnownScalar(V("active_scalar"), Text("password"), Text("active_id"), Text("passive_id"),
                                            V("active_nonce"), V("passive_nonce")));
        QCOMPARE(passive.Share(), V("passive_share"));
        QCOMPARE(active.Share(), V("active_share"));
        TPairingKeys passiveKeys;
        TPairingKeys activeKeys;
        // The flag is true for the passive party and false for the active one. It settles which of
        // the two shares goes first in the hash, so swapping it on one side would break the
        // agreement.
        QVERIFY(passive.Finish(V("active_share"), true, passiveKeys));
        QVERIFY(active.Finish(V("passive_share"), false, activeKeys));
        for (const TPairingKeys* keys : {&passiveKeys, &activeKeys}) {
            QCOMPARE(keys->PassiveProof, V("passive_proof"));
            QCOMPARE(keys->ActiveProof, V("active_proof"));
            QCOMPARE(keys->PassiveFrames, V("passive_frame_key"));
            QCOMPARE(keys->ActiveFrames, V("active_frame_key"));
        }

        // A direction has its own key, taken here from each end's own derivation: the active end
        // seals with ActiveFrames and the passive end opens with its copy of the same key.
        TFrameSeal activeOut;
        TFrameSeal passiveIn;
        activeOut.Start(activeKeys.ActiveFrames);
        passiveIn.Start(passiveKeys.ActiveFrames);
        // The same message is sealed twice, and the frames differ because the seal moves its count
        // on from 0 to 1. Open keeps step on the other end, so the frames must be handled in this
        // order.
        for (const char* name : {"active_frame_0", "active_frame_1"}) {
            const QByteArray tag = activeOut.Seal(V("sample_message"));
            const QByteArray frame = TetheringProtocol::EncodeFrame(TetheringProtocol::TSealed{V("sample_message"), tag});
            QCOMPARE(frame, V(name));
            QVERIFY(passiveIn.Open(V("sample_message"), tag));
        }
        // The tag makes up the last 32 bytes of an encoded sealed frame, which ties the frame
        // values to the separately listed tags.
        QCOMPARE(fV.value(u"active_tag_1"_s), V("active_frame_1").right(32));
        // The passive direction starts again at count 0 under its own key, although the active
        // direction has already sealed twice.
        TFrameSeal passiveOut;
        passiveOut.Start(passiveKeys.PassiveFrames);
        QCOMPARE(passiveOut.Seal(V("sample_message")), V("passive_tag_0"));
        QCOMPARE(passiveOut.Seal(V("sample_message")), V("passive_tag_1"));

        QCOMPARE(TSenderKey::Statement(V("passive_hello_nonce"), Text("active_id"), Text("passive_id")),
                 V("sender_statement"));
        QVERIFY(TSenderKey::Check(V("sender_key"), V("sender_proof"), V("sender_statement")));
    }

    void knownScalarMustBeCanonical_data() {
        QTest::addColumn<QByteArray>("scalar");
        QTest::addColumn<bool>("taken");
        // The group order L, little-endian.
        const QByteArray order =
            QByteArray::fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
        // The lowest byte of L is ed, so replacing it with ec gives L - 1, the largest scalar that
        // is accepted.
        QByteArray belowOrder = order;
        belowOrder[0] = static_cast<char>(0xec);
        QByteArray one(32, '\0');
        one[0] = 1;
        QTest::newRow("one") << one << true;
        QTest::newRow("L - 1") << belowOrder << true;
        QTest::newRow("zero") << QByteArray(32, '\0') << false;
        QTest::newRow("L") << order << false;
        QTest::newRow("all ones") << QByteArray(32, '\xff') << false;
        // The value would be fine as a number. It is the length that gets it refused.
        QTest::newRow("31 bytes") << one.left(31) << false;
    }

    // A scalar the random start could never give is refused rather than quietly reduced or masked.
    void knownScalarMustBeCanonical() {
        QFETCH(QByteArray, scalar);
        QFETCH(bool, taken);
        TetheringPairing::TPakeParty party;
        QCOMPARE(party.StartWithKnownScalar(scalar, u"pw"_s, u"a"_s, u"p"_s, QByteArray(32, 'a'), QByteArray(32, 'p')),
                 taken);
        TetheringPairing::TPairingKeys keys;
        // A party whose start was refused must not finish either, even when it is given a valid
        // share. For an accepted scalar the same call succeeds, so both outcomes follow the
        // `taken` column.
        QCOMPARE(party.Finish(V("active_share"), true, keys), taken);
    }
};

// The guiless main sets up a QCoreApplication, so the test needs no display. The moc include after
// it is required because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestTetheringPairingVector)
#include "tst_TetheringPairingVector.moc"
