/*
 * Lists the participants of the drawing in a three-column table and passes a button press on as
 * the picked person's sender. The table holds display text; a parallel list of senders, indexed by
 * row, says who each row stands for, so the two are refilled together. A selection change or a
 * refill ends in the same button update, which enables both buttons just while a row gives a
 * sender. The window removes nobody itself: it calls the owner's callbacks, and the list changes
 * when the owner hands in a new one.
 */
#include "app/formPeople.h"

#include "platform/Forms.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

// There is no default case, so a compiler that checks enum switches can point out a kind added
// later; until it is handled, such a kind reads as "app".
QString KindName(TParticipantKind Kind) {
    switch (Kind) {
    case TParticipantKind::pkPage:
        return u"page"_s;
    case TParticipantKind::pkCommandLine:
        return u"command line"_s;
    case TParticipantKind::pkApp:
        break;
    }
    return u"app"_s;
}

TfrmPeople::TfrmPeople(QWidget* Parent) : QWidget(Parent, Qt::Window) {
    setWindowTitle(u"People drawing"_s);
    setMinimumSize(420, 320);

    lblSummary = new QLabel(this);
    lblSummary->setObjectName(u"lblSummary"_s);
    lblSummary->setTextFormat(Qt::PlainText);
    lblSummary->setWordWrap(true);

    grdPeople = new QTableWidget(0, 3, this);
    grdPeople->setObjectName(u"grdPeople"_s);
    grdPeople->setHorizontalHeaderLabels({u"Name"_s, u"Kind"_s, u"Strokes"_s});
    grdPeople->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    grdPeople->verticalHeader()->hide();
    grdPeople->setSelectionBehavior(QAbstractItemView::SelectRows);
    grdPeople->setSelectionMode(QAbstractItemView::SingleSelection);
    grdPeople->setEditTriggers(QAbstractItemView::NoEditTriggers);
    connect(grdPeople, &QTableWidget::itemSelectionChanged, this, [this] { ShowButtons(); });

    btnRemove = new TSpeedButton(this);
    btnRemove->setObjectName(u"btnRemove"_s);
    btnRemove->setText(u"Remove"_s);
    btnRemove->setToolTip(u"End their connection; they cannot come back until the next new address"_s);
    btnRemoveDrawing = new TSpeedButton(this);
    btnRemoveDrawing->setObjectName(u"btnRemoveDrawing"_s);
    btnRemoveDrawing->setText(u"Remove Their Drawing"_s);
    btnRemoveDrawing->setToolTip(u"Take their strokes off the drawing; they stay connected"_s);
    for (TSpeedButton* button : {btnRemove, btnRemoveDrawing})
        button->setMinimumHeight(36);
    // The sender is copied out of the list first, so the callback may refill the window through
    // SetPeople without invalidating its argument. With nobody picked, or no callback set, the
    // click does nothing.
    btnRemove->OnClick = [this](QObject*) {
        const std::string sender = Picked();
        if (!sender.empty() && OnRemove)
            OnRemove(sender);
    };
    btnRemoveDrawing->OnClick = [this](QObject*) {
        const std::string sender = Picked();
        if (!sender.empty() && OnRemoveDrawing)
            OnRemoveDrawing(sender);
    };

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnRemove);
    buttons->addWidget(btnRemoveDrawing);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lblSummary);
    layout->addWidget(grdPeople, 1);
    layout->addLayout(buttons);
    ShowButtons();
}

// The pick is carried over by sender, not by row: if the person picked in row 2 moves to row 0,
// row 0 is selected afterwards. It has to be read before fSenders is cleared, since Picked looks
// the row up there.
void TfrmPeople::SetPeople(const std::vector<TParticipant>& People, const QString& Summary) {
    const std::string picked = Picked();
    lblSummary->setText(Summary);
    // Keeps selection signals from running ShowButtons while rows and fSenders are out of step;
    // the call at the end makes up for it.
    const QSignalBlocker quiet(grdPeople);
    grdPeople->setRowCount(int(People.size()));
    fSenders.clear();
    for (int row = 0; row < int(People.size()); ++row) {
        const TParticipant& person = People[std::size_t(row)];
        fSenders.push_back(person.Sender);
        const QStringList cells{person.Name, KindName(person.Kind), QString::number(person.Strokes)};
        for (int column = 0; column < cells.size(); ++column) {
            // Cells are reused between refills; a new one is made just for a row that has none
            // yet, and the table then owns it.
            QTableWidgetItem* item = grdPeople->item(row, column);
            if (!item) {
                item = new QTableWidgetItem;
                grdPeople->setItem(row, column, item);
            }
            item->setText(cells[column]);
            item->setTextAlignment(column == 2 ? Qt::AlignRight | Qt::AlignVCenter : Qt::AlignLeft | Qt::AlignVCenter);
        }
    }
    // A selection belongs to a row, so without this a person who moved into the row of someone who
    // left would become the one picked.
    grdPeople->clearSelection();
    if (!picked.empty())
        Pick(picked);
    ShowButtons();
}

std::string TfrmPeople::Picked() const {
    const QList<QTableWidgetItem*> selected = grdPeople->selectedItems();
    if (selected.isEmpty())
        return {};
    // Whole rows are selected, one at a time, so the selected cells share a row and the first is
    // enough.
    const int row = selected.first()->row();
    return row >= 0 && row < int(fSenders.size()) ? fSenders[std::size_t(row)] : std::string();
}

// A sender that is not in the list leaves the selection as it is.
void TfrmPeople::Pick(const std::string& Sender) {
    for (int row = 0; row < int(fSenders.size()); ++row) {
        if (fSenders[std::size_t(row)] == Sender) {
            grdPeople->selectRow(row);
            break;
        }
    }
    ShowButtons();
}

void TfrmPeople::ShowButtons() {
    const bool picked = !Picked().empty();
    btnRemove->setEnabled(picked);
    btnRemoveDrawing->setEnabled(picked);
}
