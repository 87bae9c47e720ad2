#pragma once

// A small application layer over Qt Widgets: an application object that creates the main form when it
// runs, a form with create/destroy/key events and its outer frame as plain properties, a toolbar strip,
// a speed button and a drawing surface that paints through a TCanvas.

#include "platform/Canvas.h"

#include <QApplication>
#include <QMargins>
#include <QToolButton>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

class QObject;
class QTouchEvent;

using TNotifyEvent = std::function<void(QObject* Sender)>;

// Modifier keys held with a key press.
enum TShiftStateFlag : std::uint8_t { ssShift = 1, ssAlt = 2, ssCtrl = 4, ssMeta = 8 };
using TShiftState = std::uint8_t;

// Key is a virtual key code (Escape is 27, letters their capital ASCII code); KeyChar the character
// typed, 0 when none. A handler may change either.
using TKeyEvent = std::function<void(QObject* Sender, std::uint16_t& Key, char16_t& KeyChar, TShiftState Shift)>;

constexpr std::uint16_t vkEscape = 27;

enum class TMouseButton : std::uint8_t { mbLeft, mbRight, mbMiddle };

// X and Y are in the receiving control's local coordinates, the units its canvas paints in.
using TMouseEvent =
    std::function<void(QObject* Sender, TMouseButton Button, TShiftState Shift, float X, float Y)>;
using TMouseMoveEvent = std::function<void(QObject* Sender, TShiftState Shift, float X, float Y)>;

enum class TFormBorderStyle { None, Sizeable };
enum class TWindowState { wsNormal, wsMinimized, wsMaximized };

// Maps a Qt key to the virtual key code the key events carry; 0 for keys that have none.
std::uint16_t VirtualKeyFromQt(int QtKey);

// A top-level window. Width, Height, Left and Top are its outer frame, title bar and border included.
class TForm : public QWidget {
    Q_OBJECT

public:
    TNotifyEvent OnCreate;
    TNotifyEvent OnDestroy;
    TKeyEvent OnKeyDown;

    explicit TForm(QWidget* Parent = nullptr);
    ~TForm() override;

    QString Caption() const { return windowTitle(); }
    void SetCaption(const QString& Value) { setWindowTitle(Value); }

    int ClientWidth() const { return width(); }
    int ClientHeight() const { return height(); }
    void SetClientWidth(int Value) { resize(Value, height()); }
    void SetClientHeight(int Value) { resize(width(), Value); }

    int Width() const { return OuterFrame().width(); }
    int Height() const { return OuterFrame().height(); }
    int Left() const { return OuterFrame().x(); }
    int Top() const { return OuterFrame().y(); }
    // Each setter moves or resizes at once: the frame is set from the new value and the other three.
    void SetWidth(int Value);
    void SetHeight(int Value);
    void SetLeft(int Value);
    void SetTop(int Value);

    TFormBorderStyle BorderStyle() const { return fBorderStyle; }
    void SetBorderStyle(TFormBorderStyle Value);
    TWindowState WindowState() const;
    void SetWindowState(TWindowState Value);

    // Raises OnCreate; the application calls it once the form's components exist.
    void Create();

protected:
    // Raises OnDestroy once; the most derived form calls it first thing in its destructor, while its
    // fields and components still exist.
    void Destroy();

    void keyPressEvent(QKeyEvent* Event) override;
    void moveEvent(QMoveEvent* Event) override;
    void resizeEvent(QResizeEvent* Event) override;

private:
    QRect OuterFrame() const;
    QMargins Decoration() const;
    void SetOuterFrame(const QRect& Frame);
    void RememberDecoration();

    TFormBorderStyle fBorderStyle = TFormBorderStyle::Sizeable;
    // The window manager reports the frame a moment after decorations come back; until then the last
    // decoration seen on a framed window stands in for it.
    QMargins fKnownDecoration;
    bool fDestroyed = false;
};

