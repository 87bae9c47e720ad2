// Prints what the drawing page weighs: the bytes of each of its files as the desktop serves them,
// and their sum (what a phone downloads to show the page; nothing else is fetched).
#include "web/WebCompanionServer.h"

#include <QFile>

#include <cstdio>

int main() {
    qint64 total = 0;
    for (const char* name : {"index.html", "page.js", "pairing.js", "page.css"}) {
        QFile file(QStringLiteral(":/web/") + QString::fromLatin1(name));
        const qint64 size = file.open(QIODevice::ReadOnly) ? file.size() : -1;
        std::printf("%-12s %8lld bytes\n", name, static_cast<long long>(size));
        total += size;
    }
    std::printf("%-12s %8lld bytes\n", "total", static_cast<long long>(total));
    return total == TWebCompanionServer::PageWeight() ? 0 : 1;
}
