// Makes the picture of ZelvaneDesktop that software centres show: the real window, a drawing made by
// three people (each an action script of docs/examples, sent as that person), and the phone code over
// the picture as a room sees it. Not installed; make-screenshot.sh runs it under Xvfb.
//
//   ZelvaneScreenshot EXAMPLES_DIR OUT.png
#include "app/formMain.h"
#include "companion/ActionScript.h"

#include <QAction>
#include <QFile>
#include <QTest>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

bool Send(TfrmMain& Form, const QString& Path, const std::string& Person) {
    QFile file(Path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "ZelvaneScreenshot: cannot read %s\n", qPrintable(Path));
        return false;
    }
    const QByteArray text = file.readAll();
    const TScript script = ParseActionScript(std::string_view(text.constData(), std::size_t(text.size())),
                                             Path.toStdString());
    if (!script.Ok()) {
        std::fprintf(stderr, "ZelvaneScreenshot: %s\n", script.Errors.front().ToString().c_str());
        return false;
    }
    for (const TScriptItem& item : script.Items) {
        if (item.Kind != TScriptItemKind::Action)
            continue;
        TAppMessage message;
        message.Kind = TAppMessageKind::amSceneAction;
        message.Action = item.Action;
        Form.CompanionMessage(Person, std::move(message), u"script"_s);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: ZelvaneScreenshot EXAMPLES_DIR OUT.png\n", stderr);
        return 2;
    }
    qputenv("COMPUTERNAME", "Classroom");
    TApplication application(argc, argv);
    application.Initialize();
    TfrmMain form;
    frmMain = &form;
    // Nothing reaches a network: the drawing comes from the scripts.
    form.TetheringManager->SetEnabled(false);
    form.Create();
    form.resize(800, 49 + 540);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        return 1;
    const QString examples = QString::fromLocal8Bit(argv[1]);
    if (!Send(form, examples + u"/hello.zas"_s, "key hello") || !Send(form, examples + u"/house.zas"_s, "key house"))
        return 1;
    QTest::qWait(1000); // the picture drawn off the UI thread, then shown
    const QImage shot = form.grab().toImage();
    if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "ZelvaneScreenshot: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
