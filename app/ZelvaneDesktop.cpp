// ZelvaneDesktop: shows, live, the drawing a companion sends over the local network.
#include "app/formMain.h"

int main(int argc, char** argv) {
    TApplication Application(argc, argv);
    Application.Initialize();
    Application.CreateForm(frmMain);
    return Application.Run();
}
