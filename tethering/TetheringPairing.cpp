/*
 * Runs the password exchange on ristretto255, seals frames with the keys it yields, and signs
 * statements about a sender with a separate Ed25519 key. A TPakeParty is started first, which
 * fixes its scalar and computes the share to send; Finish then combines the peer's share with that
 * scalar into two proofs and two frame keys. Each frame key drives one TFrameSeal, whose count
 * must advance in step at both ends, and Unseal checks a frame against it before decoding. The
 * exchange's hash inputs and the signed statement are built from length-prefixed fields in a fixed
 * order, so both ends must supply the same values in the same roles.
 */
#include "tethering/TetheringPairing.h"

#include "tethering/TetheringProtocol.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace TetheringPairing {

namespace {

// libsodium wants sodium_init once before its generator is used; it is safe to call from any thread
// and any number of times.
struct TSodium {
    TSodium() {
        // sodium_init returns 1 when the library is already initialised, so only a negative result
        // is a failure.
        if (sodium_init() < 0)
            qFatal("libsodium cannot start");
    }
};
void EnsureSodium() {
    // A function-local static is constructed once even when several threads arrive together; later
    // calls cost only a check.
    static const TSodium sodium;
}

// A view, not a copy: the pointer holds only while A lives and is not modified.
const unsigned char* Bytes(const QByteArray& A) {
    return reinterpret_cast<const unsigned char*>(A.constData());
}

// sodium_memzero is used because a compiler may drop a plain memset on memory that is about to be
// freed. The bytes must be cleared before clear() releases them. An empty array, such as one that
// was moved from, has nothing to overwrite.
void Wipe(QByteArray& A) {
    if (!A.isEmpty())
        sodium_memzero(A.data(), static_cast<std::size_t>(A.size()));
    A.clear();
}

// CPace's prepend_len: the length as LEB128, then the bytes.
void AppendWithLength(QByteArray& Out, const QByteArray& Data) {
    std::size_t length = static_cast<std::size_t>(Data.size());
    // Seven bits go out per byte, lowest first, with the top bit set while more follow: 300
    // becomes 0xAC 0x02. The do-while makes an empty field still write one zero byte.
    do {
        unsigned char byte = length & 0x7f;
        length >>= 7;
        if (length != 0)
            byte |= 0x80;
        Out.append(static_cast<char>(byte));
    } while (length != 0);
    Out.append(Data);
}

constexpr char Dsi[] = "CPaceRistretto255";
constexpr char DsiIsk[] = "CPaceRistretto255_ISK";
constexpr qsizetype Sha512BlockSize = 128;

// Keyed BLAKE2b with the 64-byte session key as key and the label as message, so one secret gives
// independent 32-byte keys. Both ends must use identical labels, or their proofs and tags will not
// match.
QByteArray Derive(const unsigned char* Isk, const char* Label) {
    QByteArray out(32, Qt::Uninitialized);
    crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), 32, reinterpret_cast<const unsigned char*>(Label),
                       std::strlen(Label), Isk, crypto_hash_sha512_BYTES);
    return out;
}

} // namespace

QByteArray RandomBytes(qsizetype Size) {
    EnsureSodium();
    QByteArray out(Size, Qt::Uninitialized);
    randombytes_buf(out.data(), static_cast<std::size_t>(Size));
    return out;
}

QByteArray RandomNonce() {
    return RandomBytes(TetheringProtocol::NonceSize);
}

TPairingKeys::~TPairingKeys() {
    Wipe(PassiveProof);
    Wipe(ActiveProof);
    Wipe(PassiveFrames);
    Wipe(ActiveFrames);
}

// ---------------------------------------------------------------- CPace

TPakeParty::~TPakeParty() {
    sodium_memzero(fScalar, sizeof fScalar);
}

bool TPakeParty::Start(const QString& Password, const QString& ActiveId, const QString& PassiveId,
                       const QByteArray& ActiveNonce, const QByteArray& PassiveNonce) {
    EnsureSodium();
    // The scalar drawn is never zero and is below the group order, the same range
    // StartWithKnownScalar enforces on a given one.
    crypto_core_ristretto255_scalar_random(fScalar);
    return Begin(Password, ActiveId, PassiveId, ActiveNonce, PassiveNonce);
}

