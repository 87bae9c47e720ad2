#include "tethering/TetheringSafeText.h"

#include <QList>

namespace {

bool Unsafe(char32_t C) {
    // C0 controls (ESC among them), DEL and the C1 controls a terminal also obeys.
    if (C < 0x20 || (C >= 0x7F && C <= 0x9F))
        return true;
    // Marks that reverse or isolate text, and the line and paragraph separators.
    if ((C >= 0x202A && C <= 0x202E) || (C >= 0x2066 && C <= 0x2069) || C == 0x2028 || C == 0x2029)
        return true;
    return C == 0x200E || C == 0x200F || C == 0x061C;
}

} // namespace

QString SafeRemoteText(const QString& Text, qsizetype MaxCharacters) {
    QString safe;
    qsizetype characters = 0;
    // Each character takes at most two UTF-16 units: a megabyte of name costs no more than this.
    for (const char32_t c : Text.left(2 * MaxCharacters + 2).toUcs4()) {
        if (characters == MaxCharacters) {
            safe.append(QChar(0x2026));
            break;
        }
        if (c >= 0xD800 && c <= 0xDFFF)
            safe.append(QChar(QChar::ReplacementCharacter)); // half of a pair, alone
        else if (Unsafe(c))
            safe.append(QChar(QChar::ReplacementCharacter));
        else
            safe.append(QString::fromUcs4(&c, 1));
        ++characters;
    }
    return safe;
}
