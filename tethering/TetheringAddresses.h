#pragma once

#include <QHostAddress>
#include <QString>

#include <vector>

// Remote addresses as every per-address count of the desktop sees them. One machine gets one IPv4
// address, but a whole /64 of IPv6 ones (privacy addresses, or any it chooses), so an IPv6 source is
// counted by its /64 prefix; IPv4 and IPv4-mapped IPv6 sources by their whole address.
namespace TetheringAddresses {

// The group Address counts in, as a key: "192.0.2.7" for IPv4 (mapped or not), "2001:db8:1:2::/64"
// for IPv6. A null address is a group of its own ("").
QString Group(const QHostAddress& Address);

// A member of a shared pool of connections that have not reached what they are for yet (pairing, a
// request head, an action): the pool's per-group share and its size bound them, and a newcomer always
// gets in, at the cost of the member that made no progress for longest.
struct TPoolMember {
    quint64 Serial = 0;
    QString Group{};
    qint64 ProgressMs = 0; // when it last moved on: its start, or its last step forward
};

// Which member gives way so that a newcomer from NewcomerGroup fits, or 0 when it fits as it is.
// With the newcomer's group at its share, the member of that group idle longest; otherwise, with the
// pool full, the member idle longest among the groups that hold the most members, so that the one
// who holds much of the pool pays first and a lone connection is the last to go. Ties go to the
// lower serial (the older member).
quint64 GivesWay(const std::vector<TPoolMember>& Members, const QString& NewcomerGroup, int PerGroup, int InAll);

} // namespace TetheringAddresses
