/*
 * Turns Qt's window, key, paint and pointer events into calls of the handlers that a form, a
 * button or a drawing surface holds, and starts and ends the program around one main form.
 * Initialize has to come before Run, because Run builds the form and widgets need a live
 * QApplication. A form's size and position go through its outer frame, worked out from the client
 * rectangle and the decoration around it, and the full-screen mode saves and restores the window
 * with those same properties. On the drawing surface, mouse, pen and touch pass through one shared
 * contact state, so that a press, its moves and its release stay together.
 */
#include "platform/Forms.h"

#include "platform/QtCanvas.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOption>
#include <QTabletEvent>
#include <QTouchEvent>

#include <cstdio>
#include <cstdlib>

// Qt numbers A to Z and 0 to 9 by their ASCII codes, so these pass through unchanged. The function
// keys are consecutive in Qt and from 0x70 here: F5 gives 0x70 + 4 = 0x74.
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

namespace {

// Each modifier sets a bit of its own, so they combine: Shift with Ctrl gives 1 | 4 = 5.
TShiftState ShiftStateFromQt(Qt::KeyboardModifiers Modifiers) {
    TShiftState shift = 0;
    if (Modifiers & Qt::ShiftModifier)
        shift |= ssShift;
    if (Modifiers & Qt::AltModifier)
        shift |= ssAlt;
    if (Modifiers & Qt::ControlModifier)
        shift |= ssCtrl;
    if (Modifiers & Qt::MetaModifier)
        shift |= ssMeta;
    return shift;
}

} // namespace

// ------------------------------------------------------------------------------------------- TForm

TForm::TForm(QWidget* Parent) : QWidget(Parent, Qt::Window) {
    setFocusPolicy(Qt::StrongFocus);
}

// Raises nothing itself: by now the derived form's fields are gone, so OnDestroy has to have been
// raised by Destroy from the derived destructor.
TForm::~TForm() = default;

void TForm::Create() {
    if (OnCreate)
        OnCreate(this);
}

void TForm::Destroy() {
    if (fDestroyed)
        return;
    // Set before the handler runs, so a call to Destroy from inside it returns at once.
    fDestroyed = true;
    if (OnDestroy)
        OnDestroy(this);
}

void TForm::keyPressEvent(QKeyEvent* Event) {
    if (!OnKeyDown) {
        QWidget::keyPressEvent(Event);
        return;
    }
    // Both values are local copies handed over by reference, which is how the handler's changes
    // come back. Only the first UTF-16 unit of the typed text is passed on.
    std::uint16_t key = VirtualKeyFromQt(Event->key());
    const QString text = Event->text();
    char16_t keyChar = text.isEmpty() ? u'\0' : text.front().unicode();
    const TShiftState shift = ShiftStateFromQt(Event->modifiers());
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

// Records the decoration of a framed, visible window as the gaps between its frame and its client
// area. With a frame at (100, 100) of 800 x 600 and a client area at (104, 130) of 792 x 566, the
// margins are 4 left, 30 top, 4 right and 4 bottom. Margins of zero all round are not stored, so
// the last real ones survive until the frame is reported again.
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

// A borderless window has no margins, so its outer frame is its client area. A framed one uses the
// live margins, or the remembered ones while the live ones are all zero.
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

// The inverse of OuterFrame: setGeometry takes the client rectangle, so the decoration comes off
// first. With margins 4, 30, 4 and 4, a frame of 800 x 600 asks for a client area of 792 x 566.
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
    // moveLeft shifts the rectangle and keeps its width; QRect::setLeft would keep the right edge
    // and change the width. SetTop uses moveTop for the same reason.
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
    // Stored before the flags change, so that move and resize events raised on the way already see
    // the new style, and RememberDecoration skips a window that is losing its frame.
    fBorderStyle = Value;
    // Changing the window flags hides a shown window; it is shown again, as the same window.
    const bool wasVisible = isVisible();
    setWindowFlag(Qt::FramelessWindowHint, Value == TFormBorderStyle::None);
    if (wasVisible)
        show();
}

TWindowState TForm::WindowState() const {
    // Tested first because a window can be minimised and maximised at once; such a window reports
    // as minimised.
    if (isMinimized())
        return TWindowState::wsMinimized;
    if (isMaximized())
        return TWindowState::wsMaximized;
    return TWindowState::wsNormal;
}

