#include "platform/Forms.h"

#include "platform/QtCanvas.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QStyleOption>

#include <cstdio>
#include <cstdlib>

std::uint16_t VirtualKeyFromQt(int QtKey) {
    if ((QtKey >= Qt::Key_A && QtKey <= Qt::Key_Z) || (QtKey >= Qt::Key_0 && QtKey <= Qt::Key_9))
        return static_cast<std::uint16_t>(QtKey);
    if (QtKey >= Qt::Key_F1 && QtKey <= Qt::Key_F24)
        return static_cast<std::uint16_t>(0x70 + (QtKey - Qt::Key_F1));
    switch (QtKey) {
    case Qt::Key_Backspace: return 8;
    case Qt::Key_Tab: return 9;
    case Qt::Key_Return:
    case Qt::Key_Enter: return 13;
    case Qt::Key_Shift: return 16;
    case Qt::Key_Control: return 17;
    case Qt::Key_Alt: return 18;
    case Qt::Key_Escape: return vkEscape;
    case Qt::Key_Space: return 32;
    case Qt::Key_PageUp: return 33;
    case Qt::Key_PageDown: return 34;
    case Qt::Key_End: return 35;
    case Qt::Key_Home: return 36;
    case Qt::Key_Left: return 37;
    case Qt::Key_Up: return 38;
    case Qt::Key_Right: return 39;
    case Qt::Key_Down: return 40;
    case Qt::Key_Insert: return 45;
    case Qt::Key_Delete: return 46;
    default: return 0;
    }
}

// ------------------------------------------------------------------------------------------- TForm

TForm::TForm(QWidget* Parent) : QWidget(Parent, Qt::Window) {
    setFocusPolicy(Qt::StrongFocus);
}

TForm::~TForm() = default;

void TForm::Create() {
    if (OnCreate)
        OnCreate(this);
}

void TForm::Destroy() {
    if (fDestroyed)
        return;
    fDestroyed = true;
    if (OnDestroy)
        OnDestroy(this);
}

void TForm::keyPressEvent(QKeyEvent* Event) {
    if (!OnKeyDown) {
        QWidget::keyPressEvent(Event);
        return;
    }
    std::uint16_t key = VirtualKeyFromQt(Event->key());
    const QString text = Event->text();
    char16_t keyChar = text.isEmpty() ? u'\0' : text.front().unicode();
    TShiftState shift = 0;
    const Qt::KeyboardModifiers modifiers = Event->modifiers();
    if (modifiers & Qt::ShiftModifier)
        shift |= ssShift;
    if (modifiers & Qt::AltModifier)
        shift |= ssAlt;
    if (modifiers & Qt::ControlModifier)
        shift |= ssCtrl;
    if (modifiers & Qt::MetaModifier)
        shift |= ssMeta;
    OnKeyDown(this, key, keyChar, shift);
    // A handler that zeroes both has consumed the key; otherwise it goes on to the default handling.
    if (key == 0 && keyChar == 0)
        Event->accept();
    else
        QWidget::keyPressEvent(Event);
}

void TForm::moveEvent(QMoveEvent* Event) {
    RememberDecoration();
    QWidget::moveEvent(Event);
}

void TForm::resizeEvent(QResizeEvent* Event) {
    RememberDecoration();
    QWidget::resizeEvent(Event);
}

void TForm::RememberDecoration() {
    if (fBorderStyle != TFormBorderStyle::Sizeable || !isVisible())
        return;
    const QRect frame = frameGeometry();
    const QRect client = geometry();
    const QMargins seen(client.left() - frame.left(), client.top() - frame.top(),
                        frame.right() - client.right(), frame.bottom() - client.bottom());
    if (!seen.isNull())
        fKnownDecoration = seen;
}

QMargins TForm::Decoration() const {
    if (fBorderStyle == TFormBorderStyle::None)
        return {};
    const QRect frame = frameGeometry();
    const QRect client = geometry();
    const QMargins now(client.left() - frame.left(), client.top() - frame.top(),
                       frame.right() - client.right(), frame.bottom() - client.bottom());
    return now.isNull() ? fKnownDecoration : now;
}

QRect TForm::OuterFrame() const {
    return geometry().marginsAdded(Decoration());
}

void TForm::SetOuterFrame(const QRect& Frame) {
    setGeometry(Frame.marginsRemoved(Decoration()));
}

void TForm::SetWidth(int Value) {
    QRect frame = OuterFrame();
    frame.setWidth(Value);
    SetOuterFrame(frame);
}

