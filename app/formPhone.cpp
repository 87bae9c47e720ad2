/*
 * Shows the drawing page's addresses as text, with the first one also as a QR code, and says
 * whether an access code is needed. Whenever the addresses change, SetAddresses redraws the code
 * through QrCodeImage, or shows a reason in place of the addresses when there are none, and sets
 * which buttons can be pressed. The buttons just raise events for the owner, which supplies new
 * addresses by calling SetAddresses again.
 */
#include "app/formPhone.h"

#include <QLabel>
#include <QPixmap>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <qrencode.h>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

// A phone's camera wants the modules a few pixels wide and a margin of four around them.
constexpr int QuietModules = 4;
// Side of the square label in screen pixels, and the space the code is scaled up to fill.
constexpr int CodeSide = 260;

} // namespace

// Gives an image with one pixel per module, margin included, for the caller to enlarge. It is null
// when the text cannot be encoded, for instance when it is too long for a QR code.
QImage QrCodeImage(const QByteArray& Text) {
    // Version 0 lets the library choose the smallest symbol that fits the text at this correction
    // level. The library allocates the result, so it is released with QRcode_free on every return.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(Text.constData(), 0, QR_ECLEVEL_M), &QRcode_free);
    if (!code)
        return {};
    // The margin counts on both sides: a symbol of 29 modules gives an image 37 pixels wide.
    const int side = code->width + 2 * QuietModules;
    QImage image(side, side, QImage::Format_Mono);
    image.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    // A new QImage holds undefined pixels. Index 0 is white, so this lays down the margin and the
    // light modules, and the loop sets just the dark ones.
    image.fill(0);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // The low bit of each byte is the module's colour; the others say what the module is for.
            if (code->data[y * code->width + x] & 1)
                image.setPixel(x + QuietModules, y + QuietModules, 1);
        }
    }
    return image;
}

TfrmPhone::TfrmPhone(QWidget* Parent) : QWidget(Parent, Qt::Window) {
    setWindowTitle(u"Draw from a phone or tablet"_s);
    // Wide enough for its title in any window manager's title bar.
    setMinimumWidth(420);

    auto* hint = new QLabel(u"Open this address on a phone or tablet on the same network:"_s, this);
    hint->setWordWrap(true);

    imgCode = new QLabel(this);
    imgCode->setObjectName(u"imgCode"_s);
    imgCode->setFixedSize(CodeSide, CodeSide);
    imgCode->setAlignment(Qt::AlignCenter);

    lblAddresses = new QLabel(this);
    lblAddresses->setObjectName(u"lblAddresses"_s);
    lblAddresses->setTextFormat(Qt::PlainText);
    lblAddresses->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    lblAddresses->setWordWrap(true);

    lblAccessCode = new QLabel(this);
    lblAccessCode->setObjectName(u"lblAccessCode"_s);
    lblAccessCode->setWordWrap(true);

    // A button that raises Event, read when it is clicked so that an owner may set it later.
    const auto button = [this](const QString& Name, const QString& Text, const QString& Tip, TNotifyEvent& Event) {
        auto* made = new TSpeedButton(this);
        made->setObjectName(Name);
        made->setText(Text);
        made->setToolTip(Tip);
        made->setMinimumHeight(40);
        made->OnClick = [&Event](QObject* Sender) {
            if (Event)
                Event(Sender);
        };
        return made;
    };
    btnShowOnPicture = button(u"btnShowOnPicture"_s, u"Show on the Picture"_s,
                              u"Show the code large over the drawing, for a room to scan; a click on it hides it"_s,
                              OnShowOnPicture);
    btnNewAddress = button(u"btnNewAddress"_s, u"New Address"_s,
                           u"Make a new address; pages opened with the old one are disconnected"_s, OnNewAddress);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(hint);
    layout->addWidget(imgCode, 0, Qt::AlignHCenter);
    layout->addWidget(lblAddresses);
    layout->addWidget(lblAccessCode);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnShowOnPicture);
    buttons->addWidget(btnNewAddress);
    buttons->addStretch();
    layout->addLayout(buttons);
    // Gives the label a text before the owner has said which case applies.
    SetAccessCodeNeeded(false);
}

void TfrmPhone::SetAccessCodeNeeded(bool Needed) {
    lblAccessCode->setText(Needed ? u"The page asks for this desktop's access code before it draws."_s
                                  : u"Anyone who opens this address can draw: no access code is set."_s);
}

// Reason is shown only when Addresses is empty. PageOn keeps "New Address" usable while the page
// runs but has no address to list; showing the code on the picture needs an address.
void TfrmPhone::SetAddresses(const QStringList& Addresses, const QString& Reason, bool PageOn) {
    fAddresses = Addresses;
    btnNewAddress->setEnabled(PageOn || !Addresses.isEmpty());
    btnShowOnPicture->setEnabled(!Addresses.isEmpty());
    if (Addresses.isEmpty()) {
        imgCode->setPixmap(QPixmap());
        imgCode->setText(u"—"_s);
        lblAddresses->setText(Reason);
        return;
    }
    const QImage code = QrCodeImage(Addresses.first().toUtf8());
    // A whole-number scale keeps all modules equally wide: 37 pixels go into 260 seven times,
    // giving 259. The lower bound of 1 keeps a larger code from being scaled to nothing, and the
    // null test avoids dividing by a width of zero.
    const int scale = code.isNull() ? 1 : std::max(1, CodeSide / code.width());
    imgCode->setPixmap(QPixmap::fromImage(code.scaled(code.size() * scale)));
    lblAddresses->setText(Addresses.join(u'\n'));
}
