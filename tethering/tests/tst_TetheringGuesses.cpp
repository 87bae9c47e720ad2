// The desktop's access-code guesses on a clock the test moves: per address group, in all, and the
// table of groups, with guessers that try as soon as the budget lets them.
#include "tethering/TetheringGuesses.h"

#include <QTest>

#include <functional>
#include <latch>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

QHostAddress Address(int Index) {
    // Each its own IPv4 group; the IPv6 grouping is tst_TetheringAddresses'.
    return QHostAddress(quint32(0x0A000000u + quint32(Index) + 1));
}

// One wrong guess, the way a session makes it: a challenge, a check, the wrong answer.
bool GuessWrong(TGuessBudget& Budget, const QHostAddress& From) {
    if (!Budget.OpenChallenge(From))
        return false;
    const bool checked = Budget.StartCheck(From);
    if (checked)
        Budget.Failed(From);
    Budget.CloseChallenge(From);
    return checked;
}

struct TRun {
    int Guesses = 0;
    QList<int> PerMinute;
    qint64 LongestWaitMs = 0; // WaitMs seen by any guesser that had none of its own checks under way
};

// Guessers from Count addresses from the First on try a wrong code as soon as they may (tried every
// 100 ms), for Minutes minutes; with RestMs, each burst stops at the first refusal after the free
// guesses are used and waits that long after the last wrong guess before the next one. After the
// guessers, each tick, AfterGuessers runs: whoever else tries comes last.
TRun Guess(TGuessBudget& Budget, TManualClock& Clock, int Count, int Minutes, qint64 RestMs = 0, int First = 0,
           const std::function<void()>& AfterGuessers = {}) {
    TRun run;
    run.PerMinute.fill(0, Minutes);
    qint64 lastWrong = -RestMs;
    const qint64 end = Clock.NowMs() + Minutes * 60'000LL;
    const qint64 start = Clock.NowMs();
    while (Clock.NowMs() < end) {
        if (RestMs == 0 || Clock.NowMs() - lastWrong < 1000 || Clock.NowMs() - lastWrong >= RestMs) {
            for (int i = First; i < First + Count; ++i) {
                const QHostAddress from = Address(i);
                run.LongestWaitMs = std::max(run.LongestWaitMs, Budget.WaitMs(from));
                if (GuessWrong(Budget, from)) {
                    ++run.Guesses;
                    ++run.PerMinute[int((Clock.NowMs() - start) / 60'000)];
                    lastWrong = Clock.NowMs();
                }
            }
        }
        if (AfterGuessers)
            AfterGuessers();
        Clock.Advance(100);
    }
    return run;
}

} // namespace

class TestTetheringGuesses : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Guessers trying all they may for ten minutes, from one address, from 40 and from 1,100 (more
    // than the table holds): in all they get no more than one address does. With the defaults
    // (lockouts from 1 s, at most 30 s) that is 2 wrong guesses a minute once the first minute is
    // over; resting a minute between bursts (which lets every record end) gets a little more.
    void guessesInAllAreBounded_data() {
        QTest::addColumn<int>("addresses");
        QTest::addColumn<qint64>("restMs");
        QTest::addColumn<int>("firstMinute"); // at most
        QTest::addColumn<int>("laterMinute"); // at most, in each later minute
        QTest::newRow("one address guessing fast") << 1 << qint64(0) << 6 << 2;
        QTest::newRow("40 addresses") << 40 << qint64(0) << 6 << 2;
        QTest::newRow("1,100 addresses, the table overflows") << 1100 << qint64(0) << 6 << 2;
        QTest::newRow("40 addresses in bursts, resting a minute") << 40 << qint64(60'000) << 6 << 5;
    }
    void guessesInAllAreBounded() {
        QFETCH(int, addresses);
        QFETCH(qint64, restMs);
        QFETCH(int, firstMinute);
        QFETCH(int, laterMinute);
        TManualClock clock;
        TGuessBudget budget(clock, 1000, 30000);
        const TRun run = Guess(budget, clock, addresses, 10, restMs);
        qInfo().noquote() << addresses << "addresses:" << run.Guesses << "wrong guesses in 10 minutes, per minute"
                          << run.PerMinute << "; a 4-digit code lasts" << 5000.0 * 10 / run.Guesses / 60
                          << "hours on average";
        QVERIFY2(run.PerMinute.at(0) <= firstMinute, qPrintable(QString::number(run.PerMinute.at(0))));
        for (int minute = 1; minute < run.PerMinute.size(); ++minute)
            QVERIFY2(run.PerMinute.at(minute) <= laterMinute,
                     qPrintable(u"minute %1: %2"_s.arg(minute).arg(run.PerMinute.at(minute))));
        // They do get to guess: the budget slows them down, it is no wall.
        QVERIFY(run.Guesses >= 10);
        // No lockout is longer than 30 s, nor the wait for a full table longer than a record's life.
        QVERIFY2(run.LongestWaitMs <= TGuessBudget::RecordMs, qPrintable(QString::number(run.LongestWaitMs)));
        if (addresses <= TGuessBudget::DefaultGroups)
            QVERIFY2(run.LongestWaitMs <= TGuessBudget::LockoutCapMs, qPrintable(QString::number(run.LongestWaitMs)));
    }

    // Whoever has the code gets in within 30 s of the last wrong guess, their own included, however
    // long the guessing went on before, and however large the delays are set.
    void theOneWithTheCodeGetsIn_data() {
        QTest::addColumn<int>("ownWrong");    // the user's own typing errors first
        QTest::addColumn<int>("othersMinutes"); // others guessing as fast as they may before
        QTest::addColumn<int>("maxMs");         // the longest lockout the settings ask for
        QTest::newRow("one address typing wrong then right") << 3 << 0 << 30000;
        QTest::newRow("many typing errors") << 12 << 0 << 30000;
        QTest::newRow("after ten minutes of guessing from 40 others") << 0 << 10 << 30000;
        QTest::newRow("typing errors, guessing, and an hour's lockout asked for") << 5 << 3 << 3'600'000;
    }
    void theOneWithTheCodeGetsIn() {
        QFETCH(int, ownWrong);
        QFETCH(int, othersMinutes);
        QFETCH(int, maxMs);
        TManualClock clock;
        TGuessBudget budget(clock, 1000, maxMs);
        const QHostAddress user(u"192.168.1.20"_s);
        if (othersMinutes > 0)
            Guess(budget, clock, 40, othersMinutes);
        for (int i = 0; i < ownWrong; ++i) {
            while (!GuessWrong(budget, user))
                clock.Advance(100);
        }
        // The last wrong guess was just now, from the user or from the others.
        const qint64 lastWrong = clock.NowMs();
        QVERIFY(budget.WaitMs(user) <= TGuessBudget::LockoutCapMs);
        while (!(budget.OpenChallenge(user) && budget.StartCheck(user)))
            clock.Advance(100);
        QVERIFY2(clock.NowMs() - lastWrong <= TGuessBudget::LockoutCapMs,
                 qPrintable(QString::number(clock.NowMs() - lastWrong)));
        budget.Succeeded(user);
        budget.CloseChallenge(user);
    }

    // Strangers who guess as often as the budget in all lets them take every turn a newcomer could
    // have. A device that proved the code before, from the same address, is not held back by them: it
    // gets in at its first try, although it always tries last. Strangers who take trusted addresses
    // get that lane's budget too, and no more.
    void aDeviceThatPairedBeforeIsNotHeldBack_data() {
        QTest::addColumn<int>("onTrusted"); // guessers on addresses that proved the code before
        QTest::newRow("40 strangers") << 0;
        QTest::newRow("40 strangers, and 10 on trusted addresses") << 10;
    }
    void aDeviceThatPairedBeforeIsNotHeldBack() {
        QFETCH(int, onTrusted);
        TManualClock clock;
        TGuessBudget budget(clock, 1000, 30000);
        const QHostAddress device(u"2001:db8:5::20"_s);
        const auto pairs = [&](const QHostAddress& From) {
            const bool checked = budget.OpenChallenge(From) && budget.StartCheck(From);
            if (checked)
                budget.Succeeded(From);
            budget.CloseChallenge(From);
            return checked;
        };
        QVERIFY(pairs(device));
        for (int i = 0; i < onTrusted; ++i)
            QVERIFY(pairs(Address(1000 + i)));
        QList<int> trustedPerMinute(10, 0);
        int refused = 0;
        int tries = 0;
        const TRun strangers = Guess(budget, clock, 40, 10, 0, 0, [&] {
            for (int i = 0; i < onTrusted; ++i) {
                if (GuessWrong(budget, Address(1000 + i)))
                    ++trustedPerMinute[int(clock.NowMs() / 60'000)];
            }
            if (clock.NowMs() % 10'000 == 0) {
                ++tries;
                refused += pairs(device) ? 0 : 1;
            }
        });
        QCOMPARE(tries, 60);
        if (onTrusted == 0)
            QCOMPARE(refused, 0);
        for (int minute = 1; minute < 10; ++minute) {
            QVERIFY2(strangers.PerMinute.at(minute) <= 2, qPrintable(QString::number(strangers.PerMinute.at(minute))));
            QVERIFY2(trustedPerMinute.at(minute) <= 2, qPrintable(QString::number(trustedPerMinute.at(minute))));
        }
    }

    // A record lives until 60 s after its last wrong guess and no less: with the table full, a group
    // without a record is kept out until one ends, and the groups that guessed wrong stay locked out
    // however many others come.
    void recordsAreNeverForgottenEarly() {
        TManualClock clock;
        constexpr int groups = 4;
        TGuessBudget budget(clock, 1000, 30000, groups);
        for (int i = 0; i < groups; ++i) {
            while (!GuessWrong(budget, Address(i)))
                clock.Advance(100);
        }
        const qint64 firstEnds = TGuessBudget::RecordMs; // the first wrong guess was at 0
        QCOMPARE(budget.Records(), groups);
        const QHostAddress newcomer = Address(groups);
        while (clock.NowMs() < firstEnds - 100) {
            QVERIFY(!budget.OpenChallenge(newcomer));
            QVERIFY(budget.WaitMs(newcomer) > 0);
            QCOMPARE(budget.Records(), groups);
            clock.Advance(100);
        }
        clock.Advance(firstEnds - clock.NowMs());
        QVERIFY(budget.OpenChallenge(newcomer));
        // The three wrong at 0 have ended; the one wrong at 5 s lives on beside the newcomer's.
        QCOMPARE(budget.Records(), 2);
        budget.CloseChallenge(newcomer);
        QCOMPARE(budget.Records(), 1);
    }

    // What the per-address limiter did, kept: the lockout doubles with each wrong answer in a row up to
    // its cap and ends exactly when it should; a right answer starts the count again.
    void wrongAnswersLockOutTheirGroup() {
        TManualClock clock;
        TGuessBudget budget(clock, 200, 500);
        const QHostAddress bad(u"2001:db8::1"_s);
        const QHostAddress sameGroup(u"2001:db8::2"_s);
        QVERIFY(budget.Allowed(bad));
        for (const int lockMs : {200, 400, 500, 500}) {
            QVERIFY(GuessWrong(budget, bad));
            QVERIFY(!budget.Allowed(bad));
            QVERIFY(!budget.Allowed(sameGroup));
            clock.Advance(lockMs - 1);
            QVERIFY(!budget.Allowed(bad));
            clock.Advance(1);
            QVERIFY(budget.Allowed(bad));
        }
        QVERIFY(budget.StartCheck(bad));
        budget.Succeeded(bad);
        QVERIFY(budget.Allowed(bad));
        QVERIFY(GuessWrong(budget, bad));
        clock.Advance(500);
        QVERIFY(budget.Allowed(bad)); // the count in a row started again
    }

    // One answer of a group checked at a time; at most MaxOpenChallenges challenges; while the free
    // guesses in all last, no more checks at once than are left, then one; an abandoned check counts
    // for nothing.
    void checksUnderWay() {
        TManualClock clock;
        TGuessBudget budget(clock, 1000, 30000);
        const QHostAddress a(u"10.1.0.1"_s);
        for (int i = 0; i < TGuessBudget::MaxOpenChallenges; ++i)
            QVERIFY(budget.OpenChallenge(a));
        QVERIFY(!budget.OpenChallenge(a));
        QVERIFY(budget.StartCheck(a));
        QVERIFY(!budget.StartCheck(a));
        QCOMPARE(budget.WaitMs(a), TGuessBudget::BusyRetryMs);
        budget.Abandoned(a);
        QCOMPARE(budget.WaitMs(a), qint64(0));
        QVERIFY(budget.StartCheck(a));
        QVERIFY(budget.StartCheck(Address(1)));
        QVERIFY(!budget.StartCheck(Address(2))); // two under way, two free wrong guesses
        budget.Failed(Address(1));
        QVERIFY(!budget.StartCheck(Address(2))); // one free left, one under way
        budget.Succeeded(a);
        QVERIFY(budget.StartCheck(Address(2)));
        budget.Failed(Address(2));
        // Both free wrong guesses used: the next wrong one locks everyone out.
        QVERIFY(budget.StartCheck(Address(3)));
        budget.Failed(Address(3));
        QCOMPARE(budget.WaitMs(Address(4)), qint64(5000));
        for (int i = 0; i < TGuessBudget::MaxOpenChallenges; ++i)
            budget.CloseChallenge(a);
        QCOMPARE(budget.Records(), 3); // the three wrong ones; a's went with its right answer
    }

    // The tethering engine and the drawing page's server call one budget from their own threads: with
    // checks started and abandoned on both at once, nothing is lost (a lost count would leave a check
    // under way for ever, and keep every later one out) and every record goes once it is empty. The
    // clock stands still, so reading it from both threads is safe. A missing lock shows here only
    // now and then; the thread-sanitizer pass sees it every time.
    void twoThreadsShareOneBudget() {
        TManualClock clock;
        TGuessBudget budget(clock, 1000, 30000);
        std::latch start(2);
        const auto caller = [&budget, &start](int First) {
            start.arrive_and_wait();
            for (int round = 0; round < 200000; ++round) {
                const QHostAddress from = Address(First + round % 8);
                if (!budget.OpenChallenge(from))
                    continue;
                if (budget.StartCheck(from))
                    budget.Abandoned(from);
                budget.CloseChallenge(from);
            }
        };
        std::thread network(caller, 0);
        std::thread ui(caller, 100);
        network.join();
        ui.join();
        QCOMPARE(budget.Records(), 0);
        QVERIFY(budget.StartCheck(Address(0)));
        QVERIFY(budget.StartCheck(Address(1))); // both free checks are there again
    }
};

QTEST_GUILESS_MAIN(TestTetheringGuesses)
#include "tst_TetheringGuesses.moc"
