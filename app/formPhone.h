#pragma once

#include "platform/Forms.h"

#include <QImage>
#include <QStringList>
#include <QWidget>

class QLabel;

// The "Phone" window: a QR code of the drawing page's address for a phone's camera, every address
// as text to copy, and "New Address", which makes the old addresses stop working.
class TfrmPhone : public QWidget {
    Q_OBJECT

public:
    QLabel* imgCode;
    QLabel* lblAddresses;
    TSpeedButton* btnNewAddress;

    // Called when "New Address" is clicked; the owner renews the token and calls SetAddresses again.
    TNotifyEvent OnNewAddress;

    explicit TfrmPhone(QWidget* Parent);

    // The first address is the one the QR code carries. Empty: the page is off, and Reason says why.
    void SetAddresses(const QStringList& Addresses, const QString& Reason = {});
    const QStringList& Addresses() const { return fAddresses; }

private:
    QStringList fAddresses;
};

// Text as a QR code, one white or black pixel per module with a quiet zone of four modules around it;
// a null image when the text does not fit in one.
QImage QrCodeImage(const QByteArray& Text);
