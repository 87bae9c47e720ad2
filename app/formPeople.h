#pragma once

#include "host/DesktopHost.h"

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QTableWidget;
class TSpeedButton;

// The "People" window: who is drawing on the desktop, by name and kind, with how many strokes of
// theirs the drawing holds; "Remove" ends the connection of the one picked (and keeps them out until
// the next new address), "Remove Their Drawing" takes their work away.
class TfrmPeople : public QWidget {
    Q_OBJECT

public:
    QTableWidget* grdPeople;
    QLabel* lblSummary;
    TSpeedButton* btnRemove;
    TSpeedButton* btnRemoveDrawing;

    // The sender of the person picked, when a button is pressed.
    std::function<void(const std::string& Sender)> OnRemove;
    std::function<void(const std::string& Sender)> OnRemoveDrawing;

    explicit TfrmPeople(QWidget* Parent);

    // Shows People; the one picked stays picked while they are in the list. Summary goes above it.
    void SetPeople(const std::vector<TParticipant>& People, const QString& Summary);
    // The sender picked, or empty.
    std::string Picked() const;
    // Picks the row of Sender (for tests and the keyboard alike).
    void Pick(const std::string& Sender);

private:
    void ShowButtons();

    std::vector<std::string> fSenders; // by row
};

// What a kind of companion is called in the list.
QString KindName(TParticipantKind Kind);
