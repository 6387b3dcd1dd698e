// Writes the new states 1 and 2 in turn until it is killed: save_loop <kind> <folder-or-file>.
// Each state is written whole by the same code the program uses; "saved N" follows the Nth save.
#include "model/project_file.h"
#include "model/state_file.h"

#include <QCoreApplication>

#include <cstdio>

using namespace corvala;

SavedState variant(int which);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3)
        return 2;
    const QString kind = QString::fromLocal8Bit(argv[1]);
    const QString target = QString::fromLocal8Bit(argv[2]);
    std::printf("ready\n");
    std::fflush(stdout);
    for (long n = 1;; ++n) {
        const SavedState s = variant(n % 2 ? 1 : 2);
        if (kind == QLatin1String("state"))
            savestate(target, s);
        else
            writeproject(target, s);
        std::printf("saved %ld\n", n);
        std::fflush(stdout);
    }
}