void TForm::SetWindowState(TWindowState Value) {
    switch (Value) {
    case TWindowState::wsNormal:
        // The show functions would make a hidden window appear, so for a hidden one only the state
        // flags change and take effect when it is shown. Minimising makes no such distinction.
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
    // Emptied after the form is gone, so the caller's variable still points to the form while its
    // OnDestroy runs.
    if (fForgetMainForm)
        fForgetMainForm();
}

void TApplication::Initialize() {
    // Only the presence of the variable counts, not its value: a platform chosen explicitly may
    // need no display, so the check below is then left out.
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
    // QApplication keeps a reference to the count for its whole life, hence the static variable.
    // With a count of 1 it sees none of the arguments that follow the name.
    fApp = std::make_unique<QApplication>(argc, fArgv);
}

int TApplication::Run() {
    if (fCreateMainForm) {
        // The recorded function also sets the caller's variable, so code run from OnCreate can
        // already use it. With no form recorded, the event loop starts without one.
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

// --------------------------------------------------------------------------------- TFullScreenMode

bool TFullScreenMode::Enter(TForm& Form, std::initializer_list<QWidget*> Bars) {
    if (fActive)
        return false;
    // The frame has to be read before the border goes and the window is maximised; afterwards
    // these getters would describe the full-screen window.
    fWindowWidth = Form.Width();
    fWindowHeight = Form.Height();
    fWindowLeft = Form.Left();
    fWindowTop = Form.Top();
    for (QWidget* bar : Bars)
        bar->setVisible(false);
    Form.SetBorderStyle(TFormBorderStyle::None);
    Form.SetWindowState(TWindowState::wsMaximized);
    fActive = true;
    return true;
}

bool TFullScreenMode::Leave(TForm& Form, std::initializer_list<QWidget*> Bars) {
    if (!fActive)
        return false;
    // The bars are not remembered by Enter, so the caller has to pass the same ones to both.
    for (QWidget* bar : Bars)
        bar->setVisible(true);
    // The border and the normal state come back before the size: with the style at Sizeable the
    // setters subtract the decoration again, from the remembered margins if the new ones are not
    // reported yet. The saved numbers are outer-frame values, so without this the client area
    // would get the size of the whole frame.
    Form.SetBorderStyle(TFormBorderStyle::Sizeable);
    Form.SetWindowState(TWindowState::wsNormal);
    Form.SetWidth(fWindowWidth);
    Form.SetHeight(fWindowHeight);
    Form.SetTop(fWindowTop);
    Form.SetLeft(fWindowLeft);
    fActive = false;
    return true;
}

// ------------------------------------------------------------------------------------ TSpeedButton

TSpeedButton::TSpeedButton(QWidget* Parent) : QToolButton(Parent) {
    setFocusPolicy(Qt::NoFocus);
    setAutoRaise(true);
    setToolButtonStyle(Qt::ToolButtonTextOnly);
    // OnClick is looked up at the time of the click, so it may be assigned or replaced after
    // construction.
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
    // Touches come as touches, not as mouse events made from them, so that a cancelled touch can be
    // told from a finished one.
    setAttribute(Qt::WA_AcceptTouchEvents);
}

TRectF TDrawingSurface::ClipRect() const {
    return {0.0f, 0.0f, static_cast<float>(width()), static_cast<float>(height())};
}

void TDrawingSurface::InvalidateRect(const TRectF& ARect) {
    // toAlignedRect rounds outwards, so pixels covered in part are repainted too: a span from 10.2
    // to 20.7 becomes 10 to 21.
    update(QRectF(ARect.Left, ARect.Top, ARect.Width(), ARect.Height()).toAlignedRect());
}

void TDrawingSurface::paintEvent(QPaintEvent*) {
    if (!OnPaint || width() <= 0 || height() <= 0)
        return;
    QPainter painter(this);
    // The canvas starts its painting pass as it is made.
    TQtCanvas canvas(painter, width(), height());
    // The handler gets the whole surface as its rectangle, even when a smaller area was
    // invalidated; Qt clips the painter to the area being repainted.
    OnPaint(this, canvas, ClipRect());
}

// The first contact takes the surface and holds it until its own release or cancellation; a press
// that comes meanwhile is dropped. Its button is kept, because ContactUp reports that one.
void TDrawingSurface::ContactDown(TContact Contact, TMouseButton Button, TShiftState Shift,
                                  QPointF Position) {
    if (fContact != TContact::None)
        return;
    fContact = Contact;
    fButton = Button;
    if (OnMouseDown)
        OnMouseDown(this, Button, Shift, static_cast<float>(Position.x()), static_cast<float>(Position.y()));
}

void TDrawingSurface::ContactMove(TContact Contact, TShiftState Shift, QPointF Position) {
    // Also drops moves with nothing pressed, such as a hovering pen, since the contact is then
    // None.
    if (fContact != Contact)
        return;
    if (OnMouseMove)
        OnMouseMove(this, Shift, static_cast<float>(Position.x()), static_cast<float>(Position.y()));
}

void TDrawingSurface::ContactUp(TContact Contact, TShiftState Shift, QPointF Position) {
    if (fContact != Contact)
        return;
    // Freed before the handler runs, so the surface can already take a new contact if the handler
    // lets events through.
    fContact = TContact::None;
    if (OnMouseUp)
        OnMouseUp(this, fButton, Shift, static_cast<float>(Position.x()), static_cast<float>(Position.y()));
}

void TDrawingSurface::mousePressEvent(QMouseEvent* Event) {
    TMouseButton button = TMouseButton::mbLeft;
    switch (Event->button()) {
    case Qt::LeftButton: button = TMouseButton::mbLeft; break;
    case Qt::RightButton: button = TMouseButton::mbRight; break;
    case Qt::MiddleButton: button = TMouseButton::mbMiddle; break;
    default: QWidget::mousePressEvent(Event); return;
    }
    ContactDown(TContact::Mouse, button, ShiftStateFromQt(Event->modifiers()), Event->position());
}

void TDrawingSurface::mouseMoveEvent(QMouseEvent* Event) {
    ContactMove(TContact::Mouse, ShiftStateFromQt(Event->modifiers()), Event->position());
}

void TDrawingSurface::mouseReleaseEvent(QMouseEvent* Event) {
    // Only the release of the button that started the contact ends it.
    const Qt::MouseButton started = fButton == TMouseButton::mbRight    ? Qt::RightButton
                                    : fButton == TMouseButton::mbMiddle ? Qt::MiddleButton
                                                                        : Qt::LeftButton;
    // If the left button starts a contact and the right one is pressed and released meanwhile,
    // ContactDown drops that press and this test drops its release, so the stroke goes on.
    if (Event->button() != started)
        return;
    ContactUp(TContact::Mouse, ShiftStateFromQt(Event->modifiers()), Event->position());
}

void TDrawingSurface::tabletEvent(QTabletEvent* Event) {
    const TShiftState shift = ShiftStateFromQt(Event->modifiers());
    switch (Event->type()) {
    case QEvent::TabletPress:
        ContactDown(TContact::Pen, TMouseButton::mbLeft, shift, Event->position());
        break;
    case QEvent::TabletMove:
        ContactMove(TContact::Pen, shift, Event->position());
        break;
    case QEvent::TabletRelease:
        ContactUp(TContact::Pen, shift, Event->position());
        break;
    default:
        break;
    }
    // Accepted, so no mouse event is made from the pen as well.
    Event->accept();
}

// Follows one finger by its point id. A cancelled touch raises OnMouseCancel in place of
// OnMouseUp, and only if touch holds the contact.
bool TDrawingSurface::TouchEvent(QTouchEvent* Event) {
    const TShiftState shift = ShiftStateFromQt(Event->modifiers());
    if (Event->type() == QEvent::TouchCancel) {
        if (fContact == TContact::Touch) {
            fContact = TContact::None;
            fTouchPoint = -1;
            if (OnMouseCancel)
                OnMouseCancel(this);
        }
        return true;
    }
    // A touch that begins while a mouse or pen holds the surface is not adopted: no point id is
    // recorded, so its later points match nothing below.
    if (Event->type() == QEvent::TouchBegin && fContact == TContact::None && !Event->points().isEmpty()) {
        const QEventPoint& first = Event->points().front();
        fTouchPoint = first.id();
        ContactDown(TContact::Touch, TMouseButton::mbLeft, shift, first.position());
    }
    // One event carries the points of several fingers. On the beginning event the adopted point is
    // in the pressed state, so neither branch repeats the press just reported; a stationary point
    // is passed over likewise.
    for (const QEventPoint& point : Event->points()) {
        if (point.id() != fTouchPoint || fContact != TContact::Touch)
            continue;
        if (point.state() == QEventPoint::Released) {
            fTouchPoint = -1;
            ContactUp(TContact::Touch, shift, point.position());
        } else if (point.state() == QEventPoint::Updated) {
            ContactMove(TContact::Touch, shift, point.position());
        }
    }
    return true;
}

bool TDrawingSurface::event(QEvent* Event) {
    switch (Event->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
        // Qt sends the updates and the end of a touch only to a widget that accepted its
        // beginning.
        Event->accept();
        return TouchEvent(static_cast<QTouchEvent*>(Event));
    default:
        return QWidget::event(Event);
    }
}
