#pragma once

#include <QString>

#include <mutex>
#include <string>
#include <unordered_set>

// Why the room does not let someone in.
enum class TRoomRefusal {
    rrNone,
    // As many people are drawing as the room holds.
    rrFull,
    // The person at the desktop removed them; they may come back after the next new address.
    rrRemoved,
};

// Who may draw on the desktop: as many people at once as the room holds, pages and companions alike,
// and nobody the person at the desktop removed. Each person is named by their sender (a companion's
// manager identifier, a page's "web:" id). Safe to call from any thread: tethering companions are
// let in on a network thread, pages on the host's.
class TRoom {
public:
    static constexpr int DefaultCapacity = 64;

    explicit TRoom(int Capacity = DefaultCapacity) : fCapacity(Capacity) {}

    // Takes effect for whoever comes next; nobody inside is sent away.
    void SetCapacity(int Capacity);
    int Capacity() const;

    // Whether Sender may come in now. Someone already inside always may (a reconnection); a full
    // room's refusal counts them as turned away.
    TRoomRefusal Admit(const std::string& Sender);
    // The text a refused person is shown.
    QString RefusalText(TRoomRefusal Refusal) const;

    void Entered(const std::string& Sender);
    void Left(const std::string& Sender);
    int Inside() const;
    // People refused because the room was full, since the start.
    int TurnedAway() const;

    // Sender is refused from now on, until ForgetRemoved.
    void Remove(const std::string& Sender);
    bool Removed(const std::string& Sender) const;
    void ForgetRemoved();

private:
    mutable std::mutex fLock;
    int fCapacity;
    int fTurnedAway = 0;
    std::unordered_set<std::string> fInside;
    std::unordered_set<std::string> fRemoved;
};