void TForm::SetHeight(int Value) {
    QRect frame = OuterFrame();
    frame.setHeight(Value);
    SetOuterFrame(frame);
}

void TForm::SetLeft(int Value) {
    QRect frame = OuterFrame();
    frame.moveLeft(Value);
    SetOuterFrame(frame);
}

void TForm::SetTop(int Value) {
    QRect frame = OuterFrame();
    frame.moveTop(Value);
    SetOuterFrame(frame);
}

void TForm::SetBorderStyle(TFormBorderStyle Value) {
    if (Value == fBorderStyle)
        return;
    fBorderStyle = Value;
    // Changing the window flags hides a shown window; it is shown again, as the same window.
    const bool wasVisible = isVisible();
    setWindowFlag(Qt::FramelessWindowHint, Value == TFormBorderStyle::None);
    if (wasVisible)
        show();
}

TWindowState TForm::WindowState() const {
    if (isMinimized())
        return TWindowState::wsMinimized;
    if (isMaximized())
        return TWindowState::wsMaximized;
    return TWindowState::wsNormal;
}

void TForm::SetWindowState(TWindowState Value) {
    switch (Value) {
    case TWindowState::wsNormal:
        if (isVisible())
            showNormal();
        else
            setWindowState(windowState() & ~(Qt::WindowMaximized | Qt::WindowMinimized));
        break;
    case TWindowState::wsMaximized:
        if (isVisible())
            showMaximized();
        else
            setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowMaximized);
        break;
    case TWindowState::wsMinimized:
        showMinimized();
        break;
    }
}

// ------------------------------------------------------------------------------------ TApplication

TApplication::TApplication(int& Argc, char** Argv) : fArgc(Argc), fArgv(Argv) {}

TApplication::~TApplication() {
    // The form goes before the framework, so its OnDestroy still finds a working application.
    fMainForm.reset();
    if (fForgetMainForm)
        fForgetMainForm();
}

void TApplication::Initialize() {
    const bool platformChosen = qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
    const bool haveDisplay = qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
    if (!platformChosen && !haveDisplay) {
        std::fprintf(stderr,
                     "%s: no display to open a window on (DISPLAY and WAYLAND_DISPLAY are unset); "
                     "to run without a screen: xvfb-run -a %s\n",
                     fArgc > 0 ? fArgv[0] : "ZelvaneDesktop", fArgc > 0 ? fArgv[0] : "ZelvaneDesktop");
        std::exit(1);
    }
    // The program reads no command line of its own; the framework gets the program name alone.
    static int argc = 1;
    fApp = std::make_unique<QApplication>(argc, fArgv);
}

int TApplication::Run() {
    if (fCreateMainForm) {
        fMainForm.reset(fCreateMainForm());
        fMainForm->Create();
        fMainForm->show();
    }
    return QApplication::exec();
}

// ------------------------------------------------------------------------------------------ TPanel

TPanel::TPanel(QWidget* Parent) : QWidget(Parent) {
    setAttribute(Qt::WA_StyledBackground);
    setAutoFillBackground(true);
}

void TPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    painter.setPen(palette().mid().color());
    painter.drawLine(rect().bottomLeft(), rect().bottomRight());
}

// ------------------------------------------------------------------------------------ TSpeedButton

TSpeedButton::TSpeedButton(QWidget* Parent) : QToolButton(Parent) {
    setFocusPolicy(Qt::NoFocus);
    setAutoRaise(true);
    setToolButtonStyle(Qt::ToolButtonTextOnly);
    connect(this, &QToolButton::clicked, this, [this] {
        if (OnClick)
            OnClick(this);
    });
}

// --------------------------------------------------------------------------------- TDrawingSurface

TDrawingSurface::TDrawingSurface(QWidget* Parent) : QWidget(Parent) {
    // Every paint covers the whole surface, so nothing needs to be erased first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
}

TRectF TDrawingSurface::ClipRect() const {
    return {0.0f, 0.0f, static_cast<float>(width()), static_cast<float>(height())};
}

void TDrawingSurface::InvalidateRect(const TRectF& ARect) {
    update(QRectF(ARect.Left, ARect.Top, ARect.Width(), ARect.Height()).toAlignedRect());
}

void TDrawingSurface::paintEvent(QPaintEvent*) {
    if (!OnPaint || width() <= 0 || height() <= 0)
        return;
    QPainter painter(this);
    // The canvas starts its painting pass as it is made.
    TQtCanvas canvas(painter, width(), height());
    OnPaint(this, canvas, ClipRect());
}