bool TPakeParty::StartWithKnownScalar(const QByteArray& Scalar, const QString& Password, const QString& ActiveId,
                                      const QString& PassiveId, const QByteArray& ActiveNonce,
                                      const QByteArray& PassiveNonce) {
    EnsureSodium();
    if (Scalar.size() != static_cast<qsizetype>(sizeof fScalar))
        return false;
    // Below the group order exactly when reducing it changes nothing.
    unsigned char wide[crypto_core_ristretto255_NONREDUCEDSCALARBYTES] = {};
    // The reduction takes 64 bytes. The scalar is little-endian, so the zeros left in the upper
    // half do not change its value. The group order itself reduces to zero, differs from the input
    // and is refused.
    std::copy_n(Bytes(Scalar), sizeof fScalar, wide);
    unsigned char reduced[crypto_core_ristretto255_SCALARBYTES];
    crypto_core_ristretto255_scalar_reduce(reduced, wide);
    const bool canonical = sodium_memcmp(reduced, Bytes(Scalar), sizeof reduced) == 0 &&
                           !sodium_is_zero(reduced, sizeof reduced);
    std::copy_n(reduced, sizeof fScalar, fScalar);
    sodium_memzero(wide, sizeof wide);
    sodium_memzero(reduced, sizeof reduced);
    if (!canonical) {
        sodium_memzero(fScalar, sizeof fScalar);
        return false;
    }
    return Begin(Password, ActiveId, PassiveId, ActiveNonce, PassiveNonce);
}

