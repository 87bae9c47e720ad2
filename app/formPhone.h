#pragma once

#include "platform/Forms.h"

#include <QImage>
#include <QStringList>
#include <QWidget>

class QLabel;

// The "Phone" window: a QR code of the drawing page's address for a phone's camera, every address a
// phone can reach as text to copy, whether the page asks for the access code, "Show on the Picture",
// which shows the code large over the drawing for a room to scan, and "New Address", which makes the
// old addresses stop working.
class TfrmPhone : public QWidget {
    Q_OBJECT

public:
    QLabel* imgCode;
    QLabel* lblAddresses;
    QLabel* lblAccessCode;
    TSpeedButton* btnShowOnPicture;
    TSpeedButton* btnNewAddress;

    // Called when "New Address" is clicked; the owner renews the token and calls SetAddresses again.
    TNotifyEvent OnNewAddress;
    TNotifyEvent OnShowOnPicture;

    explicit TfrmPhone(QWidget* Parent);

    // The first address is the one the QR code carries. Empty: no phone can open the page, and Reason
    // says why; "New Address" still works while the page is on (PageOn).
    void SetAddresses(const QStringList& Addresses, const QString& Reason = {}, bool PageOn = false);
    const QStringList& Addresses() const { return fAddresses; }
    // Says whether a page has to give the access code before it may draw.
    void SetAccessCodeNeeded(bool Needed);

private:
    QStringList fAddresses;
};

// Text as a QR code, one white or black pixel per module with a quiet zone of four modules around it;
// a null image when the text does not fit in one.
QImage QrCodeImage(const QByteArray& Text);
