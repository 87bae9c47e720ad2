/*
 * Turns remote addresses into the keys they are counted by, and picks the pool member that makes
 * room for a newcomer.
 */
#include "tethering/TetheringAddresses.h"

#include <QHash>

namespace TetheringAddresses {

QString Group(const QHostAddress& Address) {
    if (Address.isNull())
        return {};
    bool isV4 = false;
    // The flag decides, not the number, since 0 is also the valid address 0.0.0.0.
    const quint32 v4 = Address.toIPv4Address(&isV4);
    if (isV4)
        return QHostAddress(v4).toString();
    Q_IPV6ADDR prefix = Address.toIPv6Address();
    // Clears the low 64 bits, so 2001:db8:1:2:a::5 becomes 2001:db8:1:2::/64.
    for (int i = 8; i < 16; ++i)
        prefix[i] = 0;
    // Without the scope: fe80::/64 on two interfaces is still one neighbourhood's worth of addresses.
    return QHostAddress(prefix).toString() + QStringLiteral("/64");
}

quint64 GivesWay(const std::vector<TPoolMember>& Members, const QString& NewcomerGroup, int PerGroup, int InAll) {
    // With a share of 0, a group without members would count as full and the search would find
    // nobody.
    PerGroup = std::max(PerGroup, 1);
    InAll = std::max(InAll, 1);
    QHash<QString, int> counts;
    for (const TPoolMember& member : Members)
        ++counts[member.Group];
    const auto idleLongest = [&](auto&& Eligible) -> quint64 {
        const TPoolMember* found = nullptr;
        for (const TPoolMember& member : Members) {
            if (!Eligible(member))
                continue;
            if (!found || member.ProgressMs < found->ProgressMs ||
                (member.ProgressMs == found->ProgressMs && member.Serial < found->Serial))
                found = &member;
        }
        return found ? found->Serial : 0;
    };
    // Tested before the pool's size, so a full group replaces its own member even while the pool
    // has room.
    if (counts.value(NewcomerGroup) >= PerGroup)
        return idleLongest([&](const TPoolMember& Member) { return Member.Group == NewcomerGroup; });
    if (static_cast<qsizetype>(Members.size()) < InAll)
        return 0;
    int most = 0;
    for (const int count : std::as_const(counts))
        most = std::max(most, count);
    // With groups of 3 and 1 only the three compete; with 2 and 2 all four do.
    return idleLongest([&](const TPoolMember& Member) { return counts.value(Member.Group) == most; });
}

} // namespace TetheringAddresses