bool TPakeParty::Begin(const QString& Password, const QString& ActiveId, const QString& PassiveId,
                       const QByteArray& ActiveNonce, const QByteArray& PassiveNonce) {
    // The active end's nonce goes first at both ends; swapping them at one end would give the two
    // ends different generators and so different keys.
    fSid = ActiveNonce + PassiveNonce;
    QByteArray channel;
    AppendWithLength(channel, ActiveId.toUtf8());
    AppendWithLength(channel, PassiveId.toUtf8());

    // CPace's generator_string: DSI and the password, padded with zeros to fill the hash's first input
    // block, then the channel (both identifiers, the active end's first) and the session (both nonces).
    QByteArray password = Password.toUtf8();
    QByteArray dsi(Dsi);
    QByteArray lvDsi, lvPassword;
    AppendWithLength(lvDsi, dsi);
    AppendWithLength(lvPassword, password);
    // The 1 is the padding's own length byte, which always suffices because the padding stays
    // below 128. An 8-byte password gives 18 bytes for the DSI field and 9 for the password, so
    // 127 - 9 - 18 = 100 zeros, and 18 + 9 + 1 + 100 fills the 128-byte block. From 108 password
    // bytes on, the padding is empty.
    const qsizetype padding = std::max<qsizetype>(0, Sha512BlockSize - 1 - lvPassword.size() - lvDsi.size());
    QByteArray generatorString;
    AppendWithLength(generatorString, dsi);
    AppendWithLength(generatorString, password);
    AppendWithLength(generatorString, QByteArray(padding, '\0'));
    AppendWithLength(generatorString, channel);
    AppendWithLength(generatorString, fSid);

    unsigned char hash[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(hash, Bytes(generatorString), static_cast<unsigned long long>(generatorString.size()));
    unsigned char generator[crypto_core_ristretto255_BYTES];
    crypto_core_ristretto255_from_hash(generator, hash);
    fShare = QByteArray(crypto_core_ristretto255_BYTES, Qt::Uninitialized);
    // A nonzero result means the product is the identity; fStarted then stays false and Finish
    // will refuse.
    const bool ok = crypto_scalarmult_ristretto255(reinterpret_cast<unsigned char*>(fShare.data()), fScalar,
                                                   generator) == 0;
    // The hash and generator follow from the password and values sent in the open, so a leftover
    // copy would let guesses be tested offline.
    sodium_memzero(hash, sizeof hash);
    sodium_memzero(generator, sizeof generator);
    Wipe(password);
    Wipe(lvPassword);
    Wipe(generatorString);
    fStarted = ok;
    return ok;
}

bool TPakeParty::Finish(const QByteArray& PeerShare, bool Passive, TPairingKeys& Keys) {
    // The size is checked first because the multiplication reads exactly 32 bytes from the peer's
    // share.
    if (!fStarted || PeerShare.size() != crypto_core_ristretto255_BYTES)
        return false;
    unsigned char point[crypto_scalarmult_ristretto255_BYTES];
    // Fails for an encoding that is no element and for a result that is the identity.
    if (crypto_scalarmult_ristretto255(point, fScalar, Bytes(PeerShare)) != 0)
        return false;
    // One scalar serves one successful exchange: a second Finish returns false until the party is
    // started again.
    sodium_memzero(fScalar, sizeof fScalar);
    fStarted = false;

    // Shares are ordered by role, not by own and peer, so both ends hash the same transcript.
    const QByteArray& passiveShare = Passive ? fShare : PeerShare;
    const QByteArray& activeShare = Passive ? PeerShare : fShare;
    QByteArray input;
    AppendWithLength(input, QByteArray(DsiIsk));
    AppendWithLength(input, fSid);
    AppendWithLength(input, QByteArray(reinterpret_cast<const char*>(point), sizeof point));
    // The initiator-responder transcript, without associated data: the passive end's share first.
    AppendWithLength(input, passiveShare);
    // Empty associated data still contributes its zero length byte; leaving it out would change
    // the session key.
    AppendWithLength(input, QByteArray());
    AppendWithLength(input, activeShare);
    AppendWithLength(input, QByteArray());
    unsigned char isk[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(isk, Bytes(input), static_cast<unsigned long long>(input.size()));
    sodium_memzero(point, sizeof point);
    Wipe(input);

    Keys.PassiveProof = Derive(isk, "zelvane pairing: passive proof");
    Keys.ActiveProof = Derive(isk, "zelvane pairing: active proof");
    Keys.PassiveFrames = Derive(isk, "zelvane pairing: passive frames");
    Keys.ActiveFrames = Derive(isk, "zelvane pairing: active frames");
    sodium_memzero(isk, sizeof isk);
    return true;
}

bool SameProof(const QByteArray& A, const QByteArray& B) {
    // crypto_verify_32 reads 32 bytes from each side whatever the arrays hold, so both sizes must
    // be settled first.
    return A.size() == ProofSize && B.size() == ProofSize && crypto_verify_32(Bytes(A), Bytes(B)) == 0;
}

// ---------------------------------------------------------------- frame seal

TFrameSeal::~TFrameSeal() {
    Stop();
}

// Keys from Finish are exactly 32 bytes and fill fKey. Since the count restarts at zero, each
// direction needs its own key; otherwise both would tag frames under the same key and counts.
void TFrameSeal::Start(const QByteArray& Key) {
    std::copy_n(Bytes(Key), std::min<qsizetype>(Key.size(), sizeof fKey), fKey);
    fCount = 0;
    fOn = true;
}

void TFrameSeal::Stop() {
    sodium_memzero(fKey, sizeof fKey);
    fCount = 0;
    fOn = false;
}

QByteArray TFrameSeal::Tag(const QByteArray& Payload) const {
    unsigned char count[8];
    // The count is written big-endian at a fixed width, so 258 ends in the bytes 1, 2 and the
    // boundary between count and payload is never ambiguous.
    for (int i = 0; i < 8; ++i)
        count[i] = static_cast<unsigned char>(fCount >> (56 - 8 * i));
    crypto_generichash_state state;
    crypto_generichash_init(&state, fKey, sizeof fKey, TagSize);
    crypto_generichash_update(&state, count, sizeof count);
    crypto_generichash_update(&state, Bytes(Payload), static_cast<unsigned long long>(Payload.size()));
    QByteArray tag(TagSize, Qt::Uninitialized);
    crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(tag.data()), TagSize);
    return tag;
}

QByteArray TFrameSeal::Seal(const QByteArray& Payload) {
    // The tag is taken before the count moves, so the first frame is sealed under 0. Frames must
    // be sent in the order they were sealed.
    QByteArray tag = Tag(Payload);
    ++fCount;
    return tag;
}

bool TFrameSeal::Open(const QByteArray& Payload, const QByteArray& Tag) {
    if (!fOn || Tag.size() != TagSize)
        return false;
    // A mismatch leaves the count alone: while frame 5 is expected, a repeat of frame 4 fails and
    // the real frame 5 still opens. The method is called through this because the parameter Tag
    // hides it.
    if (crypto_verify_32(Bytes(this->Tag(Payload)), Bytes(Tag)) != 0)
        return false;
    ++fCount;
    return true;
}

TetheringProtocol::TDecoded Unseal(TFrameSeal& Seal, const TetheringProtocol::TSealed& Sealed) {
    using namespace TetheringProtocol;
    if (!Seal.IsOn())
        return {std::nullopt, QStringLiteral("Sealed before the peer proved the password")};
    // The tag covers the raw payload bytes and is checked before they are parsed. Once it matches,
    // the count has moved on, even if decoding fails below.
    if (!Seal.Open(Sealed.Payload, Sealed.Tag))
        return {std::nullopt, QStringLiteral("a sealed message that was changed, replayed or moved")};
    QCborMap map;
    QString error;
    if (!DecodePayload(Sealed.Payload, map, error))
        return {std::nullopt, QStringLiteral("Sealed: ") + error};
    TDecoded inner = DecodeMessage(map);
    // A failed decode falls through and returns its own error. Otherwise the variant's index plus
    // one is the wire type, so a THello at index 0 is named as type 1.
    if (inner.Message &&
        (std::holds_alternative<TSealed>(*inner.Message) || std::holds_alternative<THello>(*inner.Message)))
        return {std::nullopt, QStringLiteral("Sealed holds a %1")
                                  .arg(MessageTypeName(static_cast<int>(inner.Message->index() + 1)))};
    return inner;
}

// ---------------------------------------------------------------- sender key

TSenderKey::TSenderKey() {
    EnsureSodium();
    fPublic = QByteArray(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(fPublic.data()), fSecret);
}

TSenderKey::~TSenderKey() {
    sodium_memzero(fSecret, sizeof fSecret);
}

QByteArray TSenderKey::Prove(const QByteArray& Statement) const {
    QByteArray proof(crypto_sign_BYTES, Qt::Uninitialized);
    crypto_sign_detached(reinterpret_cast<unsigned char*>(proof.data()), nullptr, Bytes(Statement),
                         static_cast<unsigned long long>(Statement.size()), fSecret);
    return proof;
}

bool TSenderKey::Check(const QByteArray& Public, const QByteArray& Proof, const QByteArray& Statement) {
    // Being static, this may run before any TSenderKey exists, so it initialises the library
    // itself. The sizes are tested before the verification, which reads fixed lengths from both
    // arrays.
    EnsureSodium();
    return Public.size() == crypto_sign_PUBLICKEYBYTES && Proof.size() == crypto_sign_BYTES &&
           crypto_sign_verify_detached(Bytes(Proof), Bytes(Statement), static_cast<unsigned long long>(Statement.size()),
                                       Bytes(Public)) == 0;
}

// Prover and checker must build this identically, sender before receiver. The leading text keeps a
// signature from serving another purpose, and the lengths keep identifiers "ab", "c" distinct from
// "a", "bc".
QByteArray TSenderKey::Statement(const QByteArray& ReceiverNonce, const QString& SenderId, const QString& ReceiverId) {
    QByteArray statement;
    AppendWithLength(statement, QByteArrayLiteral("zelvane resource numbers"));
    AppendWithLength(statement, ReceiverNonce);
    AppendWithLength(statement, SenderId.toUtf8());
    AppendWithLength(statement, ReceiverId.toUtf8());
    return statement;
}

} // namespace TetheringPairing
