// Address groups and the unpaired pool's choice of who gives way: pure functions on values.
#include "tethering/TetheringAddresses.h"

#include <QTest>

using namespace Qt::StringLiterals;
using TetheringAddresses::TPoolMember;

namespace {

using TMembers = std::vector<TPoolMember>;

} // namespace

// The macro specialises a Qt template, so it has to stand at global scope, outside the unnamed
// namespace that holds TMembers.
Q_DECLARE_METATYPE(TMembers)

class TestTetheringAddresses : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void groups_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("group");
        QTest::newRow("IPv4 by its whole address") << u"192.0.2.7"_s << u"192.0.2.7"_s;
        // A dual-stack socket reports IPv4 peers in this mapped form. Without folding it back, one
        // host could hold two shares.
        QTest::newRow("IPv4-mapped IPv6 as IPv4") << u"::ffff:192.0.2.7"_s << u"192.0.2.7"_s;
        // The last four of the eight 16-bit parts are dropped, so a host that changes its
        // interface id stays in the same group.
        QTest::newRow("IPv6 by its /64") << u"2001:db8:1:2:aaaa:bbbb:cccc:dddd"_s << u"2001:db8:1:2::/64"_s;
        QTest::newRow("another interface id, same /64") << u"2001:db8:1:2::1"_s << u"2001:db8:1:2::/64"_s;
        QTest::newRow("the next /64") << u"2001:db8:1:3::1"_s << u"2001:db8:1:3::/64"_s;
        QTest::newRow("link-local, scope left out") << u"fe80::1234%eth0"_s << u"fe80::/64"_s;
        QTest::newRow("IPv6 loopback") << u"::1"_s << u"::/64"_s;
    }
    void groups() {
        QFETCH(QString, address);
        QFETCH(QString, group);
        QCOMPARE(TetheringAddresses::Group(QHostAddress(address)), group);
    }

    // A full pool (or a full share) and a newcomer: which member gives way, 0 for none. Members are
    // (serial, group, last progress); a lower progress time is idle longer.
    void givesWay_data() {
        QTest::addColumn<TMembers>("members");
        QTest::addColumn<QString>("newcomer");
        QTest::addColumn<int>("perGroup");
        QTest::addColumn<int>("inAll");
        QTest::addColumn<quint64>("givesWay");
        // Member 2, at progress 50, is idle longest here. The three rows below differ in the
        // newcomer's group and the limits.
        const TMembers fourAddresses{{1, u"a"_s, 100}, {2, u"b"_s, 50}, {3, u"c"_s, 300}, {4, u"d"_s, 200}};
        QTest::newRow("room left: nobody") << fourAddresses << u"e"_s << 2 << 5 << quint64(0);
        QTest::newRow("pool full, new address: idle longest")
            << fourAddresses << u"e"_s << 2 << 4 << quint64(2);
        // Group c holds one of its two places, so the share does not bind and the whole pool is
        // compared.
        QTest::newRow("pool full, known address under its share: idle longest anywhere")
            << fourAddresses << u"c"_s << 2 << 4 << quint64(2);
        // Group b holds 3 of 3, so its own members compete: 300 is the lowest and serial 3 goes,
        // although member 1 sits at 10.
        QTest::newRow("address at its share: its own idle longest, not an older other")
            << TMembers{{1, u"a"_s, 10}, {2, u"b"_s, 400}, {3, u"b"_s, 300}, {4, u"b"_s, 500}} << u"b"_s << 3 << 100
            << quint64(3);
        // All progress times tie at 0, which leaves the serial to decide: 5 came first.
        QTest::newRow("all idle since they came: the oldest")
            << TMembers{{5, u"a"_s, 0}, {6, u"b"_s, 0}, {7, u"c"_s, 0}} << u"d"_s << 4 << 3 << quint64(5);
        QTest::newRow("some pairing: the oldest of them stays, the idle one goes")
            << TMembers{{1, u"a"_s, 900}, {2, u"b"_s, 950}, {3, u"c"_s, 400}} << u"d"_s << 4 << 3 << quint64(3);
        // Group many holds three of the four places. Among its 500, 200 and 300 the lowest is
        // serial 3, and lone's 10 is spared.
        QTest::newRow("pool full: the address holding most pays first, even if another is idle longer")
            << TMembers{{1, u"lone"_s, 10}, {2, u"many"_s, 500}, {3, u"many"_s, 200}, {4, u"many"_s, 300}}
            << u"new"_s << 8 << 4 << quint64(3);
        // Serial 9 is listed first, so taking the first of equals would fail this row.
        QTest::newRow("equal progress: the lower serial")
            << TMembers{{9, u"a"_s, 70}, {8, u"a"_s, 70}} << u"a"_s << 2 << 100 << quint64(8);
        // With both limits at 0 read as 1, the single member of a already fills its share.
        QTest::newRow("nonsense budgets count as one")
            << TMembers{{1, u"a"_s, 70}} << u"a"_s << 0 << 0 << quint64(1);
    }
    void givesWay() {
        QFETCH(TMembers, members);
        QFETCH(QString, newcomer);
        QFETCH(int, perGroup);
        QFETCH(int, inAll);
        QFETCH(quint64, givesWay);
        QCOMPARE(TetheringAddresses::GivesWay(members, newcomer, perGroup, inAll), givesWay);
    }
};

QTEST_GUILESS_MAIN(TestTetheringAddresses)
#include "tst_TetheringAddresses.moc"