// The full-screen mode of a window: entering hides the window's bars (toolbars, status lines), takes
// its frame away and maximises it, remembering its outer frame; leaving brings the bars and the frame
// back and puts the window where it was.
class TFullScreenMode {
public:
    // False, and nothing changes, when the mode is on already.
    bool Enter(TForm& Form, std::initializer_list<QWidget*> Bars);
    // False, and nothing changes, when the mode is off.
    bool Leave(TForm& Form, std::initializer_list<QWidget*> Bars);
    bool Active() const { return fActive; }

private:
    bool fActive = false;
    // The outer frame when the mode was entered; meaningful only while it is on.
    int fWindowWidth = 0;
    int fWindowHeight = 0;
    int fWindowTop = 0;
    int fWindowLeft = 0;
};

// The application object: initialises the framework, records the main form and creates it when it runs.
class TApplication {
public:
    TApplication(int& Argc, char** Argv);
    ~TApplication();

    // Prepares the framework. Without a display to show windows on, says so on standard error and ends
    // the process with status 1 rather than letting the framework abort.
    void Initialize();

    // Records the form class and the variable to fill; the form is created when Run starts, the
    // variable is set to it before its OnCreate runs, and emptied again when the form is destroyed.
    template <typename TFormClass>
    void CreateForm(TFormClass*& Reference) {
        fCreateMainForm = [&Reference]() -> TForm* { return Reference = new TFormClass(); };
        fForgetMainForm = [&Reference]() { Reference = nullptr; };
    }

    // Creates the recorded form, shows it and runs the event loop until the main form is closed.
    int Run();

private:
    int& fArgc;
    char** fArgv;
    std::unique_ptr<QApplication> fApp;
    std::function<TForm*()> fCreateMainForm;
    std::function<void()> fForgetMainForm;
    std::unique_ptr<TForm> fMainForm;
};

// A strip of fixed height across the top of its parent.
class TPanel : public QWidget {
    Q_OBJECT

public:
    explicit TPanel(QWidget* Parent);

protected:
    void paintEvent(QPaintEvent* Event) override;
};

// A flat button that never takes the keyboard focus, so key presses go to the form.
class TSpeedButton : public QToolButton {
    Q_OBJECT

public:
    TNotifyEvent OnClick;

    explicit TSpeedButton(QWidget* Parent);
};

// The drawing surface: raises OnPaint with a canvas on the surface and its local rectangle.
//
// Pointer input: a mouse, a pen and the first finger on a touch screen all raise OnMouseDown, then
// OnMouseMove while the contact lasts, and finally OnMouseUp, or OnMouseCancel when the system takes
// a touch away before it ends. Pen and finger come as the left button. One contact at a time: a second
// finger, or a mouse press during a pen stroke, is not reported.
class TDrawingSurface : public QWidget {
    Q_OBJECT

public:
    using TOnPaintEvent = std::function<void(QObject* Sender, TCanvas& Canvas, const TRectF& ARect)>;
    TOnPaintEvent OnPaint;
    TMouseEvent OnMouseDown;
    TMouseMoveEvent OnMouseMove;
    TMouseEvent OnMouseUp;
    TNotifyEvent OnMouseCancel;

    explicit TDrawingSurface(QWidget* Parent);

    // The surface's own rectangle: (0, 0, width, height).
    TRectF ClipRect() const;
    // Marks ARect (local coordinates) for repainting and returns; the paint follows from the event loop.
    void InvalidateRect(const TRectF& ARect);

protected:
    bool event(QEvent* Event) override;
    void paintEvent(QPaintEvent* Event) override;
    void mousePressEvent(QMouseEvent* Event) override;
    void mouseMoveEvent(QMouseEvent* Event) override;
    void mouseReleaseEvent(QMouseEvent* Event) override;
    void tabletEvent(QTabletEvent* Event) override;

private:
    enum class TContact : std::uint8_t { None, Mouse, Pen, Touch };

    void ContactDown(TContact Contact, TMouseButton Button, TShiftState Shift, QPointF Position);
    void ContactMove(TContact Contact, TShiftState Shift, QPointF Position);
    void ContactUp(TContact Contact, TShiftState Shift, QPointF Position);
    bool TouchEvent(QTouchEvent* Event);

    TContact fContact = TContact::None;
    TMouseButton fButton = TMouseButton::mbLeft;
    int fTouchPoint = -1;
};
